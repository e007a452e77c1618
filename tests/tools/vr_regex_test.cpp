// vr_regex against the test double of a card: its command lines, texts and
// exit statuses, the compiler it runs (a stand-in ./regex in the current
// directory, or the build's own compiler), DFA files loaded into the card,
// the dump through a private temporary file, the status report and the
// engine switch.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dfa_file.h"
#include "regex_utils.h"
#include "scratch_dir.h"
#include "tool_test.h"

namespace {

using namespace vr::test;
using vr::regexc::DfaFile;
using vr::regexc::DfaFileGroup;
using vr::regexc::DfaFileRegex;

// The same byte count sizes the region in the card and goes into regex_mem_size in SetUp, so the
// two must stay equal.
constexpr uint32_t kRegionBytes = VR_REGEX_REGION_PAGES * VR_PAGE_SIZE;

// Builds the complete usage text around kTool. It is compared byte for byte, spellings and
// trailing blanks included, so an edit here has to go with the same edit in the tool.
std::string usage()
{
	return "Usage:\n    " + kTool + " <cmd> ...\n\n"
	       "    -- cmd --: \n"
	       "       <load> <device> <type> <regex_file>\n"
	       "       <load_dfa> <device> <type> <dfa_file> \n"
	       "       <compile > <regex_file> [increment|balance|original]\n"
	       "       <dump> <device> <type> \n"
	       "       <stat> <device> [interval]\n"
	       "       <enable> <device> <type>\n"
	       "       <disable> <device> <type>\n"
	       "load      -load a regex list file into device and report failed regexes,default:increment\n"
	       "load_dfa  -load_dfa a dfa file into device\u2019s one group\n"
	       "compile   -compile the current regex list into a dfa file according to states size\n"
	       "dump      -dump the current regex list from device to a regex file\n"
	       "stat      -show the current status in an optional interval\n"
	       "enable    -enable regex rulls\n"
	       "disable   -disable regex rulls\n"
	       "---type may be [1 | 2 | 0], means [app_proto | dpi | all]\n"
	       "---increment|balance|original: \n"
	       "   increment: To compile add a certain mount of regex into one dfa \n"
	       "              till near max states; The surplus states compile a few regex.\n"
	       "   balance:   To compile regex into two dfa according to maxium cut algorithm.\n"
	       "   original:  To compile all regex into one dfa. \n"
	       "              Warning: this dfa very probably can not load.\n"
	       "\n";
}

// A DFA file of one QDR group of 3 states ('a' leads on, state 2 accepts)
// listing three regexes, the second in no group.
std::string three_regexes()
{
	// One row of 256 next-state entries per state, indexed as state * 256 + byte. The pair of 'a'
	// entries makes the text "aa" walk 0 -> 1 -> 2, and any other byte falls back to state 0.
	DfaFileGroup g;
	g.dfa_size = 3;
	g.min_accept_state = 2;
	g.next.assign(3 * 256, 0);
	g.next['a'] = 1;
	g.next[256 + 'a'] = 2;
	// One accept entry for each state from min_accept_state up: 3 - 2 = 1 entry, so state 2
	// reports regex 7.
	g.accept = {7};
	DfaFile f;
	f.type = 1;
	// Counts the listed regexes, including the one outside the group, so a load of this file puts
	// 3 into the region.
	f.regex_size = 3;
	f.group_num = 1;
	f.group_split = 1;
	// The second field is the group number, -1 for none. Regex 8 is there to show that a dump
	// leaves it out, and regex 9 has its semicolon written as \x3b because a plain ';' separates
	// id from pattern in a list.
	f.regexes = {DfaFileRegex {7, 0, 0, "aa"}, DfaFileRegex {8, -1, 0, "b{2000}"}, DfaFileRegex {9, 0, 0, "c\\x3bd"}};
	f.groups = {g};
	return vr::regexc::dfa_file_bytes(f);
}

// Fixture that pairs a card holding one regex region with a scratch directory that becomes the
// current directory. The tool runs as a program of its own and the tests judge it by its output,
// by the card's registers and by what it left in region.
class VrRegex : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_TRUE(card.ok()) << card.error();
		ASSERT_TRUE(dir.ok());
		// add_region gives a card address and phys turns it into a pointer in this process, so a
		// test can look directly at what the tool wrote.
		region = static_cast<regex_handler *>(card.phys(card.add_region(VR_CMD_REGEX, 0, kRegionBytes)));
		card.drv_info()->regex_mem_size = static_cast<int>(kRegionBytes);
		// This 2 comes back as "block ram number" in the status report.
		card.set_reg64(VR_REG_REGEX_BRAM_NUM, 2);
		// The old directory is noted before the change so that TearDown can return to it. From
		// here on, relative names such as groups.dfa and ./regex mean files in the scratch
		// directory.
		ASSERT_NE(::getcwd(cwd, sizeof(cwd)), nullptr);
		ASSERT_EQ(::chdir(dir.path().c_str()), 0);
		ASSERT_TRUE(dir.write("groups.dfa", three_regexes()));
	}
	// Runs before the members are destroyed, so the process has left the scratch directory by the
	// time dir goes away.
	void TearDown() override { ASSERT_EQ(::chdir(cwd), 0); }
	// A stand-in compiler in the current directory: it notes its
	// arguments, says a word, and writes "<list>.dfa".
	void stand_in()
	{
		// The tool calls it as "compile <list> [mode]", so $2 is the list's name: rules.txt gives
		// rules.txt.dfa, a copy of groups.dfa. The list itself is never read and need not exist.
		ASSERT_TRUE(dir.write("regex", "#!/bin/sh\nprintf '%s\\n' \"$@\" > args\necho compiled\n"
					       "cp groups.dfa \"$2.dfa\"\n"));
		// Without the execute bit the script could not be started as ./regex.
		ASSERT_EQ(::chmod(dir.file("regex").c_str(), 0755), 0);
	}
	std::string args_seen()
	{
		std::string a;
		return dir.read("args", a) ? a : "(not run)";
	}
	// Looks at the ON bit alone, whatever else the control word holds.
	bool engine_on() const { return (card.reg32(VR_REG_REGEX_CTRL) & VR_REGEX_ON) != 0; }

	FakeCard card;
	ScratchDir dir;
	// Points into the card's memory and is owned by card.
	regex_handler *region = nullptr;
	char cwd[4096];
};

