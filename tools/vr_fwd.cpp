// vr_fwd: checks a sampling share with per-port transmit shares ("ratio"),
// or a 12-bit hash field mask ("hashmask"), computes what they mean on the
// 8-bit stream hash value, and checks that the card's register window can
// be opened.  The computed values are not written to the card.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fwd_calc.h"
#include "range_request.h"
#include "rx_utils.h"
#include "tool_support.h"

namespace {

constexpr int kPorts = 4;
constexpr int kDefaultSampleRatio = 20;

void usage(const char *prog)
{
	std::puts("Usage:");
	std::printf("    %s <cmd> ...\n\n", prog);
	std::puts("    -- cmd --: ");
	std::puts("       <ratio> <dev_name> [sample_ratio] [macTX_ratio]");
	std::puts("       <hashmask> <dev_name> [mask_value]");
	std::puts("ratio -configure stream ratio");
	std::puts("      -sample_ratio : 0 - 100, default = 20");
	std::puts("      -macTX_ratio: mac0_ratio:mac1_ratio:mac2_ratio:mac3_ratio, default = 1:1:1:1");
	std::puts("hashmask -hashvalue data mask.low 12 bits are valid");
	std::puts("      -mask_value: 000 - fff, default = fff");
	std::puts("      -[0-3] bits represent src_ip, [4-7] bits represent dst_ip");
	std::puts("      -[8-9] bits represent src_port, [10-11] bits represent dst_port");
	std::puts("");
}

// Opens the register window by name and releases it again.
void check_register_window(char *dev_name)
{
	void *hw = map_dev_mem(dev_name);
	if (hw == nullptr) {
		std::puts("==== WARNING:please check your device name is right!!! ===");
		if (const std::string &cause = vr::last_failure_cause(); !cause.empty())
			std::puts(cause.c_str());
		return;
	}
	unmap_vaddr(hw, VR_DEV_MEM_SIZE);
}

}  // namespace

int vr_fwd_ratio(char *dev_name, int sample_ratio, char *mac_ratio_str)
{
	if (sample_ratio < 0 || sample_ratio > 100) {
		std::fprintf(stderr, "Error: sample ratio setting invalid.\n");
		std::fprintf(stderr, "sample_ratio's value : 0 - 100\n");
		return -1;
	}
	// At most four fields: the weight array has one entry per port.
	int fields = 1;
	for (const char *c = mac_ratio_str; *c != '\0'; c++)
		fields += *c == ':';
	if (fields > kPorts) {
		std::fprintf(stderr, "Error: mac ratio setting invalid.\n");
		return -1;
	}
	int ratio[kPorts] = {};
	const int sn = str2ratio(mac_ratio_str, ratio);
	long long sum = 0;
	bool negative = false;
	for (int i = 0; i < sn; i++) {
		sum += ratio[i];
		negative = negative || ratio[i] < 0;
	}
	if (negative || sum <= 0) {
		std::fprintf(stderr, "Error: mac ratio weights must not be negative and must not all be 0.\n");
		return -1;
	}
	// The boundaries are worked out, but the card has no register that
	// takes them: the command stays a check.
	uint8_t max_hash_array[kPorts] = {};
	get_max_hash_array(ratio, sn, sample_ratio, max_hash_array);
	check_register_window(dev_name);
	return 1;
}

int vr_fwd_hashmask(char *dev_name, char *hash_value)
{
	// As with ratio, the mask is worked out but not written to the card.
	(void)hash_mask_value(hash_value);
	check_register_window(dev_name);
	return 1;
}

int main(int argc, char **argv)
{
	const bool ratio = argc >= 3 && argc <= 5 && std::strcmp(argv[1], "ratio") == 0;
	const bool hashmask = argc >= 3 && argc <= 4 && std::strcmp(argv[1], "hashmask") == 0;
	if (!ratio && !hashmask) {
		usage(argv[0]);
		return vr::tool::kExitFail;
	}
	char *dev_name = argv[2];
	if (!vr::tool::dev_name_fits(dev_name))
		return vr::tool::kExitFail;
	if (ratio) {
		char mac_ratio[] = "1:1:1:1";  // str2ratio splits it in place
		vr_fwd_ratio(dev_name, argc >= 4 ? std::atoi(argv[3]) : kDefaultSampleRatio,
			     argc == 5 ? argv[4] : mac_ratio);
	} else {
		char mask[] = "fff";
		vr_fwd_hashmask(dev_name, argc == 4 ? argv[3] : mask);
	}
	return 0;
}
