// ruleview: the rules of one type, or of all types, to a file or to the
// screen.
//
//   ruleview -i device -t type [-o file]      type 1..16, 0 = all
//
// The dump is handed to the serving application when one is attached (3
// seconds to answer); otherwise the program dumps in its own process.
// Without -o the dump goes through a private file that is printed and
// removed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "rule_handover.h"
#include "tool_support.h"

namespace {

dev_handler dev;

constexpr size_t kDevNameMax = 23;
constexpr size_t kFileMax = 127;

void usage(const char *prog)
{
	std::puts("Usage:");
	std::printf("    %s -i device -t type [-o file]\n", prog);
	std::puts("    [used to dump a type of rules]");
	std::printf("    type: rule type from 1~%d, 0 means all\n", VR_RULE_TYPES);
	std::puts("    file: output file path, should be absolute path");
	std::puts("");
}

}  // namespace

int main(int argc, char **argv)
{
	std::optional<int> type;
	char *file = nullptr;
	bool relative = false;
	vr::tool::OptionRules rules {"i:t:o:?", usage, [](int n) { return n > 0; }};
	rules.option_error_status = 0;
	rules.dev_name_max = kDevNameMax;
	int status;
	char *dev_name = vr::tool::parse_options(argc, argv, rules, [&](int opt, char *arg) {
		if (opt == 't')
			type = std::atoi(arg);
		if (opt != 'o')
			return true;
		relative = arg[0] != '/';
		file = arg;
		return !relative && std::strlen(arg) <= kFileMax;
	}, status);
	if (dev_name == nullptr)
		return relative ? 0 : status;
	if (!type) {
		usage(argv[0]);
		return vr::tool::kExitFail;
	}

	vr::tool::Card card(dev, vr::tool::kSystemReport);
	if (!card.open(dev_name, "\nError: can not open device %s\n"))
		return card.report().fail_status;
	std::optional<vr::tool::PrivateDump> own;
	if (file == nullptr) {
		own.emplace();
		if (!own->ok())
			return vr::tool::kExitFail;
		file = own->path();
	}
	{
		vr::tool::RuleSlot rs(dev);
		if (!rs.attach())
			return vr::tool::kExitFail;
		const int t = *type == 0 ? VR_RULE_TYPES + 1 : *type;
		vr::tool::hand_over(rs, &rs.rh()->dump_rule_type, t, rs.rh()->dump_file_path, file,
				    [&] { rule_dump(rs.rh(), t - 1, file); });
	}
	card.close();
	if (own)
		own->show();
	return 0;
}
