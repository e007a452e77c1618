// The regex library's DFA file loader on arbitrary bytes: it refuses the
// file or loads it, and never writes outside the regex region or the
// card's regex memories.  The region lies between inaccessible pages, and
// of the register window only the regex registers, the QDR words and the
// block-RAM pair windows are accessible, so a stray store faults.  After a
// load, every match word the loaded groups can produce is looked up.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "regex_utils.h"

namespace {

constexpr size_t kPage = 4096;
constexpr size_t kRegion = size_t {VR_REGEX_REGION_PAGES} * kPage;
constexpr size_t kWindow = VR_BAR0_MIN_SIZE;

struct Card {
	regex_handler *rh = nullptr;
	char *window = nullptr;
	int fd = -1;
	std::string path;
};

void open_up(char *base, size_t off, size_t len)
{
	const size_t from = off & ~(kPage - 1);
	if (::mprotect(base + from, off + len - from, PROT_READ | PROT_WRITE) != 0)
		__builtin_trap();
}

Card &card()
{
	static Card c = [] {
		Card c;
		auto *r = static_cast<char *>(
			::mmap(nullptr, kRegion + 2 * kPage, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
		auto *w = static_cast<char *>(
			::mmap(nullptr, kWindow, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
		if (r == MAP_FAILED || w == MAP_FAILED)
			__builtin_trap();
		open_up(r, kPage, kRegion);
		open_up(w, VR_REG_REGEX_CTRL, 0x800);
		open_up(w, VR_WIN_REGEX_QDR, size_t {VR_REGEX_QDR_WORDS} * VR_REGEX_QDR_WORD_BYTES);
		open_up(w, VR_WIN_REGEX_BRAM, 2 * size_t {VR_REGEX_BRAM_PAIR_BYTES});
		c.rh = reinterpret_cast<regex_handler *>(r + kPage);
		c.window = w;
		c.rh->app_entries[0].pid = ::getpid();
		c.rh->app_entries[0].hw_vaddr = w;
		c.fd = ::memfd_create("dfa", 0);
		if (c.fd < 0)
			__builtin_trap();
		c.path = "/proc/self/fd/" + std::to_string(c.fd);
		return c;
	}();
	return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	Card &c = card();
	if (::ftruncate(c.fd, 0) != 0 || ::pwrite(c.fd, data, size, 0) != static_cast<ssize_t>(size))
		__builtin_trap();
	std::string path = c.path;
	if (regex_load_dfa(c.rh, 1, path.data(), 0) != 1)
		return 0;
	const regex_handler *rh = c.rh;
	if (rh->regex_size < 1 || rh->regex_size > VR_REGEX_MAX_RULE || rh->group_num < 1 || rh->group_num > 4)
		__builtin_trap();
	for (int g = 0; g < rh->group_num; g++) {
		const uint32_t number = g < rh->group_split ? static_cast<uint32_t>(g)
							    : 32 + static_cast<uint32_t>(g - rh->group_split);
		for (int s = 0; s <= rh->dfa_size[g]; s++)
			(void)regex_find_id(c.rh, static_cast<int>(0x80000000u | number << 24 | static_cast<uint32_t>(s)), 0);
	}
	return 0;
}
