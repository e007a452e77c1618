// The TCP engine: connection tracking and verdicts in the record header,
// and the per-stream request queues (0x18000 + 0x20 sid), switched by bit 0
// of register 0x4000.  Not built yet: registered with its capability bit
// and place, never active.
#include "card_regs.h"
#include "engine.h"

namespace vr::sim::card {
namespace {

class TcpEngine final : public Engine {
public:
	bool active() override { return false; }
	Verdict process(EngineFrame &) override { return Verdict::pass; }
};

}  // namespace

extern const EngineRegistration tcp_engine {
	"TCP", VR_CAP_TCP, EngineSlot::tcp,
	[](EngineContext &) -> std::unique_ptr<Engine> { return std::make_unique<TcpEngine>(); }};

}  // namespace vr::sim::card
