// ruledel: deletes the rules of one type, or all rules.
//
//   ruledel -i device -t type      type 1..16, 0 = all
//
// The deletion is handed to the serving application when one is attached
// (3 seconds to answer); otherwise the program deletes in its own process.
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "rule_handover.h"
#include "tool_support.h"

namespace {

dev_handler dev;

void usage(const char *prog)
{
	std::puts("Usage: ");
	std::printf("    %s -i device -t type\n", prog);
	std::puts("    -- used to delete a type of rules");
	std::printf("    --rule type from 1~%d, 0 means all\n", VR_RULE_TYPES);
	std::puts("");
}

}  // namespace

int main(int argc, char **argv)
{
	std::optional<int> type;
	vr::tool::OptionRules rules {"i:t:?", usage, [](int n) { return n == 4; }};
	rules.option_error_status = 0;
	int status;
	char *dev_name = vr::tool::parse_options(argc, argv, rules, [&](int opt, char *arg) {
		if (opt == 't')
			type = std::atoi(arg);
		return true;
	}, status);
	if (dev_name == nullptr)
		return status;
	if (!type) {
		usage(argv[0]);
		return vr::tool::kExitFail;
	}

	vr::tool::Card card(dev, vr::tool::kSystemReport);
	if (!card.open(dev_name, "\nError: can not open device %s\n"))
		return card.report().fail_status;
	vr::tool::RuleSlot rs(dev);
	if (!rs.attach())
		return vr::tool::kExitFail;
	const int t = *type == 0 ? VR_RULE_TYPES + 1 : *type;
	vr::tool::hand_over(rs, &rs.rh()->clear_rule_type, t, nullptr, nullptr,
			    [&] { rule_clear(rs.rh(), t - 1, rs.slot()); });
	return 0;
}
