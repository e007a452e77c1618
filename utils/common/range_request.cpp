#include "range_request.h"

#include <cstdio>

#include "common_utils.h"
#include "platform.h"

namespace vr {

bool request_range(const char *dev_name, unsigned long cmd, int sid, int nwords,
		   unsigned long *words, const RangeRequestTexts &texts)
{
	if (!platform::ifname_ok(dev_name))
		return false;
	int sock = platform::ctl_open();
	if (sock < 0) {
		std::puts(texts.no_socket);
		return false;
	}
	words[0] = cmd;
	if (nwords > 1)
		words[1] = static_cast<unsigned long>(static_cast<long>(sid));
	int rc = platform::ctl_request(sock, dev_name, words, nwords);
	platform::ctl_close(sock);
	if (rc != 0) {
		std::puts(texts.ioctl_failed);
		std::printf("<Please make sure device %s is the right device>\n", dev_name);
		return false;
	}
	if (words[0] == 0) {
		std::puts(texts.zero_addr);
		return false;
	}
	return true;
}

void *request_and_map(const char *dev_name, unsigned long cmd, int sid, int nwords,
		      int fixed_size, const RangeRequestTexts &texts)
{
	unsigned long words[2] = {0, 0};
	if (!request_range(dev_name, cmd, sid, nwords, words, texts))
		return nullptr;
	int size = nwords > 1 ? static_cast<int>(words[1]) : fixed_size;
	return map_paddr(static_cast<__u64>(words[0]), size);
}

}  // namespace vr
