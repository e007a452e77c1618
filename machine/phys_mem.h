// The virtual machine's physical memory: one sparse file, RAM from address
// 0 followed by each card's 128 MiB register window (BAR0, aligned to its
// size).  The machine maps the whole file once; tools map ranges of the same
// file at file offset = physical address (see docs/platform.md).
#ifndef VR_SIM_PHYS_MEM_H
#define VR_SIM_PHYS_MEM_H

#include <cstdint>
#include <string>

namespace vr::sim {

class PhysMem {
public:
	static constexpr uint64_t kBarSize = 128ull << 20;

	PhysMem() = default;
	~PhysMem();
	PhysMem(const PhysMem &) = delete;
	PhysMem &operator=(const PhysMem &) = delete;

	// Creates the file (mode 0600; it must not exist yet) large enough for
	// ram_size bytes of RAM and `cards` register windows, and maps it.
	// ram_size is rounded up to whole 4 MiB blocks.  False with *error set.
	bool create(const std::string &path, uint64_t ram_size, int cards, std::string *error);
	// Unmaps and removes the file.
	void destroy();

	bool ok() const { return base_ != nullptr; }
	const std::string &path() const { return path_; }
	uint64_t ram_size() const { return ram_size_; }
	uint64_t size() const { return size_; }
	int cards() const { return cards_; }
	// Physical address of card i's register window.
	uint64_t bar_phys(int card) const { return bar_base_ + static_cast<uint64_t>(card) * kBarSize; }

	// The machine's pointer to physical address paddr (no bounds check;
	// see contains()).
	void *ptr(uint64_t paddr) const { return base_ + paddr; }
	bool contains(uint64_t paddr, uint64_t len) const
	{
		return paddr <= size_ && len <= size_ - paddr;
	}
	// Physical address of a pointer into the mapping.
	uint64_t phys(const void *p) const
	{
		return static_cast<uint64_t>(static_cast<const char *>(p) - base_);
	}

private:
	std::string path_;
	char *base_ = nullptr;
	uint64_t ram_size_ = 0;
	uint64_t bar_base_ = 0;
	uint64_t size_ = 0;
	int cards_ = 0;
};

}  // namespace vr::sim

#endif  // VR_SIM_PHYS_MEM_H