TEST_F(VrRegex, BadCommandLinesGetTheUsageText)
{
	// The rows cover no words at all, an unknown command, a command in the wrong case, and too few
	// or too many words. The tolerance differs by command: one surplus word is refused by load_dfa
	// and dump but accepted by load and stat, as other tests here show.
	expect_refusals({{},
			 {"load"},
			 {"stat"},
			 {"unload", kDev},
			 {"LOAD", kDev, "1", "f"},
			 {"load", kDev, "1"},
			 {"load_dfa", kDev, "1"},
			 {"load_dfa", kDev, "1", "f", "x"},
			 {"compile", "a", "b", "c"},
			 {"dump", kDev},
			 {"dump", kDev, "1", "x"},
			 {"enable", kDev},
			 {"disable", kDev, "0", "x"},
			 {"stat", kDev, "1", "2", "3", "4"}},
			usage(), {"stat", kLongName}, false);
	EXPECT_EQ(args_seen(), "(not run)");
}

TEST_F(VrRegex, TypeTwoIsRefusedByEveryCommandThatTakesAType)
{
	stand_in();
	for (const std::vector<std::string> &args : std::vector<std::vector<std::string>> {
		     {"load", kDev, "2", "rules.txt"},
		     {"load", kDev, "2", "rules.txt", "ignored"},
		     {"load_dfa", kDev, "2", "groups.dfa"},
		     {"dump", kDev, "2"},
		     {"enable", kDev, "2"},
		     {"disable", kDev, "2"}}) {
		const ProgramResult r = run_tool(args);
		EXPECT_EQ(r.out, "### WARNING: can not support type = 2.\n") << testing::PrintToString(args);
		// The refusal still ends with status 0, so the printed text is the one sign of it.
		EXPECT_EQ(r.status, 0);
	}
	// Checked once after the six runs: had one of them compiled, switched the engine on or kept
	// slot 0, it would show here.
	EXPECT_EQ(args_seen(), "(not run)");
	EXPECT_FALSE(engine_on());
	EXPECT_EQ(region->app_entries[0].pid, 0);
}

