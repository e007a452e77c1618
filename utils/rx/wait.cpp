// Waiting for the next record: looks at the ring again and again, spinning
// first, then yielding the core, then sleeping in growing naps, so that a
// reader of a quiet stream costs next to nothing and one of a busy stream
// hardly ever sleeps.  On a virtual card a nap ends as soon as the card
// publishes the stream's write position (card_wake.h, the napping word);
// on a real card it ends when its time is up.
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "card_wake.h"
#include "card_regs.h"
#include "platform.h"
#include "rx_utils.h"
#include "rx_wait_settings.h"

namespace {

// Looks with a pause in between, then looks with a yield in between, then
// naps from the first nap, doubling up to the last.
std::atomic<int> g_spin_looks {256};
std::atomic<int> g_yield_looks {32};
std::atomic<long> g_first_nap_ns {20000};
std::atomic<long> g_last_nap_ns {4000000};
std::atomic<bool> g_card_wake {true};
// A nap on a napping word ends when the card publishes; its longest
// guards only against a card that stopped (a reset, a machine gone).
constexpr long long kLongestWordNapNs = 1000000000LL;
std::atomic<unsigned long long> g_naps {0}, g_word_naps_run_out {0}, g_asked_ns {0}, g_slept_ns {0};

long long now_ns()
{
	timespec ts;
	::clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// The stream's napping word when the slot reads a virtual card's stream,
// else null.
uint32_t *napping_word(const rx_app_entry *app)
{
	if (!g_card_wake.load(std::memory_order_relaxed) || app->hw_write_ptr == nullptr)
		return nullptr;
	void *window = vr::platform::virtual_window_of(app->hw_write_ptr);
	if (window == nullptr)
		return nullptr;
	const auto at = reinterpret_cast<const char *>(app->hw_write_ptr) - static_cast<const char *>(window);
	const int sid = static_cast<int>((at - VR_REG_RX_WRITE_PTR(0)) / (VR_REG_RX_BASE(1) - VR_REG_RX_BASE(0)));
	if (sid < 0 || sid >= VR_MAX_STREAMS || at != static_cast<long>(VR_REG_RX_WRITE_PTR(sid)))
		return nullptr;
	return vr::rx_napping_word(window, sid);
}

}  // namespace

namespace vr {

RxWaitSettings rx_wait_settings()
{
	return {g_spin_looks.load(), g_yield_looks.load(), g_first_nap_ns.load(), g_last_nap_ns.load(), g_card_wake.load()};
}

RxWaitCounts rx_wait_counts()
{
	return {g_naps.load(), g_word_naps_run_out.load(), g_asked_ns.load(), g_slept_ns.load()};
}

void set_rx_wait_settings(const RxWaitSettings &s)
{
	g_spin_looks = std::max(0, s.spin_looks);
	g_yield_looks = std::max(0, s.yield_looks);
	g_first_nap_ns = std::max(1L, s.first_nap_ns);
	g_last_nap_ns = std::max(g_first_nap_ns.load(), s.last_nap_ns);
	g_card_wake = s.card_wake;
}

}  // namespace vr

extern "C" {

void *rx_wait_pkt(rx_stream *rx, int app_offset, int timeout_ms)
{
	void *p = rx_get_pkt(rx, app_offset);
	// Found, not to wait, or a stream the slot cannot read (said already).
	if (p != nullptr || timeout_ms == 0 || rx == nullptr || rx->app_entries[app_offset].pid == 0)
		return p;
	const long long deadline = timeout_ms > 0 ? now_ns() + static_cast<long long>(timeout_ms) * 1000000LL : 0;
	const int spin_looks = g_spin_looks.load(std::memory_order_relaxed);
	const int yield_looks = g_yield_looks.load(std::memory_order_relaxed);
	long nap = g_first_nap_ns.load(std::memory_order_relaxed);
	const long last_nap = g_last_nap_ns.load(std::memory_order_relaxed);
	uint32_t *word = nullptr;
	bool word_known = false;
	for (int look = 1;; look++) {
		if (look <= spin_looks) {
			__builtin_ia32_pause();
		} else if (look <= spin_looks + yield_looks) {
			::sched_yield();
		} else {
			if (!word_known) {
				word = napping_word(&rx->app_entries[app_offset]);
				word_known = true;
			}
			// On a napping word, once the naps have grown to their
			// longest, the card's publication ends the nap: it may last
			// until the deadline (or a second when there is none).
			long long this_nap = nap;
			if (word != nullptr && nap >= last_nap)
				this_nap = std::max<long long>(nap, kLongestWordNapNs);
			if (deadline != 0)
				this_nap = std::min<long long>(this_nap, std::max(0LL, deadline - now_ns()));
			const long long nap_start = now_ns();
			if (word != nullptr) {
				// Said before the last look: a publication this look
				// misses finds the word set and ends the nap.
				vr::rx_nap_announce(word);
				if ((p = rx_get_pkt(rx, app_offset)) != nullptr)
					return p;
				if (!vr::card_sleep(word, std::chrono::duration_cast<std::chrono::microseconds>(
								  std::chrono::nanoseconds(this_nap + 999))))
					g_word_naps_run_out.fetch_add(1, std::memory_order_relaxed);
			} else {
				timespec ts {static_cast<time_t>(this_nap / 1000000000LL), static_cast<long>(this_nap % 1000000000LL)};
				::nanosleep(&ts, nullptr);
			}
			g_naps.fetch_add(1, std::memory_order_relaxed);
			g_asked_ns.fetch_add(static_cast<unsigned long long>(this_nap), std::memory_order_relaxed);
			g_slept_ns.fetch_add(static_cast<unsigned long long>(now_ns() - nap_start), std::memory_order_relaxed);
			nap = std::min(nap * 2, last_nap);
		}
		if ((p = rx_get_pkt(rx, app_offset)) != nullptr)
			return p;
		if (deadline != 0 && now_ns() >= deadline)
			return nullptr;
	}
}

}  // extern "C"
