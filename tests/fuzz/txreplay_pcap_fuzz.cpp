// txreplay's reading of a pcap file on arbitrary bytes: the check refuses
// the file or accepts it, and every record the replay then sends holds a
// whole Ethernet header and fits one send record.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "tx_utils.h"
#include "txreplay_file.h"

namespace {

int file_fd()
{
	static const int fd = [] {
		const int f = ::memfd_create("pcap", 0);
		if (f < 0)
			__builtin_trap();
		return f;
	}();
	return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const int fd = file_fd();
	if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
		__builtin_trap();
	const std::string path = "/proc/self/fd/" + std::to_string(fd);
	vr::txreplay::FileInfo info;
	if (!vr::txreplay::check_file(path.c_str(), &info))
		return 0;
	if (info.packets == 0 || info.records < info.packets + info.skipped.total())
		__builtin_trap();

	// The replay's own pass over the file.
	pcap_t *p = vr::txreplay::open_capture(path.c_str());
	if (p == nullptr)
		__builtin_trap();
	pcap_pkthdr *h;
	const u_char *bytes;
	unsigned long long sent = 0, skipped = 0;
	volatile u_char sink = 0;
	while (::pcap_next_ex(p, &h, &bytes) == 1) {
		if (vr::txreplay::skip_of(h) != vr::txreplay::Skip::none) {
			skipped++;
			continue;
		}
		if (h->caplen < 14 || h->caplen > TX_MAX_FRAME_LEN)
			__builtin_trap();
		sink = static_cast<u_char>(sink + bytes[0] + bytes[h->caplen - 1]);
		sent++;
	}
	::pcap_close(p);
	if (sent != info.packets || skipped != info.skipped.total())
		__builtin_trap();
	return 0;
}
