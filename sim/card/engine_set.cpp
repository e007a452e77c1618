/*
 * Flattens the engine slots into a list of engines in pipeline order and a list of watched
 * registers sorted by offset. Each install rebuilds both. Module stores and the card thread's poll
 * share every watch's last reported value, so the poll stays silent about a value a store has
 * already reported.
 */
#include "engine_set.h"

#include <algorithm>

namespace vr::sim::card {

void EngineSet::install(EngineSlot place, std::shared_ptr<Engine> engine, const EngineRegistration *from)
{
	Installed &slot = slots_[index(place)];
	slot.engine = std::move(engine);
	slot.from = slot.engine != nullptr ? from : nullptr;
	rebuild();
}

void EngineSet::rebuild()
{
	installed_ = 0;
	// active_ may still point at the engine just replaced; a zero count keeps it from being called
	// before the next begin_burst.
	n_active_ = 0;
	std::vector<Watch> watches;
	for (const Installed &slot : slots_) {
		Engine *e = slot.engine.get();
		if (e == nullptr)
			continue;
		order_[installed_++] = e;
		for (const RegisterWatch &rw : e->watched_registers()) {
			if (rw.width != 4 && rw.width != 8)
				continue;
			for (uint32_t k = 0; k < rw.count; k++) {
				uint64_t off = rw.first + static_cast<uint64_t>(k) * rw.stride;
				// Keeps read() aligned and inside the window: an 8-byte register may start no
				// higher than kWindowSize - 8.
				if (off % rw.width != 0 || off > EngineContext::kWindowSize - rw.width)
					continue;
				Watch w {off, rw.width, e, 0};
				// An engine that was there already keeps what it has
				// been told; a new one starts from the present value.
				auto old = std::find_if(watches_.begin(), watches_.end(), [&](const Watch &o) {
					return o.engine == e && o.off == off && o.width == w.width;
				});
				w.last = old != watches_.end() ? old->last : read(w);
				watches.push_back(w);
			}
		}
	}
	// module_write's binary search needs this order; stable, so engines sharing an offset hear of
	// a store in pipeline order.
	std::stable_sort(watches.begin(), watches.end(), [](const Watch &a, const Watch &b) { return a.off < b.off; });
	watches_ = std::move(watches);
}

void EngineSet::module_write(uint64_t off)
{
	auto it = std::lower_bound(watches_.begin(), watches_.end(), off,
				   [](const Watch &w, uint64_t o) { return w.off < o; });
	for (; it != watches_.end() && it->off == off; ++it) {
		// Read back at the watch's own width, which may differ from the store's.
		it->last = read(*it);
		it->engine->register_written(it->off, it->width, it->last);
	}
}

void EngineSet::poll_registers()
{
	for (Watch &w : watches_) {
		uint64_t v = read(w);
		if (v != w.last) {
			w.last = v;
			w.engine->register_written(w.off, w.width, v);
		}
	}
}

bool EngineSet::tick()
{
	bool busy = false;
	// |= does not short-circuit, so engines after a busy one still tick.
	for (int i = 0; i < installed_; i++)
		busy |= order_[i]->tick() == TickResult::busy;
	return busy;
}

void EngineSet::reset(uint32_t flags)
{
	for (int i = 0; i < installed_; i++)
		order_[i]->reset(flags);
}

}  // namespace vr::sim::card
