// vr_rule: the card's tuple5 rule filter from the command line: load a rule
// file (with its hash masks), dump, clear or trace the rules, set the rule
// log level, show the filter's counters, switch the filter on and off.
//
//   vr_rule <cmd> <device> ...   cmd: load dump clear trace log_level stat enable disable
//
// load, dump and clear are handed to the serving application when one is
// attached to the rule handler (it has 3 seconds to answer); with none,
// or none that answers, the tool does the work in its own process.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "reg_access.h"
#include "rule_handover.h"
#include "rule_utils.h"
#include "tool_support.h"

namespace {

// The one handle behind every command: main opens it through its Card, and the commands and report
// read it directly, so they may run only while that Card is open.
dev_handler dev;

const char *const RULE_TOKEN[] = {"load", "dump", "clear", "trace", "log_level", "stat", "enable", "disable"};
// A command's value indexes both RULE_TOKEN and kArgCount, so a new one goes at the same position
// in all three. kNone stays last because it is also the number of command words.
enum Command { kLoad, kDump, kClear, kTrace, kLogLevel, kStat, kEnable, kDisable, kNone };

// Words after the device each command takes (-1: any number).
constexpr int kArgCount[] = {3, 1, 1, 1, 1, -1, -1, -1};

constexpr int kAllTypes = 17;  // request value for every type

void usage(const char *prog)
{
	std::puts("Usage:");
	std::printf("    %s <cmd> ...\n", prog);
	std::puts("    -- cmd --: ");
	std::puts("       <load> <device> <hash_calcnt> <rulemask_file> <rule_file> ");
	std::puts("       <dump> <device> <rule_type> ");
	std::puts("       <clear> <device> <rule_type> ");
	std::puts("       <trace> <device> <rule_type> ");
	std::puts("       <log_level> <device> <log_level> ");
	std::puts("       <stat> <device> [interval]");
	std::puts("       <enable> <device> ");
	std::puts("       <disable> <device> ");
	std::puts("load  -load a rule file into device");
	std::puts("dump  -dump the current rules from device to a rule file");
	std::puts("clear  -clear all rules");
	std::puts("trace  -trace rule and expiration time");
	std::puts("log_level  -set log level in api, 0=no log");
	std::puts("stat  -show the current status in an optional interval");
	std::puts("enable  -enable tuple5 rules");
	std::puts("disable  -disable tuple5 rules");
	std::printf("      --rule type from 1~%d, 0 means all\n", VR_RULE_TYPES);
	std::puts("");
}

Command command_of(const char *word)
{
	for (int i = 0; i < kNone; i++)
		if (std::strcmp(word, RULE_TOKEN[i]) == 0)
			return static_cast<Command>(i);
	return kNone;
}

// Requests count types from 1, while the local calls take type - 1. Type 3 is passed on as 2; 0
// becomes 17 and then 16, where it would otherwise end up as -1.
int all_if_zero(int type) { return type == 0 ? kAllTypes : type; }

void vr_rule_load(int hash_calcnt, char *mask_file, char *rule_file)
{
	// The hash count and mask table are set from this process even if another application then
	// loads the rules. A mask file that fails ends the command before a slot is taken.
	rule_config_hash_calcnt(&dev, hash_calcnt);
	if (rule_config_hash_masktbl(&dev, mask_file) == -1) {
		std::puts("\nError: config rule hash mask table failed!");
		return;
	}
	vr::tool::RuleSlot rs(dev);
	if (!rs.attach())
		return;
	int loaded = 0;
	const bool served = vr::tool::hand_over(rs, &rs.rh()->load_rule_flag, 1, rs.rh()->load_file_path, rule_file,
						[&] { loaded = rule_load(rs.rh(), rule_file, rs.slot()); });
	// Only the local loader sets loaded, so without this return a load done by the serving
	// application would be reported as failed.
	if (served)
		return;
	if (loaded > 0)
		std::printf("tools refresh rule type using %s, success!\n", rule_file);
	else
		std::printf("tools  Error: can not load rule using %s !\n", rule_file);
}

void vr_rule_dump(int type)
{
	vr::tool::RuleSlot rs(dev);
	if (!rs.attach())
		return;
	type = all_if_zero(type);
	vr::tool::PrivateDump dump;
	if (!dump.ok())
		return;
	// Either side writes to the same private path, so the output is shown the same way whoever did
	// the dump.
	vr::tool::hand_over(rs, &rs.rh()->dump_rule_type, type, rs.rh()->dump_file_path, dump.path(),
			    [&] { rule_dump(rs.rh(), type - 1, dump.path()); });
	// The slot goes back before the output is shown, so a slow reader of standard output does not
	// hold it. The handler must not be used through rs from here on.
	rule_dettach_handler(&dev);
	dump.show();
}

void vr_rule_clear(int type)
{
	vr::tool::RuleSlot rs(dev);
	if (!rs.attach())
		return;
	type = all_if_zero(type);
	// A clear has no file to name, hence the two null path arguments.
	vr::tool::hand_over(rs, &rs.rh()->clear_rule_type, type, nullptr, nullptr,
			    [&] { rule_clear(rs.rh(), type - 1, rs.slot()); });
}

// Every stored rule, in slot order, whatever the type asked for.
void vr_rule_trace()
{
	vr::tool::RuleSlot rs(dev);
	if (!rs.attach())
		return;
	char text[100];
	for (int i = 0; i < VR_RULE_TABLE_SLOTS; i++) {
		rule_ext *r = &rs.rh()->hash_rules[i];
		// A priority of 0 marks a table entry to skip, and text is printed only after rule2str has
		// returned 1 for it.
		if (r->prior == 0 || rule2str(r, text) != 1)
			continue;
		// ctime needs a pointer to a real time_t, whatever the width of the stored field. Its text
		// ends in a newline, so the format has none.
		const std::time_t ttd = r->ttd;
		std::printf("<%s;> prior:%d time:%s", text, r->prior, std::ctime(&ttd));
	}
}

void vr_rule_log_level(int level)
{
	vr::tool::RuleSlot rs(dev);
	if (rs.attach())
		rule_config_log_level(rs.rh(), level);
}

void report(const rule_handler *rh)
{
	using ull = unsigned long long;
	void *hw = dev.hw_vaddr;
	std::puts("\n--tuple5 rule status--");
	std::printf("app num:%d\t", rh->app_num);
	std::printf("max rule num:%d\n", rh->max_rule_num);
	std::printf("log level:%d\t", rh->rule_log_level);
	std::printf("total rule count:%d\n", rh->total_rule_count);
	std::printf("longest collision count:%d\n", rh->longest_collision_count);
	std::puts("---type---rule count---add count---del count---hit count");
	// The arrays and match counters start at 0 while the printed types start at 1: row [1] shows
	// element 0. The first three numbers come from the mapped region, the hit count from a card
	// register.
	for (int t = 1; t <= VR_RULE_TYPES; t++)
		std::printf("[%d] %u, %llu, %llu, %llu\n", t, static_cast<unsigned>(rh->rule_count[t - 1]),
			    static_cast<ull>(rh->rule_add_count[t - 1]), static_cast<ull>(rh->rule_del_count[t - 1]),
			    static_cast<ull>(vr::reg64(hw, VR_REG_MATCH_COUNTER(t - 1))));
	std::puts("---rule hit counter for filter\u3001log and block---");
	// Each format must hold exactly one %llu, since the loop below passes a single 64-bit value
	// per row.
	static const struct {
		const char *format;
		unsigned long reg;
	} counters[] = {
		{"filter[1] : %llu\n", VR_REG_RULE_FILTER_HITS},
		{"log[1] : %llu\n", VR_REG_RULE_LOG_HITS(1)},
		{"log[2] : %llu\n", VR_REG_RULE_LOG_HITS(2)},
		{"block[1] no syn : %llu\n", VR_REG_RULE_BLOCK1_HITS},
		{"block[1] syn : %llu\n", VR_REG_RULE_BLOCK1_SYN_HITS},
		{"block[2] no syn : %llu\n", VR_REG_RULE_BLOCK2_HITS},
		{"block[2] syn : %llu\n", VR_REG_RULE_BLOCK2_SYN_HITS},
		{"block[3] : %llu\n", VR_REG_RULE_BLOCK3_HITS},
		{"block[4] : %llu\n", VR_REG_RULE_BLOCK4_HITS},
		{"block[5] no syn : %llu\n", VR_REG_RULE_BLOCK5_HITS},
		{"block[5] syn : %llu\n", VR_REG_RULE_BLOCK5_SYN_HITS},
		{"block[6] no syn : %llu\n", VR_REG_RULE_BLOCK6_HITS},
		{"block[6] syn : %llu\n", VR_REG_RULE_BLOCK6_SYN_HITS},
		{"block[7] : %llu\n", VR_REG_RULE_BLOCK7_HITS},
		{"block[8] : %llu\n", VR_REG_RULE_BLOCK8_HITS},
	};
	for (const auto &c : counters)
		std::printf(c.format, static_cast<ull>(vr::reg64(hw, c.reg)));
}

// The status display maps the region without taking a slot.
void vr_rule_stat(int interval)
{
	auto *rh = static_cast<rule_handler *>(rule_map_mem(dev.dev_name));
	if (rh == nullptr) {
		std::puts("\nError: mmap rule handler failture");
		return;
	}
	// This must come before report_loop, which runs only while the flag is 1. With the handler in
	// place, Ctrl-C ends the loop and the unmapping below is still reached.
	vr::tool::catch_sigint();
	vr::tool::report_loop(dev, interval, 0, [&] {
		report(rh);
		return true;
	});
	// No RuleSlot owns this mapping, so it is released by hand, while dev is still open and
	// drv_info can give the size.
	unmap_vaddr(rh, static_cast<int>(dev.drv_info->rule_mem_size));
}

void run(Command cmd, int argc, char **argv)
{
	// Subtracting 3 drops the program, command and device: load needs 3 more words, so argc must
	// be 6. This check is what lets the cases below read argv[3] to argv[5]; a command marked -1
	// must test argc itself, as stat does. kNone has no entry in kArgCount and must not get here.
	if (kArgCount[cmd] >= 0 && argc - 3 != kArgCount[cmd]) {
		usage(argv[0]);
		return;
	}
	switch (cmd) {
	case kLoad:
		vr_rule_load(std::atoi(argv[3]), argv[4], argv[5]);
		break;
	case kDump:
		vr_rule_dump(std::atoi(argv[3]));
		break;
	case kClear:
		vr_rule_clear(std::atoi(argv[3]));
		break;
	case kTrace:
		vr_rule_trace();
		break;
	case kLogLevel:
		vr_rule_log_level(std::atoi(argv[3]));
		break;
	case kStat:
		vr_rule_stat(argc == 4 ? std::atoi(argv[3]) : 0);
		break;
	case kEnable:
		config_rule_enable(&dev, 1);
		break;
	case kDisable:
		config_rule_enable(&dev, 0);
		break;
	case kNone:
		break;
	}
}

}  // namespace

// 1 when the rule filter is on (bit 1 of the filter control register),
// else -1.
int rule_enable_check()
{
	return (vr::reg32(dev.hw_vaddr, VR_REG_FILTER_CTRL) & VR_FILTER_RULE_ON) != 0 ? 1 : -1;
}

int main(int argc, char **argv)
{
	// The range test comes first, so argv[1] and argv[2] exist wherever they are read.
	const Command cmd = argc >= 3 && argc <= 6 ? command_of(argv[1]) : kNone;
	if (cmd == kNone) {
		usage(argv[0]);
		return vr::tool::kExitFail;
	}
	if (!vr::tool::dev_name_fits(argv[2]))
		return vr::tool::kExitFail;
	vr::tool::Card card(dev, vr::tool::kSystemReport);
	if (!card.open(argv[2], "\nError: can not open device %s\n"))
		return card.report().fail_status;
	// This only warns, because the enable command itself has to get past this point while the
	// filter is off.
	if (rule_enable_check() != 1)
		std::puts("###Warning: Rule filter enable can not configed.");
	run(cmd, argc, argv);
	return 0;
}
