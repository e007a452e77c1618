// The request queue of a TCP region: records written by the applications,
// taken by the card.  The write-position register names the first record
// the card has not been given; the card's read-position register the first
// it has not taken.  One record always stays unused, so a full queue never
// looks empty.
#include "queue.h"

#include <sched.h>
#include <signal.h>

#include <atomic>
#include <cerrno>

#include "platform.h"

namespace vr::tcp {
namespace {

// Spins before looking whether the holder of the lock still lives, and
// before giving the processor away while waiting.
constexpr unsigned kSpinsBeforeCheck = 1u << 16;
constexpr unsigned kSpinsBeforeYield = 1u << 10;

bool holder_gone(int pid)
{
	return ::kill(pid, 0) == -1 && errno == ESRCH;
}

// Posters hold the lock for a handful of stores.  A holder that died
// holding it (its process killed between two of them) is found by its pid
// and the lock taken over; only a waiter that spins makes system calls.
void lock_queue(const Table &t)
{
	unsigned spins = 0;
	for (;;) {
		int holder = 0;
		if (__atomic_compare_exchange_n(t.lock, &holder, t.pid, false, __ATOMIC_ACQUIRE,
						__ATOMIC_RELAXED))
			return;
		++spins;
		if (holder == t.pid || (spins % kSpinsBeforeCheck == 0 && holder_gone(holder))) {
			// A holder with our own pid is a process that held the
			// id before us; neither will give the lock back.
			if (__atomic_compare_exchange_n(t.lock, &holder, t.pid, false, __ATOMIC_ACQUIRE,
							__ATOMIC_RELAXED))
				return;
		}
		if (spins >= kSpinsBeforeYield)
			::sched_yield();
		else
			__builtin_ia32_pause();
	}
}

void unlock_queue(const Table &t)
{
	__atomic_store_n(t.lock, 0, __ATOMIC_RELEASE);
}

bool position_ok(__u32 pos, __u32 size)
{
	return pos < size && pos % VR_TIR_RECORD_SIZE == 0;
}

}  // namespace

bool post_request(Table &t, tcp_app_entry *app, const tcp_stream_node &n, int cmd)
{
	if (t.queue_size == 0) {
		app->tir_unposted++;
		return false;
	}
	lock_queue(t);
	const __u32 w = *t.hw_write;
	const __u32 r = *t.hw_read;
	// Positions outside the queue tell nothing of what the card has
	// taken: nothing is written.
	const __u32 next = w + VR_TIR_RECORD_SIZE == t.queue_size ? 0 : w + VR_TIR_RECORD_SIZE;
	if (!position_ok(w, t.queue_size) || !position_ok(r, t.queue_size) || next == r) {
		unlock_queue(t);
		app->tir_unposted++;
		return false;
	}
	tcp_invalid_request &rq = t.queue[w / VR_TIR_RECORD_SIZE];
	rq.hash_value = n.hw_hash_value;
	rq.sport = n.t4.sport;
	rq.dport = n.t4.dport;
	rq.sip = n.t4.sip;
	rq.dip = n.t4.dip;
	rq.command = static_cast<__u32>(cmd);
	// The record is whole before the card may take it.
	std::atomic_thread_fence(std::memory_order_release);
	*t.hw_write = next;
	unlock_queue(t);
	platform::wake_card(t.hw_write);
	app->tir_write_ptr = next;
	app->tir_read_ptr = r;
	return true;
}

}  // namespace vr::tcp
