// Application slots: how a process registers in a region the module
// allocated (a receive or transmit stream, and the engines' regions).
//
// Every such region holds a small table of slots, each with the pid of its
// owner (0 = free).  A process takes the first slot, in order, that is free
// or already its own, and keeps the index; addresses stored in a slot are
// valid only in its owner.  The module's watchdog counts the live owners
// and frees the slots of processes that have gone.  The steps around the
// slot are the same for every region:
//
//   attach:  handle and id checks -> map the region unless the handle
//            holds it -> claim a slot -> (the region's own set-up)
//   detach:  handle and id checks -> (the region's own release of the
//            caller's slot) -> unmap -> forget the mapping
//
// The texts printed on the way are each region's own.
#ifndef VR_APP_SLOT_H
#define VR_APP_SLOT_H

#include <unistd.h>

#include <cstddef>
#include <cstdio>

#include "common_utils.h"

namespace vr {

// The pid words of a region's slot table, wherever the region keeps them:
// in each entry of an array of slot records, or in an array of pids.
class SlotPids {
public:
	template <class Entry, size_t N>
	explicit SlotPids(Entry (&entries)[N])
		: first_(reinterpret_cast<char *>(&entries[0].pid)), stride_(sizeof(Entry)), count_(static_cast<int>(N))
	{
	}
	template <size_t N>
	explicit SlotPids(int (&pids)[N]) : first_(reinterpret_cast<char *>(pids)), stride_(sizeof(int)), count_(static_cast<int>(N))
	{
	}

	int count() const { return count_; }
	int *pid(int slot) const { return reinterpret_cast<int *>(first_ + static_cast<size_t>(slot) * stride_); }

private:
	char *first_;
	size_t stride_;
	int count_;
};

struct SlotClaim {
	int slot = -1;       // -1: every slot has another owner
	bool fresh = false;  // newly taken: the region's set-up follows
};

// Takes the first slot, in order, that is free or already pid's.  A free
// slot is taken with one compare-and-swap, so two processes attaching at
// the same moment never share it.  A slot pid already holds comes back
// with fresh false and is not touched.
inline SlotClaim claim_slot(const SlotPids &slots, int pid)
{
	for (int i = 0; i < slots.count(); i++) {
		int owner = __atomic_load_n(slots.pid(i), __ATOMIC_ACQUIRE);
		if (owner == pid)
			return {i, false};
		if (owner == 0 && __atomic_compare_exchange_n(slots.pid(i), &owner, pid, false, __ATOMIC_ACQ_REL,
							      __ATOMIC_ACQUIRE))
			return {i, true};
	}
	return {};
}

// The slot pid holds, or -1.
inline int find_slot(const SlotPids &slots, int pid)
{
	for (int i = 0; i < slots.count(); i++) {
		if (*slots.pid(i) == pid)
			return i;
	}
	return -1;
}

// What one kind of region prints on the way to and from a slot.
struct SlotTexts {
	const char *map_failed;  // printf format; takes the id and the device name
	const char *too_many;    // printf format; takes the id
};

// Steps 2 and 3 of an attach (the caller has checked the handle and the
// id): maps the region into `mapping` with map() unless it is there
// already, then claims a slot of `table` for the calling process.  On a
// failure prints the region's text and returns slot -1; a mapping made here
// stays in `mapping` (detach releases it).  id is what the texts name (a
// stream id, or 0 for a region of its own).
template <class Region, class Table, class Map>
SlotClaim attach_slot(dev_handler *dh, Region *&mapping, Table Region::*table, Map map, int id,
		      const SlotTexts &texts)
{
	if (mapping == nullptr) {
		mapping = static_cast<Region *>(map());
		if (mapping == nullptr) {
			std::printf(texts.map_failed, id, dh->dev_name);
			return {};
		}
	}
	const SlotClaim c = claim_slot(SlotPids(mapping->*table), ::getpid());
	if (c.slot < 0)
		std::printf(texts.too_many, id);
	return c;
}

// The end of a detach (the caller has checked the handle, the id and that
// `mapping` is set): release(slot) frees the caller's slot if it holds
// one, the region is unmapped (mem_size bytes, when the handle knows the
// size) and `mapping` forgotten.  Returns 1.
template <class Region, class Table, class Release>
int detach_slot(dev_handler *dh, Region *&mapping, Table Region::*table, int driver_info::*mem_size,
		Release release)
{
	const int slot = find_slot(SlotPids(mapping->*table), ::getpid());
	if (slot >= 0)
		release(slot);
	if (dh->drv_info != nullptr)
		unmap_vaddr(mapping, dh->drv_info->*mem_size);
	mapping = nullptr;
	return 1;
}

}  // namespace vr

#endif  // VR_APP_SLOT_H
