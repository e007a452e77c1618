// How rx_wait_pkt naps, for tests and benchmarks (not part of the library's
// interface): the looks before the first nap, the nap lengths, whether a virtual card's wake-up is used, and
// how many naps there were.
#ifndef VR_RX_WAIT_SETTINGS_H
#define VR_RX_WAIT_SETTINGS_H

namespace vr {

struct RxWaitSettings {
	int spin_looks;     // looks with a pause in between, then
	int yield_looks;    // looks with a yield in between, then naps:
	long first_nap_ns;  // the first nap, doubled each time up to
	long last_nap_ns;   // this
	bool card_wake;     // on a virtual card, nap on the stream's napping word
};

// The process's settings (at start: 256 and 32 looks, naps of 20 us to
// 4 ms, the wake used).
RxWaitSettings rx_wait_settings();
void set_rx_wait_settings(const RxWaitSettings &s);

// The process's naps so far: all of them, those on a napping word that ran
// their full time (no publication woke them), the time asked for and the
// time they took.
struct RxWaitCounts {
	unsigned long long naps;
	unsigned long long word_naps_run_out;
	unsigned long long asked_ns, slept_ns;
};
RxWaitCounts rx_wait_counts();

}  // namespace vr

#endif  // VR_RX_WAIT_SETTINGS_H
