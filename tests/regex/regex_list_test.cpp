// The regex list file: the lines it takes, and each line it refuses with
// its line number and message.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "regex_list.h"

namespace {

using namespace vr::regexc;
using namespace std::string_literals;

TEST(RegexList, TakesIdsAndRegexesSkippingBlankAndCommentLines)
{
	const std::string content =
		"# a comment\n"
		"\n"
		"   \t\n"
		"1;abc\n"
		"  # an indented comment\n"
		"  22;GET / \r\n"          // leading blanks; CRLF; the trailing blank is the regex's
		"65535;a;b\\;c\n"          // semicolons after the first belong to the regex
		"7;#not a comment"        // no final line feed
		;
	std::vector<ListProblem> problems;
	const std::vector<ListEntry> e = read_regex_list(content, problems);
	EXPECT_TRUE(problems.empty());
	ASSERT_EQ(e.size(), 4u);
	EXPECT_EQ(e[0].line, 4);
	EXPECT_EQ(e[0].id, 1);
	EXPECT_EQ(e[0].text, "abc");
	EXPECT_EQ(e[0].stored, "abc");
	EXPECT_EQ(e[1].line, 6);
	EXPECT_EQ(e[1].id, 22);
	EXPECT_EQ(e[1].text, "GET / ");
	EXPECT_EQ(e[2].id, 65535);
	EXPECT_EQ(e[2].text, "a;b\\;c");
	// Both ";" and "\;" are stored as \x3b, because a DFA file's reader keeps just the text after
	// a line's last ';'. The text field keeps the regex as typed.
	EXPECT_EQ(e[2].stored, "a\\x3bb\\x3bc");
	EXPECT_EQ(e[3].line, 8);
	EXPECT_EQ(e[3].text, "#not a comment");
}

TEST(RegexList, ReadsBackWhatTheDumpWrites)
{
	// the dump's "%d;%s\n" lines of a loaded list (texts as stored)
	std::vector<ListProblem> problems;
	// A stored text holds no bare ';', so reading it again leaves it unchanged and escapes nothing
	// twice.
	const std::vector<ListEntry> e = read_regex_list("3;abc\n5;a\\x3bb\n", problems);
	EXPECT_TRUE(problems.empty());
	ASSERT_EQ(e.size(), 2u);
	EXPECT_EQ(e[1].id, 5);
	EXPECT_EQ(e[1].stored, "a\\x3bb");
}

TEST(RegexList, RefusesBadLinesNamingEach)
{
	struct Case {
		std::string line;
		std::string message;
	};
	const std::string long_regex(981, 'a');
	// Short enough as typed, so its refusal shows that the limit applies to the stored form.
	const std::string long_by_semicolons = std::string(976, 'a') + ";;";  // 978 bytes, 984 stored
	for (const Case &c : {
		     // The 20-digit id does not fit in 64 bits, yet the message must quote it digit for
		     // digit. The NUL case needs the s suffix, as a plain literal would end at the NUL and
		     // pass as "4;a".
		     Case {"abc", "expected <id>;<regex>"},
		     Case {"12", "expected <id>;<regex>"},
		     Case {";abc", "expected <id>;<regex>"},
		     Case {"-1;abc", "expected <id>;<regex>"},
		     Case {"1 ;abc", "expected <id>;<regex>"},
		     Case {"x1;abc", "expected <id>;<regex>"},
		     Case {"0;abc", "id 0 outside 1..65535"},
		     Case {"65536;abc", "id 65536 outside 1..65535"},
		     Case {"99999999999999999999;abc", "id 99999999999999999999 outside 1..65535"},
		     Case {"4;", "empty regex"},
		     Case {"4;" + long_regex, "regex longer than 980 bytes (each ';' counts 4)"},
		     Case {"4;" + long_by_semicolons, "regex longer than 980 bytes (each ';' counts 4)"},
		     Case {"4;a\0b"s, "NUL byte in the line"},
		     Case {"4;a\rb", "carriage return inside the line"},
	     }) {
		std::vector<ListProblem> problems;
		const std::vector<ListEntry> e = read_regex_list("1;ok\n" + c.line + "\n2;ok\n", problems);
		ASSERT_EQ(problems.size(), 1u) << c.line;
		EXPECT_EQ(problems[0].line, 2) << c.line;
		EXPECT_EQ(problems[0].message, c.message) << c.line;
		EXPECT_EQ(e.size(), 2u) << c.line;
	}
	// at the limit
	std::vector<ListProblem> problems;
	// 980 bytes is the longest regex taken; the case above with 981 is refused.
	EXPECT_EQ(read_regex_list("4;" + std::string(980, 'a') + "\n", problems).size(), 1u);
	EXPECT_TRUE(problems.empty());
}

TEST(RegexList, RefusesAnIdUsedTwice)
{
	std::vector<ListProblem> problems;
	const std::vector<ListEntry> e = read_regex_list("5;a\n6;b\n# c\n5;c\n5;d\n", problems);
	ASSERT_EQ(problems.size(), 2u);
	EXPECT_EQ(problems[0].line, 4);
	EXPECT_EQ(problems[0].message, "id 5 already used on line 1");
	EXPECT_EQ(problems[1].line, 5);
	EXPECT_EQ(e.size(), 2u);
}

}  // namespace
