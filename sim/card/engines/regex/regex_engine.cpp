// The regex engine: DFAs in the QDR and block-RAM windows (0x2000000,
// 0x3000000) with their descriptors, switched by bit 0 of register 0x5000.
// Not built yet: registered with its capability bit and place, never
// active.
#include "card_regs.h"
#include "engine.h"

namespace vr::sim::card {
namespace {

class RegexEngine final : public Engine {
public:
	bool active() override { return false; }
	Verdict process(EngineFrame &) override { return Verdict::pass; }
};

}  // namespace

extern const EngineRegistration regex_engine {
	"regex", VR_CAP_REGEX, EngineSlot::regex,
	[](EngineContext &) -> std::unique_ptr<Engine> { return std::make_unique<RegexEngine>(); }};

}  // namespace vr::sim::card
