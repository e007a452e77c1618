/*
 * Backs the machine's memory with one shared file mapping in which file offset equals physical
 * address. create lays out RAM and windows, then makes, sizes and maps the file, removing it again
 * if a later step fails. destroy unmaps and deletes it, while the destructor only unmaps.
 */
#include "phys_mem.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vr::sim {
namespace {

constexpr uint64_t kBlock = 4ull << 20;

uint64_t align_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

}  // namespace

PhysMem::~PhysMem()
{
	if (base_ != nullptr)
		::munmap(base_, size_);
}

bool PhysMem::create(const std::string &path, uint64_t ram_size, int cards, std::string *error)
{
	if (base_ != nullptr) {
		*error = "physical memory already created";
		return false;
	}
	if (ram_size == 0 || cards < 0) {
		*error = "invalid memory size";
		return false;
	}
	ram_size_ = align_up(ram_size, kBlock);
	// With 100 MiB of RAM and two cards, the windows start at 128 MiB and the file is 384 MiB.
	bar_base_ = align_up(ram_size_, kBarSize);
	size_ = bar_base_ + static_cast<uint64_t>(cards) * kBarSize;
	cards_ = cards;
	int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
	// No unlink here: with O_EXCL the path may be a file that already existed.
	if (fd < 0) {
		*error = "cannot create " + path + ": " + std::strerror(errno);
		return false;
	}
	if (::ftruncate(fd, static_cast<off_t>(size_)) != 0) {
		*error = "cannot size " + path + ": " + std::strerror(errno);
		::close(fd);
		::unlink(path.c_str());
		return false;
	}
	void *p = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, fd, 0);
	::close(fd);
	if (p == MAP_FAILED) {
		*error = "cannot map " + path + ": " + std::strerror(errno);
		::unlink(path.c_str());
		return false;
	}
	base_ = static_cast<char *>(p);
	path_ = path;
	return true;
}

void PhysMem::destroy()
{
	if (base_ != nullptr) {
		::munmap(base_, size_);
		base_ = nullptr;
	}
	if (!path_.empty()) {
		::unlink(path_.c_str());
		path_.clear();
	}
}

}  // namespace vr::sim
