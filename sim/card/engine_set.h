// The engines installed in one card, and the card's side of their contract
// (engine.h): which ones are active in a burst, the registers they watch,
// their ticks, counters and reset.  It takes no lock: the receive pipeline
// owns it and calls it under its receive lock, which is what serialises the
// engines' hooks.
#ifndef VR_SIM_CARD_ENGINE_SET_H
#define VR_SIM_CARD_ENGINE_SET_H

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "bar.h"
#include "engine.h"

namespace vr::sim::card {

class EngineSet {
public:
	explicit EngineSet(Bar bar) : bar_(bar) {}

	// Puts `engine` in its place (null empties it), replacing what was
	// there; its watched registers are reported from their current values
	// on.  `from` is the registration it came from, null for one a test
	// installed itself.
	void install(EngineSlot place, std::shared_ptr<Engine> engine, const EngineRegistration *from);
	Engine *engine(EngineSlot place) const { return slots_[index(place)].engine.get(); }
	const EngineRegistration *registration(EngineSlot place) const { return slots_[index(place)].from; }
	bool empty() const { return installed_ == 0; }

	// ---- receive path ----------------------------------------------------
	// Asks each engine whether it is active for the burst that starts.
	void begin_burst()
	{
		n_active_ = 0;
		for (int i = 0; i < installed_; i++)
			if (order_[i]->active())
				active_[n_active_++] = order_[i];
	}
	bool any_active() const { return n_active_ != 0; }
	// The frame through the active engines in pipeline order, up to the
	// first drop.
	Verdict process(EngineFrame &frame) const
	{
		for (int i = 0; i < n_active_; i++)
			if (active_[i]->process(frame) == Verdict::drop)
				return Verdict::drop;
		return Verdict::pass;
	}
	void publish_counters() const
	{
		for (int i = 0; i < installed_; i++)
			order_[i]->publish_counters();
	}
	// After a burst: only the engines that saw its frames can have new
	// counts; the others publish at idle and after a reset.
	void publish_active_counters() const
	{
		for (int i = 0; i < n_active_; i++)
			active_[i]->publish_counters();
	}

	// ---- registers, ticks, reset -----------------------------------------
	// A store by the module: every engine watching that register hears of it.
	void module_write(uint64_t off);
	// Card thread: every watched register whose value changed since it was
	// last reported.
	void poll_registers();
	// Card thread: every engine's tick; true when one of them is busy.
	bool tick();
	void reset(uint32_t flags);

private:
	struct Installed {
		std::shared_ptr<Engine> engine;
		const EngineRegistration *from = nullptr;
	};
	// One watched register of one engine.
	struct Watch {
		uint64_t off;
		unsigned width;
		Engine *engine;
		uint64_t last;
	};

	static int index(EngineSlot place) { return static_cast<int>(place); }
	uint64_t read(const Watch &w) const { return w.width == 8 ? bar_.r64(w.off) : bar_.r32(w.off); }
	void rebuild();

	Bar bar_;
	std::array<Installed, kEngineSlots> slots_;
	// The installed engines in pipeline order, and the active ones.
	std::array<Engine *, kEngineSlots> order_ {};
	std::array<Engine *, kEngineSlots> active_ {};
	int installed_ = 0;
	int n_active_ = 0;
	std::vector<Watch> watches_;   // by offset
};

}  // namespace vr::sim::card

#endif  // VR_SIM_CARD_ENGINE_SET_H
