// Waiting for the next record: looks at the ring again and again, spinning
// first, then yielding the core, then sleeping in growing naps, so that a
// reader of a quiet stream costs next to nothing and one of a busy stream
// hardly ever sleeps.
#include <sched.h>
#include <time.h>

#include <algorithm>

#include "rx_utils.h"

namespace {

// Looks with a pause in between, then looks with a yield in between, then
// naps from kFirstNapNs, doubling up to kLastNapNs.
constexpr int kSpinLooks = 256;
constexpr int kYieldLooks = 32;
constexpr long kFirstNapNs = 20000;
constexpr long kLastNapNs = 4000000;

long long now_ns()
{
	timespec ts;
	::clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

}  // namespace

extern "C" {

void *rx_wait_pkt(rx_stream *rx, int app_offset, int timeout_ms)
{
	void *p = rx_get_pkt(rx, app_offset);
	// Found, not to wait, or a stream the slot cannot read (said already).
	if (p != nullptr || timeout_ms == 0 || rx == nullptr || rx->app_entries[app_offset].pid == 0)
		return p;
	const long long deadline = timeout_ms > 0 ? now_ns() + static_cast<long long>(timeout_ms) * 1000000LL : 0;
	long nap = kFirstNapNs;
	for (int look = 1;; look++) {
		if (look <= kSpinLooks) {
			__builtin_ia32_pause();
		} else if (look <= kSpinLooks + kYieldLooks) {
			::sched_yield();
		} else {
			long this_nap = nap;
			if (deadline != 0)
				this_nap = static_cast<long>(std::min<long long>(this_nap, std::max(0LL, deadline - now_ns())));
			timespec ts {0, this_nap};
			::nanosleep(&ts, nullptr);
			nap = std::min(nap * 2, kLastNapNs);
		}
		if ((p = rx_get_pkt(rx, app_offset)) != nullptr)
			return p;
		if (deadline != 0 && now_ns() >= deadline)
			return nullptr;
	}
}

}  // extern "C"