TEST_F(VrRegex, LoadDfaLoadsTheFileAndSaysSo)
{
	ProgramResult r = run_tool({"load_dfa", kDev, "1", "groups.dfa"});
	EXPECT_EQ(r.out, "Load DFA successfully.\n");
	EXPECT_EQ(r.status, 0);
	// Loading also switches the engine on; no enable command was given.
	EXPECT_TRUE(engine_on());
	EXPECT_EQ(region->regex_size, 3);
	EXPECT_EQ(region->app_entries[0].pid, 0);  // the slot is given back

	// A file of another type: the loader's message, no success line.
	r = run_tool({"load_dfa", kDev, "0", "groups.dfa"});
	// three_regexes() marks its file as type 1, so asking for type 0 is a mismatch.
	EXPECT_EQ(r.out, "### ERROR: The file-groups.dfa is not given type\n");
	EXPECT_EQ(r.status, 0);
	r = run_tool({"load_dfa", kDev, "1", "missing.dfa"});
	EXPECT_EQ(r.out, "### Error : open file missing.dfa error! ###\n");
	EXPECT_EQ(r.status, 0);
}

TEST_F(VrRegex, LoadRunsTheCompilerOfTheCurrentDirectoryThenLoads)
{
	stand_in();
	// The fifth word is accepted and dropped: it does not reach the compiler, whose arguments are
	// checked below.
	ProgramResult r = run_tool({"load", kDev, "1", "rules.txt", "ignored"});
	// The tool's own line must come out before the compiler's, so it has to be flushed before the
	// compiler runs. Unlike load_dfa, load prints no success line.
	EXPECT_EQ(r.out, "regex compiler: ./regex\ncompiled\n");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(args_seen(), "compile\nrules.txt\n");
	EXPECT_EQ(region->regex_size, 3);
	EXPECT_TRUE(engine_on());

	// Type 0: nothing runs, nothing is said.
	ASSERT_EQ(::unlink("args"), 0);
	r = run_tool({"load", kDev, "0", "rules.txt"});
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(args_seen(), "(not run)");
}

TEST_F(VrRegex, CompilePassesTheModeAndNeedsNoCard)
{
	stand_in();
	// Card requests would now fail, and the count of 0 at the end is stronger still: compile must
	// not even try one.
	card.fail_requests(EOPNOTSUPP);
	const ProgramResult r = run_tool({"compile", "rules.txt", "balance"});
	EXPECT_EQ(r.out, "regex compiler: ./regex\ncompiled\n");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(args_seen(), "compile\nrules.txt\nbalance\n");
	EXPECT_EQ(card.requests(), 0u);
}

