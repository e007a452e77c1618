/*
 * Serves power-of-two page blocks from one set of free offsets per order, and records each block
 * handed out with its order. An allocation passes the failure, size and limit checks, then takes
 * either the next scripted block or one chosen by the hand-out policy, splitting a larger block
 * where needed. Freeing checks the record and merges the block with free buddies. The split
 * helpers take no lock and rely on alloc holding it.
 */
#include "buddy_allocator.h"

#include <iterator>

namespace vr::sim {

BuddyAllocator::BuddyAllocator(uint64_t base, uint64_t size) : base_(base), size_(size)
{
	const uint64_t top = block_bytes(kMaxOrder);
	// Only whole 4 MiB blocks are entered; a shorter tail would never be handed out.
	for (uint64_t off = 0; off + top <= size_; off += top)
		free_[kMaxOrder].insert(off);
}

bool BuddyAllocator::take_exact(uint64_t off, unsigned order)
{
	// Find the free block that contains [off, off + block), then split it
	// down, giving the halves that do not contain off back.
	for (unsigned j = order; j <= kMaxOrder; j++) {
		uint64_t blk = off & ~(block_bytes(j) - 1);
		if (!free_[j].count(blk))
			continue;
		free_[j].erase(blk);
		while (j > order) {
			j--;
			uint64_t half = block_bytes(j);
			// Keeps the half that contains off. For order 0 at 0x5000 inside a free 16 KiB block
			// at 0x4000, the first split frees 0x6000 and the second frees 0x4000, leaving 0x5000.
			uint64_t keep = (off & half) ? blk + half : blk;
			free_[j].insert(keep == blk ? blk + half : blk);
			blk = keep;
		}
		return true;
	}
	return false;
}

bool BuddyAllocator::take_any(unsigned order, uint64_t *off)
{
	unsigned j = order;
	while (j <= kMaxOrder && free_[j].empty())
		j++;
	if (j > kMaxOrder)
		return false;
	uint64_t blk;
	// The policy picks among blocks of the smallest order that can serve the request, so
	// highest_first need not give the highest free address overall.
	switch (hand_out_) {
	case HandOut::lowest_first:
		blk = *free_[j].begin();
		break;
	case HandOut::highest_first:
		blk = *free_[j].rbegin();
		break;
	default: {
		auto it = free_[j].begin();
		std::advance(it, std::uniform_int_distribution<size_t>(0, free_[j].size() - 1)(rng_));
		blk = *it;
	}
	}
	free_[j].erase(blk);
	while (j > order) {
		j--;
		uint64_t half = block_bytes(j);
		bool upper;
		switch (hand_out_) {
		case HandOut::lowest_first: upper = false; break;
		case HandOut::highest_first: upper = true; break;
		default: upper = (rng_() & 1) != 0;
		}
		free_[j].insert(upper ? blk : blk + half);
		if (upper)
			blk += half;
	}
	*off = blk;
	return true;
}

bool BuddyAllocator::alloc(unsigned order, uint64_t *paddr)
{
	std::lock_guard<std::mutex> g(lock_);
	if (order > max_order_ || order > kMaxOrder)
		return false;
	// Only positive counts are decremented below, so -1 never reaches 0.
	if (fail_after_ == 0)
		return false;
	uint64_t bytes = block_bytes(order);
	if (limit_ != 0 && held_bytes_ + bytes > limit_)
		return false;
	uint64_t off;
	if (!script_.empty()) {
		uint64_t want = script_.front();
		// The entry is used up even if the request then fails.
		script_.pop_front();
		if (want < base_ || (want - base_) % bytes != 0 || !take_exact(want - base_, order))
			return false;
		off = want - base_;
	} else if (!take_any(order, &off)) {
		return false;
	}
	held_[off] = order;
	held_bytes_ += bytes;
	allocations_++;
	if (fail_after_ > 0)
		fail_after_--;
	*paddr = base_ + off;
	return true;
}

bool BuddyAllocator::free(uint64_t paddr, unsigned order)
{
	std::lock_guard<std::mutex> g(lock_);
	if (paddr < base_)
		return false;
	uint64_t off = paddr - base_;
	auto it = held_.find(off);
	// The order must match too; a second free of the same block fails because its record is gone.
	if (it == held_.end() || it->second != order)
		return false;
	held_.erase(it);
	held_bytes_ -= block_bytes(order);
	frees_++;
	while (order < kMaxOrder) {
		// Buddies differ in one address bit. Freeing page 0x3000 looks for 0x2000; if that is
		// free, they become an order 1 block at 0x2000, whose buddy is 0. A buddy that is partly
		// in use is not in this set, which ends the merging.
		uint64_t buddy = off ^ block_bytes(order);
		auto b = free_[order].find(buddy);
		if (b == free_[order].end())
			break;
		free_[order].erase(b);
		off &= ~block_bytes(order);
		order++;
	}
	free_[order].insert(off);
	return true;
}

void BuddyAllocator::set_hand_out(HandOut h, uint32_t seed)
{
	std::lock_guard<std::mutex> g(lock_);
	hand_out_ = h;
	// Reseeding makes a shuffled run repeatable.
	rng_.seed(seed);
}

void BuddyAllocator::set_fail_after(long n)
{
	std::lock_guard<std::mutex> g(lock_);
	fail_after_ = n;
}

void BuddyAllocator::set_limit(uint64_t bytes)
{
	std::lock_guard<std::mutex> g(lock_);
	limit_ = bytes;
}

void BuddyAllocator::set_max_order(unsigned order)
{
	std::lock_guard<std::mutex> g(lock_);
	max_order_ = order > kMaxOrder ? kMaxOrder : order;
}

void BuddyAllocator::set_script(std::vector<uint64_t> paddrs)
{
	std::lock_guard<std::mutex> g(lock_);
	script_.assign(paddrs.begin(), paddrs.end());
}

uint64_t BuddyAllocator::held_bytes() const
{
	std::lock_guard<std::mutex> g(lock_);
	return held_bytes_;
}

size_t BuddyAllocator::held_blocks() const
{
	std::lock_guard<std::mutex> g(lock_);
	return held_.size();
}

uint64_t BuddyAllocator::allocations() const
{
	std::lock_guard<std::mutex> g(lock_);
	return allocations_;
}

uint64_t BuddyAllocator::frees() const
{
	std::lock_guard<std::mutex> g(lock_);
	return frees_;
}

std::map<uint64_t, unsigned> BuddyAllocator::held() const
{
	std::lock_guard<std::mutex> g(lock_);
	std::map<uint64_t, unsigned> out;
	for (const auto &[off, order] : held_)
		out[base_ + off] = order;
	return out;
}

}  // namespace vr::sim
