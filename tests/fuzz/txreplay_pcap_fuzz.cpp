// txreplay's reading of a pcap file on arbitrary bytes: the check refuses
// the file or accepts it, every record the replay then sends holds a whole
// Ethernet header and fits one send record, and a pass over the records the
// check kept in memory reads exactly what a pass over the file reads.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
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
	vr::txreplay::Kept kept;
	// Inputs of odd length: room for every record; even: for some, so that
	// keeping stops partway and the replay reads the file again.
	const size_t keep_max = size % 2 != 0 ? vr::txreplay::kKeepMax : size * 3 / 2;
	if (!vr::txreplay::check_file(path.c_str(), &info, &kept, keep_max))
		return 0;
	if (info.packets == 0 || info.records < info.packets + info.skipped.total())
		__builtin_trap();
	if (kept.whole && kept.records.size() != info.records)
		__builtin_trap();

	// The replay's own pass over the file, and one over what was kept.
	vr::txreplay::Pass from_file(path.c_str(), nullptr);
	vr::txreplay::Pass from_kept(path.c_str(), &kept);
	if (!from_file.ok() || !from_kept.ok())
		__builtin_trap();
	const pcap_pkthdr *h, *kh;
	const u_char *bytes, *kbytes;
	unsigned long long sent = 0, skipped = 0;
	volatile u_char sink = 0;
	while (from_file.next(&h, &bytes)) {
		if (!from_kept.next(&kh, &kbytes) || kh->caplen != h->caplen || kh->len != h->len ||
		    kh->ts.tv_sec != h->ts.tv_sec || kh->ts.tv_usec != h->ts.tv_usec)
			__builtin_trap();
		if (vr::txreplay::skip_of(h) != vr::txreplay::Skip::none) {
			skipped++;
			continue;
		}
		if (h->caplen < 14 || h->caplen > TX_MAX_FRAME_LEN || std::memcmp(bytes, kbytes, h->caplen) != 0)
			__builtin_trap();
		sink = static_cast<u_char>(sink + bytes[0] + bytes[h->caplen - 1]);
		sent++;
	}
	if (from_kept.next(&kh, &kbytes))
		__builtin_trap();
	if (sent != info.packets || skipped != info.skipped.total())
		__builtin_trap();
	return 0;
}