TEST_F(VrRegex, WithoutALocalCompilerTheOneBuiltWithTheToolsRuns)
{
	ASSERT_TRUE(dir.write("rules.txt", "3;abc\n4;de+f\n"));
	// The path is built from the tool's own directory and is not tidied: /b/tools/vr_regex would
	// give /b/tools/../regexc/regex. The comparison is literal, so the ".." has to stay.
	const std::string compiler = kTool.substr(0, kTool.rfind('/')) + "/../regexc/regex";
	ProgramResult r = run_tool({"compile", "rules.txt"});
	EXPECT_EQ(r.status, 0);
	// Only the first line is compared, because what follows it is the real compiler's own output.
	EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), "regex compiler: " + compiler + "\n");
	std::string dfa;
	ASSERT_TRUE(dir.read("rules.txt.dfa", dfa));

	r = run_tool({"load", kDev, "1", "rules.txt"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(region->regex_size, 2);
	// A round trip: the list that was compiled and loaded comes back from the card with the same
	// ids, patterns and order.
	r = run_tool({"dump", kDev, "1"});
	EXPECT_EQ(r.out, "3;abc\n4;de+f\n");
}

TEST_F(VrRegex, DumpPrintsTheListAndLeavesNoFile)
{
	ASSERT_EQ(run_tool({"load_dfa", kDev, "1", "groups.dfa"}).status, 0);
	// A second directory, apart from the one holding groups.dfa, so that it can be expected to be
	// completely empty afterwards.
	ScratchDir tmp;
	ASSERT_TRUE(tmp.ok());
	const char *old = std::getenv("TMPDIR");
	// The value is copied because setenv may invalidate the pointer getenv returned. After that,
	// old serves only to tell "unset" from "set".
	const std::string saved = old != nullptr ? old : "";
	::setenv("TMPDIR", tmp.path().c_str(), 1);
	// The runs inherit the changed TMPDIR. No assertion stands between the change and its undoing,
	// so an early return cannot leave it set for later tests.
	const ProgramResult one = run_tool({"dump", kDev, "1"});
	const ProgramResult all = run_tool({"dump", kDev, "0"});
	const ProgramResult bad = run_tool({"dump", kDev, "3"});
	if (old != nullptr)
		::setenv("TMPDIR", saved.c_str(), 1);
	else
		::unsetenv("TMPDIR");
	// Regex 8 is missing since it is in no group, and the \x3b of regex 9 stays escaped, which
	// keeps the line readable as a list.
	EXPECT_EQ(one.out, "7;aa\n9;c\\x3bd\n");
	EXPECT_EQ(one.status, 0);
	EXPECT_EQ(all.out, "");
	// Type 3 gets an error of its own, while type 2 is met with the warning tested above and type
	// 0 prints nothing.
	EXPECT_EQ(bad.out, "### Error : regex type error! ###\n");
	EXPECT_EQ(bad.status, 0);
	EXPECT_EQ(vr::test::dir_entries(tmp.path()), std::vector<std::string> {});
	EXPECT_EQ(region->app_entries[0].pid, 0);
}

TEST_F(VrRegex, StatShowsTheEngineOnceOrUntilCtrlC)
{
	ASSERT_EQ(run_tool({"load_dfa", kDev, "1", "groups.dfa"}).status, 0);
	// The report prints the whole control word, so the two bits together appear as "enable status:
	// 3".
	card.set_reg32(VR_REG_REGEX_CTRL, VR_REGEX_ON | VR_REGEX_NO_KEEP_ORDER);
	// All 32 bits set, to show that the length is printed as a signed number, -1.
	card.set_reg32(VR_REG_REGEX_MATCH_LEN, 0xFFFFFFFF);
	const std::string report =
		"\n--regex status--\ntype:             1\nmatch length:     -1\nblock ram number: 2\nenable status:    3\n";
	ProgramResult r = run_tool({"stat", kDev});
	EXPECT_EQ(r.out, report);
	EXPECT_EQ(r.status, 0);
	// An interval of 0 means a single report, just as no interval does.
	EXPECT_EQ(run_tool({"stat", kDev, "0"}).out, report);
	EXPECT_EQ(run_tool({"stat", kDev, "1", "x"}).out, report);  // the interval is the third word only
	r = ctrl_c_while_waiting({"stat", kDev, "1"}, "enable status");
	expect_whole_reports(r, "", report);
	// The slot is free after Ctrl-C as well, so the interrupted loop has to end in the normal
	// detach.
	EXPECT_EQ(region->app_entries[0].pid, 0);
}

TEST_F(VrRegex, EnableAndDisableSwitchOnlyTheEngineBit)
{
	// Starting with the other bit set exposes a plain write of the ON bit, which would clear it.
	// Enable is given type 1 and disable type 0, and both act on the same bit.
	card.set_reg32(VR_REG_REGEX_CTRL, VR_REGEX_NO_KEEP_ORDER);
	ProgramResult r = run_tool({"enable", kDev, "1"});
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(card.reg32(VR_REG_REGEX_CTRL), VR_REGEX_ON | VR_REGEX_NO_KEEP_ORDER);
	EXPECT_EQ(run_tool({"disable", kDev, "0"}).status, 0);
	EXPECT_EQ(card.reg32(VR_REG_REGEX_CTRL), VR_REGEX_NO_KEEP_ORDER);
	EXPECT_EQ(region->app_entries[0].pid, 0);  // no slot taken
}

TEST_F(VrRegex, OpenAndAttachFailuresEndTheCommandWithStatusZero)
{
	for (const std::vector<std::string> &args : std::vector<std::vector<std::string>> {
		     {"load_dfa", kDev, "1", "groups.dfa"}, {"dump", kDev, "1"}, {"stat", kDev}, {"enable", kDev, "1"}})
		expect_open_failure(card, args, "\nError: can not open device " + kDev + "\n", 0);
	// A non-zero pid marks a slot as taken; with no slot left, attaching must fail.
	for (regex_app_entry &a : region->app_entries)
		a.pid = 1;
	// Enable is not in this list because it takes no slot. The load row expects no "regex
	// compiler" line, so load has to attach before it compiles.
	for (const std::vector<std::string> &args : std::vector<std::vector<std::string>> {
		     {"load_dfa", kDev, "1", "groups.dfa"}, {"load", kDev, "1", "rules.txt"}, {"stat", kDev}}) {
		const ProgramResult r = run_tool(args);
		EXPECT_EQ(r.out,
			  "\nError: too many applications attached to regex handler!\n\nError: can not attach regex handler\n")
			<< testing::PrintToString(args);
		EXPECT_EQ(r.status, 0);
	}
	EXPECT_EQ(region->regex_size, 0);
}

}  // namespace
