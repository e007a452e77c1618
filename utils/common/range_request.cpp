/*
 * Asks a card for the physical address of a memory range and can map it too. request_range sends
 * the control request and fills a Range, which request_and_map hands to map_range. The failure
 * text is kept per thread.
 */
#include "range_request.h"

#include <cerrno>
#include <cstdio>

#include "common_utils.h"

namespace vr {

namespace {

// Why the last request or mapping of this thread failed ("" after a
// success).
thread_local std::string g_last_cause;

}  // namespace

void note_failure(std::string cause)
{
	g_last_cause = std::move(cause);
}

const std::string &last_failure_cause()
{
	// A reference to this thread's string: the next note_failure on the thread changes what the
	// caller sees.
	return g_last_cause;
}

bool request_range(const char *dev_name, unsigned long cmd, int sid, int nwords, int fixed_size, Range *out,
		   const RangeRequestTexts &texts)
{
	if (!platform::ifname_ok(dev_name))
		return false;
	int sock = platform::ctl_open();
	if (sock < 0) {
		std::puts(texts.no_socket);
		return false;
	}
	unsigned long words[2] = {cmd, 0};
	// Widened through long, so a sid of -1 goes out as all one bits.
	if (nwords > 1)
		words[1] = static_cast<unsigned long>(static_cast<long>(sid));
	int rc = platform::ctl_request(sock, dev_name, words, nwords, &out->mem);
	// Saved first because closing the socket may overwrite errno.
	const int err = errno;
	platform::ctl_close(sock);
	note_failure(rc != 0 ? "Cause: " + platform::failure_cause(dev_name, err) : "");
	if (rc != 0) {
		std::puts(texts.ioctl_failed);
		std::printf("<Please make sure device %s is the right device>\n", dev_name);
		return false;
	}
	if (words[0] == 0) {
		std::puts(texts.zero_addr);
		return false;
	}
	out->paddr = static_cast<__u64>(words[0]);
	// In a two-word request, words[1] takes the sid out and brings the size back.
	out->size = nwords > 1 ? static_cast<int>(words[1]) : fixed_size;
	return true;
}

void *request_and_map(const char *dev_name, unsigned long cmd, int sid, int nwords, int fixed_size,
		      const RangeRequestTexts &texts)
{
	Range r;
	if (!request_range(dev_name, cmd, sid, nwords, fixed_size, &r, texts))
		return nullptr;
	return map_range(r);
}

}  // namespace vr
