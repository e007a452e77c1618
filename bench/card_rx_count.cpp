// A fixed number of bursts through CardRx/OneCore's machine, for counting
// instructions where time is too noisy to compare:
//
//   valgrind --tool=callgrind --toggle-collect='vr::sim::card::RxPipeline::receive*'
//            build/release/bench/card_rx_count [bursts]
//
// (scripts/rx_instructions.sh runs that and prints instructions per frame).
// Without an argument it runs 20,000 bursts of 32 frames; it prints what
// the stream's counters show at the end, so a run that dropped frames or
// lost records is seen.
#include <cstdio>
#include <cstdlib>

#include "card_rx_machine.h"

int main(int argc, char **argv)
{
	using namespace vr::bench;
	const long bursts_wanted = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 20000;
	if (bursts_wanted <= 0) {
		std::fprintf(stderr, "usage: card_rx_count [bursts]\n");
		return 2;
	}
	Machine m;
	size_t next = 0;
	uint64_t bursts = 0;
	while (bursts < static_cast<uint64_t>(bursts_wanted))
		one_core_burst(m, m.views.data(), m.views.size(), next, bursts);
	m.card->receive_idle();
	std::printf("frames %llu records %llu drops %llu\n",
		    static_cast<unsigned long long>(bursts * kBurst),
		    static_cast<unsigned long long>(m.bar.r64(VR_REG_RX_PKTS(0))),
		    static_cast<unsigned long long>(m.bar.r64(VR_REG_RX_DROP_PKTS(0))));
	return 0;
}
