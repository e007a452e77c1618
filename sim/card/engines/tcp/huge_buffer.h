// Memory for a large table read at random (the TCP engine's connections):
// on 2 MiB pages where the system gives them for the asking, so that a
// lookup does not miss the TLB as well as the cache.  Zeroed; freed with
// the object.
#ifndef VR_SIM_CARD_TCP_HUGE_BUFFER_H
#define VR_SIM_CARD_TCP_HUGE_BUFFER_H

#include <cstddef>
#include <utility>

namespace vr::sim::card::tcp {

class HugeBuffer {
public:
	HugeBuffer() = default;
	// At least `bytes` bytes; throws std::bad_alloc when the system has
	// no memory for them.
	explicit HugeBuffer(size_t bytes);
	~HugeBuffer();
	HugeBuffer(HugeBuffer &&o) noexcept : base_(std::exchange(o.base_, nullptr)), len_(std::exchange(o.len_, 0)) {}
	HugeBuffer &operator=(HugeBuffer &&o) noexcept
	{
		std::swap(base_, o.base_);
		std::swap(len_, o.len_);
		return *this;
	}
	HugeBuffer(const HugeBuffer &) = delete;
	HugeBuffer &operator=(const HugeBuffer &) = delete;

	void *data() const { return base_; }

private:
	void *base_ = nullptr;
	size_t len_ = 0;
};

}  // namespace vr::sim::card::tcp

#endif  // VR_SIM_CARD_TCP_HUGE_BUFFER_H
