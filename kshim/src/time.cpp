// jiffies (HZ 1000: one jiffy per millisecond), sleeping, timers and the
// wall clock.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "internal.h"
#include "kshim_machine.h"
#include "kshim/kapi_time.h"

namespace {

std::atomic<bool> g_virtual {false};
std::atomic<uint64_t> g_virtual_ms {0};
const auto g_start = std::chrono::steady_clock::now();

std::mutex g_lock;
std::condition_variable g_done;
std::vector<timer_list *> g_pending;
timer_list *g_running = nullptr;
// Bumped, and g_changed told, when a timer is added or the machine asks a
// waiting timer thread to look again (kshim_timers_wake).
uint64_t g_changes = 0;
std::condition_variable g_changed;

uint64_t now_ms()
{
	if (g_virtual)
		return g_virtual_ms;
	return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
		std::chrono::steady_clock::now() - g_start).count());
}

bool pending_locked(const timer_list *t)
{
	return std::find(g_pending.begin(), g_pending.end(), t) != g_pending.end();
}

bool remove_locked(timer_list *t)
{
	auto it = std::find(g_pending.begin(), g_pending.end(), t);
	if (it == g_pending.end())
		return false;
	g_pending.erase(it);
	return true;
}

// Runs every timer due at `now`, earliest first.
void run_due(unsigned long now)
{
	std::unique_lock<std::mutex> g(g_lock);
	for (;;) {
		timer_list *due = nullptr;
		for (timer_list *t : g_pending)
			if (!time_after(t->expires, now) && (due == nullptr || time_before(t->expires, due->expires)))
				due = t;
		if (due == nullptr)
			return;
		// Taken off the list before the call, so that the callback can re-arm itself with
		// add_timer without tripping its pending check.
		remove_locked(due);
		g_running = due;
		// Unlocked because callbacks may add or delete timers. The list may have changed by the
		// time the lock is back, hence the fresh scan on each round.
		g.unlock();
		due->function(due);
		g.lock();
		// The timer is not touched after its callback, which may therefore have freed it.
		g_running = nullptr;
		g_done.notify_all();
	}
}

}  // namespace

unsigned long kshim_jiffies(void)
{
	return static_cast<unsigned long>(now_ms());
}

void msleep(unsigned int msecs)
{
	// Virtual sleep only moves the clock; timers that fall due wait for the next run_due.
	if (g_virtual)
		g_virtual_ms += msecs;
	else
		std::this_thread::sleep_for(std::chrono::milliseconds(msecs));
}

void timer_setup(struct timer_list *timer, void (*fn)(struct timer_list *), unsigned int flags)
{
	timer->function = fn;
	timer->flags = flags;
	timer->expires = 0;
}

void add_timer(struct timer_list *timer)
{
	std::lock_guard<std::mutex> g(g_lock);
	if (pending_locked(timer))
		kshim_internal::bug("add_timer on a pending timer");
	g_pending.push_back(timer);
	g_changes++;
	g_changed.notify_all();
}

int del_timer_sync(struct timer_list *timer)
{
	std::unique_lock<std::mutex> g(g_lock);
	// A running callback may re-arm the timer: wait for it, then remove.
	g_done.wait(g, [timer] { return g_running != timer; });
	return remove_locked(timer) ? 1 : 0;
}

void ktime_get_real_ts64(struct timespec64 *ts)
{
	struct timespec now;
	clock_gettime(CLOCK_REALTIME, &now);
	ts->tv_sec = now.tv_sec;
	ts->tv_nsec = now.tv_nsec;
}

void kshim_clock_set_virtual(bool on)
{
	// Starts virtual time at the current reading, so that switching over does not make jiffies
	// jump.
	if (on && !g_virtual)
		g_virtual_ms = now_ms();
	g_virtual = on;
}

uint64_t kshim_clock_ms()
{
	return now_ms();
}

void kshim_clock_advance(uint64_t ms)
{
	if (!g_virtual)
		return;
	// Time moves from expiry to expiry so that each callback sees the jiffies it asked for. From
	// 1000, advancing 50 with a timer that re-arms every 20 from 1020 stops at 1020, 1040 and
	// 1050.
	const uint64_t end = g_virtual_ms + ms;
	for (;;) {
		// Runs before the end check, so timers expiring exactly at the end still fire.
		run_due(static_cast<unsigned long>(g_virtual_ms));
		if (g_virtual_ms >= end)
			return;
		// on to the earliest pending expiry within the step
		uint64_t next = end;
		{
			std::lock_guard<std::mutex> g(g_lock);
			for (timer_list *t : g_pending)
				if (t->expires > g_virtual_ms && t->expires < next)
					next = t->expires;
		}
		g_virtual_ms = next;
	}
}

namespace {

// Milliseconds until the earliest pending timer falls due, -1 for none.
long next_due_locked()
{
	const unsigned long now = kshim_jiffies();
	long next = -1;
	for (timer_list *t : g_pending) {
		long d = time_after(t->expires, now) ? static_cast<long>(t->expires - now) : 0;
		if (next < 0 || d < next)
			next = d;
	}
	return next;
}

}  // namespace

long kshim_run_due_timers()
{
	run_due(kshim_jiffies());
	std::lock_guard<std::mutex> g(g_lock);
	return next_due_locked();
}

void kshim_wait_for_timers(long max_ms, const std::atomic<bool> &run)
{
	std::unique_lock<std::mutex> g(g_lock);
	if (!run.load())
		return;
	const long next = next_due_locked();
	const long wait = next < 0 ? max_ms : std::min(next, max_ms);
	if (wait <= 0)
		return;
	const uint64_t seen = g_changes;
	g_changed.wait_for(g, std::chrono::milliseconds(wait), [&] { return g_changes != seen || !run.load(); });
}

void kshim_timers_wake()
{
	std::lock_guard<std::mutex> g(g_lock);
	g_changes++;
	g_changed.notify_all();
}

void kshim_internal::reset_time()
{
	std::lock_guard<std::mutex> g(g_lock);
	// Pending timers are dropped without running their callbacks.
	g_pending.clear();
	g_virtual = false;
}
