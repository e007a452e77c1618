// The machine's page allocator: a buddy allocator over a range of physical
// memory, blocks of 2^order pages up to order 10 (4 MiB), like the kernels
// the module was written for.  Knobs let tests and the machine shape what it
// hands out, so that the module's run-merging region allocator and its
// unwinding are exercised for real: hand-out order (lowest address first,
// highest first, or shuffled), a failure after N blocks, a limit on the
// bytes held at once, a largest order, and a script of exact blocks.
// Thread-safe.
#ifndef VR_SIM_BUDDY_ALLOCATOR_H
#define VR_SIM_BUDDY_ALLOCATOR_H

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <vector>

namespace vr::sim {

class BuddyAllocator {
public:
	static constexpr unsigned kMaxOrder = 10;
	static constexpr uint64_t kPageSize = 4096;
	static constexpr uint64_t block_bytes(unsigned order) { return kPageSize << order; }

	enum class HandOut { lowest_first, highest_first, shuffled };

	// Manages physical addresses [base, base + size); both are multiples
	// of the largest block.  Everything starts free.
	BuddyAllocator(uint64_t base, uint64_t size);

	// A block of 2^order pages: true with *paddr set, or false.
	bool alloc(unsigned order, uint64_t *paddr);
	// Gives a block back; it must be one alloc handed out, with its order.
	// False (and nothing changes) for anything else.
	bool free(uint64_t paddr, unsigned order);

	// ---- knobs ----
	void set_hand_out(HandOut h, uint32_t seed = 1);
	// After n more successful allocations every request fails (-1: never).
	void set_fail_after(long n);
	// At most `bytes` held at once (0: no limit).
	void set_limit(uint64_t bytes);
	// Requests above this order fail (at most kMaxOrder).
	void set_max_order(unsigned order);
	// The next requests take exactly these blocks, in turn (a request whose
	// scripted block is not free fails).  Afterwards the hand-out order
	// applies again.
	void set_script(std::vector<uint64_t> paddrs);

	// ---- figures ----
	uint64_t base() const { return base_; }
	uint64_t size() const { return size_; }
	uint64_t held_bytes() const;
	size_t held_blocks() const;
	uint64_t allocations() const;  // successful alloc calls
	uint64_t frees() const;        // successful free calls
	// The blocks currently handed out: physical address -> order.
	std::map<uint64_t, unsigned> held() const;

private:
	bool take_exact(uint64_t off, unsigned order);
	bool take_any(unsigned order, uint64_t *off);

	mutable std::mutex lock_;
	uint64_t base_;
	uint64_t size_;
	std::set<uint64_t> free_[kMaxOrder + 1];  // offsets from base_
	std::map<uint64_t, unsigned> held_;        // offsets from base_
	uint64_t held_bytes_ = 0;
	uint64_t allocations_ = 0;
	uint64_t frees_ = 0;
	HandOut hand_out_ = HandOut::lowest_first;
	std::mt19937 rng_ {1};
	long fail_after_ = -1;
	uint64_t limit_ = 0;
	unsigned max_order_ = kMaxOrder;
	std::deque<uint64_t> script_;
};

}  // namespace vr::sim

#endif  // VR_SIM_BUDDY_ALLOCATOR_H
