// The program `regex` as a user runs it: its command line, exit statuses,
// messages, summary, and the file it leaves (or removes).
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dfa_file.h"
#include "program.h"
#include "scratch_dir.h"

namespace {

using vr::test::run_program;
using vr::test::ScratchDir;

const char kUsageFirstLine[] = "usage: regex compile <list file> [increment|balance|original]\n";

// Googletest builds a new fixture for each test, so each gets its own ScratchDir holding both the
// list and the DFA file made from it.
class RegexCommand : public ::testing::Test {
protected:
	void SetUp() override { ASSERT_TRUE(dir.ok()); }

	// list is a name inside dir, not a path; more is appended after it, which is where the program
	// takes its mode.
	vr::test::ProgramResult compile(const std::string &list, const std::vector<std::string> &more = {})
	{
		std::vector<std::string> argv {REGEX_BIN, "compile", dir.file(list)};
		argv.insert(argv.end(), more.begin(), more.end());
		return run_program(argv);
	}
	// lstat does not follow links, so a dangling symlink at the name still counts as a file left
	// behind.
	bool exists(const std::string &name) const
	{
		struct stat st;
		return ::lstat(dir.file(name).c_str(), &st) == 0;
	}
	// The checks are EXPECT, since ASSERT cannot be used in a function that returns a value. After
	// a failure the caller still gets f, perhaps empty or half filled, so check group_num or a
	// vector's size before indexing.
	vr::regexc::DfaFile read_dfa(const std::string &name)
	{
		std::string bytes;
		vr::regexc::DfaFile f;
		EXPECT_TRUE(dir.read(name, bytes));
		auto e = vr::regexc::parse_dfa_file(bytes, f);
		EXPECT_FALSE(e) << *e;
		return f;
	}

