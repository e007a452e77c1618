// rulestat: one table of the rule filter's rule counts and hit counters,
// optionally after clearing the card's counters.
//
//   rulestat -i <dev_name> [-c]
//
// The rule region is mapped without taking a slot in it.
#include <cstdio>

#include "reg_access.h"
#include "rule_utils.h"
#include "tool_support.h"

namespace {

dev_handler dev;

void usage(const char *prog)
{
	std::puts("Usage:");
	std::printf("    %s -i <dev_name> [-c]\n", prog);
	std::puts("    -c: means clear all counters");
}

// A 64-bit counter register.
unsigned long reg(void *hw, unsigned long off)
{
	return static_cast<unsigned long>(vr::reg64(hw, off));
}

// A blocking action counted once without and once with SYN enters twice
// its count without plus its count with.
unsigned long both(void *hw, unsigned long no_syn, unsigned long syn)
{
	return 2 * reg(hw, no_syn) + reg(hw, syn);
}

void print_table(const rule_handler *rh)
{
	void *hw = dev.hw_vaddr;
	std::printf("Type       Rules       Hits      Log(A      B)    BLOCK(A          B          C          D     "
		    "     E          F          G         H)\n");
	int rules = 0;
	unsigned long hits = 0;
	for (int t = 1; t <= VR_RULE_TYPES; t++) {
		const int count = rh->rule_count[t - 1];
		const unsigned long hit = reg(hw, VR_REG_MATCH_COUNTER(t - 1));
		rules += count;
		hits += hit;
		if (hit != 0 || count > 0)
			std::printf("%6d %7d %10lu %10s %10s %10s %10s %10s %10s %10s %10s %10s %10s\n", t, count, hit, "*",
				    "*", "*", "*", "*", "*", "*", "*", "*", "*");
	}
	std::printf("Total:%7d %10lu %10lu %10lu %10lu %10lu %10lu %10lu %10lu %10lu %10lu %10lu\n", rules, hits,
		    reg(hw, VR_REG_RULE_LOG_HITS(1)), reg(hw, VR_REG_RULE_LOG_HITS(2)),
		    both(hw, VR_REG_RULE_BLOCK1_HITS, VR_REG_RULE_BLOCK1_SYN_HITS),
		    both(hw, VR_REG_RULE_BLOCK2_HITS, VR_REG_RULE_BLOCK2_SYN_HITS), reg(hw, VR_REG_RULE_BLOCK3_HITS),
		    reg(hw, VR_REG_RULE_BLOCK4_HITS),
		    both(hw, VR_REG_RULE_BLOCK5_HITS, VR_REG_RULE_BLOCK5_SYN_HITS),
		    both(hw, VR_REG_RULE_BLOCK6_HITS, VR_REG_RULE_BLOCK6_SYN_HITS), reg(hw, VR_REG_RULE_BLOCK7_HITS),
		    reg(hw, VR_REG_RULE_BLOCK8_HITS));
}

}  // namespace

int main(int argc, char **argv)
{
	bool clear = false;
	vr::tool::OptionRules rules {"i:c?", usage, [](int n) { return n == 2 || n == 3; }};
	rules.option_error_status = 0;
	rules.dev_name_max = 19;
	int status;
	char *dev_name = vr::tool::parse_options(argc, argv, rules, [&](int opt, char *) {
		clear = clear || opt == 'c';
		return true;
	}, status);
	if (dev_name == nullptr)
		return status;

	if (clear)
		device_reset(dev_name, VR_RESET_COUNTERS);
	vr::tool::Card card(dev, vr::tool::kSystemReport);
	if (!card.open(dev_name, "\nError: can not open device %s\n"))
		return card.report().fail_status;
	auto *rh = static_cast<rule_handler *>(rule_map_mem(dev.dev_name));
	if (rh == nullptr) {
		std::puts("\nError: mmap rule handler failture");
		return vr::tool::kExitFail;
	}
	print_table(rh);
	unmap_vaddr(rh, dev.drv_info->rule_mem_size);
	return 1;
}
