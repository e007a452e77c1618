// Whether the card behind an open handle is still there: a program that
// watches a card for long (a monitor's report loop, a reader waiting for
// packets) asks now and then, so that it stops when its card has gone
// instead of showing the frozen memory it still holds mapped.
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

#include "common_utils.h"
#include "platform.h"

namespace {

// The file behind the mapping that holds addr, as /proc/self/maps shows it.
struct MappedFile {
	ino_t ino = 0;
	unsigned long long offset = 0;  // file offset of addr
	bool deleted = false;           // the file has been removed
};

// 1 with *out filled, 0 if no mapping holds addr, -1 if the process's
// mappings cannot be read (no /proc).
int mapped_file(const void *addr, MappedFile *out)
{
	FILE *f = std::fopen("/proc/self/maps", "re");
	if (f == nullptr)
		return -1;
	const auto a = reinterpret_cast<uintptr_t>(addr);
	bool found = false;
	char line[4096 + 256];
	while (!found && std::fgets(line, sizeof(line), f) != nullptr) {
		unsigned long long start, end, offset, ino;
		int path_at = 0;
		if (std::sscanf(line, "%llx-%llx %*s %llx %*x:%*x %llu %n", &start, &end, &offset, &ino, &path_at) < 4 ||
		    a < start || a >= end)
			continue;
		found = true;
		out->ino = static_cast<ino_t>(ino);
		out->offset = offset + (a - start);
		std::string path = line + path_at;
		while (!path.empty() && path.back() == '\n')
			path.pop_back();
		const std::string mark = " (deleted)";
		out->deleted = path.size() > mark.size() && path.compare(path.size() - mark.size(), mark.size(), mark) == 0;
	}
	std::fclose(f);
	return found ? 1 : 0;
}

int gone(const dev_handler *dh, const std::string &why)
{
	std::printf("\nError: device %s has gone away: %s\n", dh->dev_name, why.c_str());
	return -1;
}

}  // namespace

extern "C" {

int device_alive(dev_handler *dh)
{
	if (dh == nullptr || dh->hw_vaddr == nullptr) {
		std::puts("### Error: dev handler invalid! ###");
		return -1;
	}
	MappedFile held;
	const int known = mapped_file(dh->hw_vaddr, &held);
	if (known == 0)
		return gone(dh, "its register window is no longer mapped");
	if (known > 0 && held.deleted)
		return gone(dh, "its memory was removed (its virtual machine has stopped)");

	// Ask again where the register window is: the card must still answer,
	// from the memory this process holds.
	const int sock = vr::platform::ctl_open();
	if (sock < 0)
		return 1;  // cannot ask: nothing to go by
	unsigned long words[2] = {VR_CMD_DEV_MEM, 0};
	vr::platform::MemorySource mem = vr::platform::kernel_memory();
	const int rc = vr::platform::ctl_request(sock, dh->dev_name, words, 1, &mem);
	const int err = errno;
	vr::platform::ctl_close(sock);
	// A card that answers "try again" is there, busy being set up or
	// removed (a removal kills the programs registered with it).
	if (rc != 0 && err == EAGAIN)
		return 1;
	if (rc != 0)
		return gone(dh, vr::platform::failure_cause(dh->dev_name, err));
	// The same file (by inode: the mapping's device number can differ from
	// the path's on stacked file systems) at the same offset.
	struct stat st {};
	if (known > 0 && (::stat(mem.path.c_str(), &st) != 0 || st.st_ino != held.ino ||
			  static_cast<unsigned long long>(words[0]) != held.offset))
		return gone(dh, "another card answers on that interface now");
	return 1;
}

}  // extern "C"
