// The rule filter engine: the card's rule table (window 0x4000000) and its
// hash masks, switched by bit 1 of register 0x3000.  Not built yet:
// registered with its capability bit and place, never active.  It already
// owns the per-type hit counters (0x3600 + 8k) and zeroes them on the
// counters reset.
#include "card_regs.h"
#include "engine.h"

namespace vr::sim::card {
namespace {

class RuleFilterEngine final : public Engine {
public:
	explicit RuleFilterEngine(EngineContext &ctx) : ctx_(ctx) {}

	bool active() override { return false; }
	Verdict process(EngineFrame &) override { return Verdict::pass; }
	void reset(uint32_t flags) override
	{
		if (flags & VR_RESET_COUNTERS)
			for (int k = 0; k < VR_MATCH_COUNTERS; k++)
				ctx_.bar().w64(VR_REG_MATCH_COUNTER(k), 0);
	}

private:
	EngineContext &ctx_;
};

}  // namespace

extern const EngineRegistration rule_filter_engine {
	"rule filter", VR_CAP_RULE, EngineSlot::rule_filter,
	[](EngineContext &ctx) -> std::unique_ptr<Engine> { return std::make_unique<RuleFilterEngine>(ctx); }};

}  // namespace vr::sim::card
