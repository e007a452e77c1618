// The port filter engine: the TCP and UDP source and destination port
// bitmaps (window 0x200000), switched by bit 0 of register 0x3000.  Not
// built yet: registered with its capability bit and place, never active.
#include "card_regs.h"
#include "engine.h"

namespace vr::sim::card {
namespace {

class PortFilterEngine final : public Engine {
public:
	bool active() override { return false; }
	Verdict process(EngineFrame &) override { return Verdict::pass; }
};

}  // namespace

extern const EngineRegistration port_filter_engine {
	"port filter", VR_CAP_PORT, EngineSlot::port_filter,
	[](EngineContext &) -> std::unique_ptr<Engine> { return std::make_unique<PortFilterEngine>(); }};

}  // namespace vr::sim::card
