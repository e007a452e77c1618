// What the rule filter's fuzz targets share: a rule region and a register
// window in anonymous memory (the card always ready for slot writes), a
// handle on them, and an input turned into a file the parsers can open.
#ifndef VR_RULE_FUZZ_ENV_H
#define VR_RULE_FUZZ_ENV_H

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "rule_utils.h"

namespace vr::fuzz {

struct RuleEnv {
	rule_handler *rh = nullptr;
	dev_handler dh {};

	RuleEnv()
	{
		void *region = ::mmap(nullptr, sizeof(rule_handler), PROT_READ | PROT_WRITE,
				      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
		void *window = ::mmap(nullptr, VR_DEV_MEM_SIZE, PROT_READ | PROT_WRITE,
				      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
		if (region == MAP_FAILED || window == MAP_FAILED)
			__builtin_trap();
		rh = static_cast<rule_handler *>(region);
		dh.hw_vaddr = window;
		dh.rule_hdlr = rh;
		*reinterpret_cast<volatile __u64 *>(static_cast<char *>(window) + VR_REG_RULE_WRITE_READY) =
			VR_RULE_WRITE_READY;
		rh->app_pids[0] = ::getpid();
		rh->hw_vaddr[0] = window;
		rh->hw_hash_rules[0] = static_cast<char *>(window) + VR_WIN_RULE_TABLE;
		rh->hw_transtable[0] = static_cast<char *>(window) + VR_WIN_RATIO_TABLE;
		rh->max_rule_num = 250000;
		for (int t = 0; t < VR_RULE_TYPES; t++) {
			rh->rule_prior[t] = 16;
			rh->rule_list_head[t] = rh->rule_list_tail[t] = -1;
		}
	}
};

inline RuleEnv &rule_env()
{
	static RuleEnv env;
	return env;
}

// The input as a file: a memory file whose /proc/self/fd path the parsers
// open by name.
class InputFile {
public:
	InputFile(const uint8_t *data, size_t size)
	{
		fd_ = ::memfd_create("fuzz-input", MFD_CLOEXEC);
		if (fd_ < 0 || ::write(fd_, data, size) != static_cast<ssize_t>(size))
			__builtin_trap();
		path_ = "/proc/self/fd/" + std::to_string(fd_);
	}
	~InputFile() { ::close(fd_); }
	char *path() { return path_.data(); }

private:
	int fd_ = -1;
	std::string path_;
};

}  // namespace vr::fuzz

#endif  // VR_RULE_FUZZ_ENV_H