	ScratchDir dir;
};

TEST_F(RegexCommand, AnythingButCompileAListPrintsTheUsage)
{
	// In turn: no command, no list, an unknown command, an unknown mode, and one argument too
	// many.
	for (const std::vector<std::string> &args : std::vector<std::vector<std::string>> {
		     {}, {"compile"}, {"build", "x"}, {"compile", "x", "fast"}, {"compile", "x", "balance", "y"}}) {
		std::vector<std::string> argv {REGEX_BIN};
		argv.insert(argv.end(), args.begin(), args.end());
		const vr::test::ProgramResult r = run_program(argv);
		EXPECT_EQ(r.status, 2) << argv.size();
		// rfind with position 0 tests for a prefix, so the usage text may go on after this line.
		EXPECT_EQ(r.err.rfind(kUsageFirstLine, 0), 0u) << r.err;
		EXPECT_EQ(r.out, "");
	}
}

TEST_F(RegexCommand, WritesTheFileAndASummary)
{
	ASSERT_TRUE(dir.write("rules", "# web\n10;GET /admin\n11;(?i)select.+from\n\n12;^SSH-\n"));
	const vr::test::ProgramResult r = compile("rules");
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
	const vr::regexc::DfaFile f = read_dfa("rules.dfa");
	ASSERT_EQ(f.group_num, 1);
	EXPECT_EQ(f.type, 1);
	EXPECT_EQ(f.regex_size, 3);
	// The state count is taken from the file, so the test checks that summary and file agree
	// without fixing how many states the compiler needs.
	const std::string states = std::to_string(f.groups[0].dfa_size);
	EXPECT_EQ(r.out, dir.file("rules.dfa") + ": 3 of 3 regexes in 1 group (increment)\n" +
				 "group 0: block RAM, " + states + " states, 3 accepting, 3 regexes\n");

	// balance, given as the mode, splits them in two
	const vr::test::ProgramResult b = compile("rules", {"balance"});
	EXPECT_EQ(b.status, 0) << b.err;
	EXPECT_NE(b.out.find("3 of 3 regexes in 2 groups (balance)\n"), std::string::npos) << b.out;
	EXPECT_EQ(read_dfa("rules.dfa").group_num, 2);
}

TEST_F(RegexCommand, ReportsEachRegexLeftOutAndExitsOne)
{
	ASSERT_TRUE(dir.write("rules", "1;abc\n2;(a|b)*a(a|b){15}c\n3;ab$\n4;abcd\n"));
	const vr::test::ProgramResult r = compile("rules");
	EXPECT_EQ(r.status, 1);
	const std::string at = dir.file("rules") + ":";
	EXPECT_EQ(r.err, at + "2: id 2 not placed: state explosion: more than 20000 states: (a|b)*a(a|b){15}c\n" +
				 at +
				 "3: id 3 not placed: '$' is not supported (the card sees no payload end); write \\$ for "
				 "the character at offset 2: ab$\n" +
				 at + "4: id 4 warning: never reported: an earlier regex of group 0 always matches first\n");
	EXPECT_NE(r.out.find(": 2 of 4 regexes in 1 group (increment)\n"), std::string::npos) << r.out;
	const vr::regexc::DfaFile f = read_dfa("rules.dfa");
	// Regexes left out keep their line in the file, with group -1, so the indexes here follow the
	// list.
	ASSERT_EQ(f.regexes.size(), 4u);
	EXPECT_EQ(f.regexes[1].group_id, -1);
	EXPECT_EQ(f.regexes[2].group_id, -1);
	EXPECT_EQ(f.regexes[3].group_id, 0);
}

TEST_F(RegexCommand, NoFileIsLeftWhenNothingCanBeWritten)
{
	struct Case {
		const char *what;
		const char *list;  // nullptr: no list file; "": a directory there
		std::vector<std::string> mode;
		std::string err;  // after "<list path>"
	};
	std::string chains;
	for (char c = 'A'; c < 'A' + 19; c++)
		chains += std::to_string(c) + ";^" + std::string(1, c) + "a{999}\n";
	for (const Case &c : {
		     Case {"bad lines", "1;abc\nabc\n2;\n", {}, ":2: expected <id>;<regex>\n<list>:3: empty regex\n"},
		     Case {"no regex", "# only a comment\n\n", {}, ": no regex in the list\n"},
		     Case {"nothing placed", "1;a*\n", {},
			   ":1: id 1 not placed: matches the empty string, so every payload: a*\n<list>: increment: no regex "
			   "could be placed\n"},
		     Case {"original too big", chains.c_str(), {"original"},
			   ": original: one DFA of all regexes no longer fits the card from id 83 (line 19) on; use "
			   "increment or balance\n"},
		     Case {"no list", nullptr, {}, ""},
		     Case {"a directory", "", {}, ""},
	     }) {
		// an earlier compile's file is removed, so a load cannot take it
		ASSERT_TRUE(dir.write("rules.dfa", "old"));
		::unlink(dir.file("rules").c_str());
		::rmdir(dir.file("rules").c_str());
		// Tells the directory case (an empty string) from the missing list (nullptr); both expect
		// the "cannot read" message built below instead of c.err.
		const bool is_dir = c.list && *c.list == 0;
		if (is_dir) {
			ASSERT_EQ(::mkdir(dir.file("rules").c_str(), 0700), 0);
		} else if (c.list) {
			ASSERT_TRUE(dir.write("rules", c.list));
		}
		const vr::test::ProgramResult r = compile("rules", c.mode);
		EXPECT_EQ(r.status, 2) << c.what;
		std::string want = c.list && !is_dir ? dir.file("rules") + c.err
			: "regex: cannot read " + dir.file("rules") + ": " +
				  (is_dir ? "Is a directory" : "No such file or directory") + "\n";
		// Messages after the first repeat the list path, which is known only at run time, so each
		// "<list>" in the wanted text is filled in here.
		for (size_t at; (at = want.find("<list>")) != std::string::npos;)
			want.replace(at, 6, dir.file("rules"));
		EXPECT_EQ(r.err, want) << c.what;
		EXPECT_FALSE(exists("rules.dfa")) << c.what;
	}
}

TEST_F(RegexCommand, ReplacesALinkAtTheFileNameInsteadOfWritingThroughIt)
{
	ASSERT_TRUE(dir.write("elsewhere", "keep"));
	// If the program opened rules.dfa for writing in place, the output would go through this link
	// and overwrite "elsewhere".
	ASSERT_EQ(::symlink(dir.file("elsewhere").c_str(), dir.file("rules.dfa").c_str()), 0);
	ASSERT_TRUE(dir.write("rules", "1;abc\n"));
	EXPECT_EQ(compile("rules").status, 0);
	std::string kept;
	ASSERT_TRUE(dir.read("elsewhere", kept));
	EXPECT_EQ(kept, "keep");
	struct stat st;
	// lstat looks at the name itself; stat would report a regular file even if the link were still
	// there.
	ASSERT_EQ(::lstat(dir.file("rules.dfa").c_str(), &st), 0);
	EXPECT_TRUE(S_ISREG(st.st_mode));
	EXPECT_EQ(read_dfa("rules.dfa").regex_size, 1);
}

}  // namespace
