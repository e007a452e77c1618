// logroute: which log server the card sends the log packets of an address
// pair to (the pair's rule hash picks one of the 64 log server entries; it
// is symmetric, so both directions go to the same server).
//
//   logroute -i device -s src_ip -d dst_ip
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "reg_access.h"
#include "rule_utils.h"
#include "tool_support.h"

namespace {

constexpr size_t kAddrMax = 15;  // a dotted quad
constexpr unsigned long kWindowSize = 0x8000000;

void usage(const char *prog)
{
	std::puts("Usage:");
	std::printf("    %s -i device -s src_ip -d dst_ip\n", prog);
	std::puts("    -- used to get a ip where the log will be sent to");
	std::puts("");
}

// Host byte order; what cannot be read is 255.255.255.255.
__u32 host_addr(const char *text)
{
	return ntohl(inet_addr(text));
}

}  // namespace

int main(int argc, char **argv)
{
	const char *src = nullptr, *dst = nullptr;
	vr::tool::OptionRules rules {"i:s:d:?", usage, [](int n) { return n == 6; }};
	rules.option_error_status = 0;
	int status;
	char *dev_name = vr::tool::parse_options(argc, argv, rules, [&](int opt, char *arg) {
		(opt == 's' ? src : dst) = arg;
		return std::strlen(arg) <= kAddrMax;
	}, status);
	if (dev_name == nullptr)
		return status;
	if (src == nullptr || dst == nullptr) {
		usage(argv[0]);
		return vr::tool::kExitFail;
	}

	void *hw = map_dev_mem(dev_name);
	if (hw == nullptr) {
		std::printf("\nError: can not map device men %s\n", dev_name);
		return vr::tool::kExitFail;
	}
	const int h = static_cast<int>(compute_rule_hash_value_tuple4(host_addr(src), host_addr(dst), 0, 0) & 0x3F);
	std::printf("hash value= %d\n", h);
	in_addr server {};
	server.s_addr = htonl(vr::reg32(hw, VR_REG_LOG_SERVER(h)));
	std::printf("log server ip: %08x = %s\n", server.s_addr, inet_ntoa(server));
	unmap_vaddr(hw, static_cast<int>(kWindowSize));
	return 0;
}
