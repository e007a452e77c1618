// The card's view of its own register window: relaxed loads and stores of
// 32- and 64-bit registers in the shared memory, plus a release store for
// the positions that publish data (a ring write position published after
// the records it covers).  On x86-64 every one of these is a plain mov.
#ifndef VR_SIM_CARD_BAR_H
#define VR_SIM_CARD_BAR_H

#include <cstdint>

namespace vr::sim::card {

class Bar {
public:
	explicit Bar(void *base = nullptr) : base_(static_cast<char *>(base)) {}

	void *base() const { return base_; }

	uint32_t r32(uint64_t off) const { return __atomic_load_n(p32(off), __ATOMIC_RELAXED); }
	uint64_t r64(uint64_t off) const { return __atomic_load_n(p64(off), __ATOMIC_RELAXED); }
	// Acquire load of a position another party publishes (a reader's read
	// position: the bytes before it are free again).
	uint32_t load_acquire32(uint64_t off) const { return __atomic_load_n(p32(off), __ATOMIC_ACQUIRE); }
	void w32(uint64_t off, uint32_t v) const { __atomic_store_n(p32(off), v, __ATOMIC_RELAXED); }
	void w64(uint64_t off, uint64_t v) const { __atomic_store_n(p64(off), v, __ATOMIC_RELAXED); }
	// Release store of one of the card's positions: everything the card
	// wrote before it (records, or the reuse of send-buffer space) is
	// visible to whoever reads the new value.
	void publish32(uint64_t off, uint32_t v) const { __atomic_store_n(p32(off), v, __ATOMIC_RELEASE); }

private:
	uint32_t *p32(uint64_t off) const { return reinterpret_cast<uint32_t *>(base_ + off); }
	uint64_t *p64(uint64_t off) const { return reinterpret_cast<uint64_t *>(base_ + off); }

	char *base_;
};

}  // namespace vr::sim::card

#endif  // VR_SIM_CARD_BAR_H
