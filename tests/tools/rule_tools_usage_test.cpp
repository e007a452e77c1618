// The command lines of the rule tools, one table over all five: what each
// refused command line prints and the status it ends with, before any card
// is touched; and the card that cannot be opened.  The card side is in
// tests/integration/sim_ruled_test.cpp.
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "program.h"

namespace {

using vr::test::ProgramResult;
using vr::test::run_program;

// The build supplies these five paths as macros. Each string both starts its program, as argv[0],
// and stands in that tool's expected usage text, so the comparison holds only if the tool prints
// the path it was started with.
const std::string kVrRule = VR_RULE_BIN;
const std::string kRulestat = RULESTAT_BIN;
const std::string kRuleview = RULEVIEW_BIN;
const std::string kRuledel = RULEDEL_BIN;
const std::string kLogroute = LOGROUTE_BIN;

// The text is compared whole, so the blanks before some line ends and the empty line at the end
// count too.
std::string vr_rule_usage()
{
	return "Usage:\n    " + kVrRule +
	       " <cmd> ...\n"
	       "    -- cmd --: \n"
	       "       <load> <device> <hash_calcnt> <rulemask_file> <rule_file> \n"
	       "       <dump> <device> <rule_type> \n"
	       "       <clear> <device> <rule_type> \n"
	       "       <trace> <device> <rule_type> \n"
	       "       <log_level> <device> <log_level> \n"
	       "       <stat> <device> [interval]\n"
	       "       <enable> <device> \n"
	       "       <disable> <device> \n"
	       "load  -load a rule file into device\n"
	       "dump  -dump the current rules from device to a rule file\n"
	       "clear  -clear all rules\n"
	       "trace  -trace rule and expiration time\n"
	       "log_level  -set log level in api, 0=no log\n"
	       "stat  -show the current status in an optional interval\n"
	       "enable  -enable tuple5 rules\n"
	       "disable  -disable tuple5 rules\n"
	       "      --rule type from 1~16, 0 means all\n\n";
}

std::string rulestat_usage()
{
	// One newline ends this text, where the other four tools finish with an empty line.
	return "Usage:\n    " + kRulestat + " -i <dev_name> [-c]\n    -c: means clear all counters\n";
}

std::string ruleview_usage()
{
	return "Usage:\n    " + kRuleview +
	       " -i device -t type [-o file]\n    [used to dump a type of rules]\n"
	       "    type: rule type from 1~16, 0 means all\n    file: output file path, should be absolute path\n\n";
}

std::string ruledel_usage()
{
	// There is a blank between the colon and the newline here, unlike in the other four texts.
	return "Usage: \n    " + kRuledel +
	       " -i device -t type\n    -- used to delete a type of rules\n"
	       "    --rule type from 1~16, 0 means all\n\n";
}

std::string logroute_usage()
{
	return "Usage:\n    " + kLogroute +
	       " -i device -s src_ip -d dst_ip\n    -- used to get a ip where the log will be sent to\n\n";
}

struct Case;
// GoogleTest finds this overload through the argument's type and prints a failing parameter with
// it; otherwise it would fall back to dumping the bytes of the struct.
void PrintTo(const Case &c, std::ostream *os);

struct Case {
	// Becomes the last part of the test's name, so it must be unique in the table and hold only
	// letters, digits and underscores.
	std::string name;
	// Points at one of the path constants above, which outlive the table.
	const std::string *tool;
	// The words after the program name. Case names that count words include the program, so
	// "OneWord" has no entry here and "SevenWords" has six.
	std::vector<std::string> args;
	std::string (*usage)();
	// The exit status as the parent sees it, in the low eight bits: a program that ends with -1
	// gives 255.
	int status;
};

// Each one ends with the tool's usage text and its status.
const std::string kSlash128 = "/" + std::string(127, 'o');  // one over the -o limit
// Length cases sit one past the limit: 20 characters for 19, 24 for 23, 128 for 127, and the 16 of
// "100.100.100.1000" for 15. Cases with a missing option repeat another one to keep the word count
// acceptable: ruledel with "-i tovx -i tovx" still has five words, so it is the absent type that
// is refused, not the count. The status depends on the kind of refusal, not just on the tool:
// rulestat ends with 0 on an unknown option but with 255 on a wrong count.
const std::vector<Case> kCases = {
	{"VrRuleOneWord", &kVrRule, {}, vr_rule_usage, 255},
	{"VrRuleTwoWords", &kVrRule, {"dump"}, vr_rule_usage, 255},
	{"VrRuleSevenWords", &kVrRule, {"load", "tovx", "1", "2", "3", "4"}, vr_rule_usage, 255},
	{"VrRuleUnknownCommand", &kVrRule, {"show", "tovx", "1"}, vr_rule_usage, 255},
	{"VrRuleCommandWordIsExact", &kVrRule, {"Load", "tovx", "1", "m", "r"}, vr_rule_usage, 255},
	{"RulestatTwoWords", &kRulestat, {"-i"}, rulestat_usage, 255},
	{"RulestatFiveWords", &kRulestat, {"-i", "tovx", "-c", "-c"}, rulestat_usage, 255},
	{"RulestatNoDevice", &kRulestat, {"-c", "-c"}, rulestat_usage, 255},
	{"RulestatUnknownOption", &kRulestat, {"-i", "tovx", "-z"}, rulestat_usage, 0},
	{"RulestatHelp", &kRulestat, {"-?", "x"}, rulestat_usage, 0},
	{"RulestatDeviceOverNineteen", &kRulestat, {"-i", std::string(20, 'd')}, rulestat_usage, 255},
	{"RuleviewNoOptions", &kRuleview, {}, ruleview_usage, 255},
	{"RuleviewNoType", &kRuleview, {"-i", "tovx"}, ruleview_usage, 255},
	{"RuleviewNoDevice", &kRuleview, {"-t", "1"}, ruleview_usage, 255},
	{"RuleviewRelativeFile", &kRuleview, {"-i", "tovx", "-t", "0", "-o", "out"}, ruleview_usage, 0},
	{"RuleviewFileOver127", &kRuleview, {"-i", "tovx", "-t", "0", "-o", kSlash128}, ruleview_usage, 255},
	{"RuleviewDeviceOver23", &kRuleview, {"-i", std::string(24, 'd'), "-t", "1"}, ruleview_usage, 255},
	{"RuleviewUnknownOption", &kRuleview, {"-i", "tovx", "-t", "1", "-q"}, ruleview_usage, 0},
	{"RuleviewMissingArgument", &kRuleview, {"-i", "tovx", "-t"}, ruleview_usage, 0},
	{"RuledelFourWords", &kRuledel, {"-i", "tovx", "-t"}, ruledel_usage, 255},
	{"RuledelSixWords", &kRuledel, {"-i", "tovx", "-t", "1", "-t"}, ruledel_usage, 255},
	{"RuledelNoType", &kRuledel, {"-i", "tovx", "-i", "tovx"}, ruledel_usage, 255},
	{"RuledelNoDevice", &kRuledel, {"-t", "1", "-t", "2"}, ruledel_usage, 255},
	{"RuledelUnknownOption", &kRuledel, {"-i", "tovx", "-x", "1"}, ruledel_usage, 0},
	{"LogrouteSixWords", &kLogroute, {"-i", "tovx", "-s", "10.0.0.1", "-d"}, logroute_usage, 255},
	{"LogrouteNoDestination", &kLogroute, {"-i", "tovx", "-s", "10.0.0.1", "-s", "10.0.0.2"}, logroute_usage,
	 255},
	{"LogrouteAddressOver15", &kLogroute, {"-i", "tovx", "-s", "10.0.0.1", "-d", "100.100.100.1000"},
	 logroute_usage, 255},
	{"LogrouteUnknownOption", &kLogroute, {"-i", "tovx", "-s", "10.0.0.1", "-e", "10.0.0.2"}, logroute_usage, 0},
};

void PrintTo(const Case &c, std::ostream *os)
{
	*os << c.name;
}

class RuleToolCommandLine : public ::testing::TestWithParam<Case> {};

TEST_P(RuleToolCommandLine, PrintsTheUsageAndEndsWithItsStatus)
{
	const Case &c = GetParam();
	std::vector<std::string> argv {*c.tool};
	argv.insert(argv.end(), c.args.begin(), c.args.end());
	const ProgramResult r = run_program(argv);
	// Equality, not a search: one extra line on standard output, such as a complaint about opening
	// the card, fails the case.
	EXPECT_EQ(r.out, c.usage());
	EXPECT_EQ(r.status, c.status);
}

// Names each test after its case instead of its index, so a single command line can be picked with
// a filter and keeps its name when rows are added.
INSTANTIATE_TEST_SUITE_P(All, RuleToolCommandLine, ::testing::ValuesIn(kCases),
			 [](const auto &info) { return info.param.name; });

// A card that is not there: the tool's own line after device_open's, and
// -1.  No machine runs in the empty run directory the test points at.
TEST(RuleToolNoCard, EachToolSaysItCannotOpenTheDevice)
{
	// A writable array, because mkdtemp puts the real name over the six X's in place.
	char dir[] = "/tmp/vr-ruletools-XXXXXX";
	// Stops the test before the environment is changed if there is no directory to point at.
	ASSERT_NE(::mkdtemp(dir), nullptr);
	::setenv("VIRELAN_RUN_DIR", dir, 1);
	const std::string dev = "tovnone9";
	const struct {
		const std::string *tool;
		std::vector<std::string> args;
		// Logroute words its line differently from the other four, so the text is kept per tool.
		std::string line;
	} cases[] = {
		{&kVrRule, {"dump", dev, "0"}, "\nError: can not open device " + dev + "\n"},
		{&kRulestat, {"-i", dev}, "\nError: can not open device " + dev + "\n"},
		{&kRuleview, {"-i", dev, "-t", "0"}, "\nError: can not open device " + dev + "\n"},
		{&kRuledel, {"-i", dev, "-t", "0"}, "\nError: can not open device " + dev + "\n"},
		{&kLogroute, {"-i", dev, "-s", "10.0.0.1", "-d", "10.0.0.2"}, "\nError: can not map device men " + dev + "\n"},
	};
	for (const auto &c : cases) {
		std::vector<std::string> argv {*c.tool};
		argv.insert(argv.end(), c.args.begin(), c.args.end());
		const ProgramResult r = run_program(argv);
		// A search this time, since device_open prints its own lines ahead of the tool's. These
		// checks do not end the test on failure, so the remaining tools still run and the variable
		// and directory are cleaned up after the loop.
		EXPECT_NE(r.out.find(c.line), std::string::npos) << *c.tool << ": " << r.out;
		EXPECT_EQ(r.status, 255) << *c.tool;
	}
	::unsetenv("VIRELAN_RUN_DIR");
	::rmdir(dir);
}

}  // namespace
