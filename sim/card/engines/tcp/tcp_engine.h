// The card's TCP engine: the connection tracking of tcp_tracker.h in the
// receive pipeline, the per-stream request queues, the engine's status
// words and counters.  Tests and benchmarks make one with options of their
// own (a short idle timeout, a clock of their own) and install it with
// CardModel::set_engine; the card installs one with the defaults.
#ifndef VR_SIM_CARD_TCP_ENGINE_H
#define VR_SIM_CARD_TCP_ENGINE_H

#include <cstdint>
#include <functional>
#include <memory>

#include "engine.h"
#include "tcp_tracker.h"

namespace vr::sim::card::tcp {

struct TcpEngineOptions {
	TrackerConfig tracker;
	// Nanoseconds of a monotonic clock (the host's by default); read once
	// per receive burst.
	std::function<uint64_t()> clock;
	// Ticks that keep the card thread polling after the last request.
	unsigned busy_ticks = 1000;
};

std::unique_ptr<Engine> make_tcp_engine(EngineContext &ctx, TcpEngineOptions options = {});

}  // namespace vr::sim::card::tcp

#endif  // VR_SIM_CARD_TCP_ENGINE_H
