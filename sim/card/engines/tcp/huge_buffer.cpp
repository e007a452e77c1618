#include "huge_buffer.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace vr::sim::card::tcp {
namespace {

constexpr size_t kHugePage = size_t(2) << 20;
constexpr size_t kPage = 4096;

}  // namespace

HugeBuffer::HugeBuffer(size_t bytes)
{
	if (bytes == 0)
		return;
	const bool huge = bytes >= kHugePage;
	const size_t len = huge ? (bytes + kHugePage - 1) & ~(kHugePage - 1) : (bytes + kPage - 1) & ~(kPage - 1);
	// One huge page more than needed, trimmed on both sides, so that the
	// buffer starts on a huge page boundary.
	const size_t span = huge ? len + kHugePage : len;
	void *p = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (p == MAP_FAILED)
		throw std::bad_alloc();
	auto *start = static_cast<char *>(p);
	if (huge) {
		const uintptr_t at = reinterpret_cast<uintptr_t>(start);
		char *aligned = start + ((kHugePage - at % kHugePage) % kHugePage);
		if (aligned > start)
			::munmap(start, static_cast<size_t>(aligned - start));
		const size_t tail = span - static_cast<size_t>(aligned - start) - len;
		if (tail != 0)
			::munmap(aligned + len, tail);
		start = aligned;
		// Only a hint: without it the table works the same on small pages.
		::madvise(start, len, MADV_HUGEPAGE);
	}
	base_ = start;
	len_ = len;
}

HugeBuffer::~HugeBuffer()
{
	if (base_ != nullptr)
		::munmap(base_, len_);
}

}  // namespace vr::sim::card::tcp
