// The regex syntax: what each accepted form matches (and PCRE2 with the
// oracle's flags agrees), what is refused and with which message, and the
// form a regex takes in a DFA file.
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pcre_oracle.h"
#include "regex_compile.h"
#include "regex_samples.h"
#include "regex_syntax.h"

namespace {

using namespace vr::regexc;
using vr::test::PcreRegex;
using vr::test::printable;

// One regex with payloads that must match and payloads that must not. A match may lie anywhere in
// the payload unless the regex starts with '^'.
struct Accepted {
	std::string regex;
	std::vector<std::string> match, no_match;
};

// GoogleTest finds this overload through the argument's type and uses it to show the parameter;
// printable keeps raw bytes in a regex readable.
void PrintTo(const Accepted &a, std::ostream *os) { *os << printable(a.regex); }

class RegexAccepted : public ::testing::TestWithParam<Accepted> {};

// Runs the same payloads through the compiled DFA and through PCRE2, so a wrong expectation in the
// table shows up as well as a wrong DFA.
TEST_P(RegexAccepted, MatchesWhatItSaysAndPcre2Agrees)
{
	const Accepted &a = GetParam();
	Dfa d;
	// The result is set only on refusal and then holds the reason. 7 is the id that the DFA must
	// report on a match.
	auto why = compile_regex(a.regex, 7, kMaxRegexStates, CardLimits {}, d);
	ASSERT_FALSE(why) << *why;
	PcreRegex pcre(a.regex);
	ASSERT_TRUE(pcre.ok()) << pcre.error();
	// Pointer and size are passed on, so a zero byte in a payload does not end it.
	auto found = [&](const std::string &p) {
		return walk(d, reinterpret_cast<const unsigned char *>(p.data()), p.size()).tag == 7;
	};
	for (const std::string &p : a.match) {
		EXPECT_TRUE(found(p)) << printable(p);
		EXPECT_TRUE(pcre.matches(p)) << "PCRE2, " << printable(p);
	}
	for (const std::string &p : a.no_match) {
		EXPECT_FALSE(found(p)) << printable(p);
		EXPECT_FALSE(pcre.matches(p)) << "PCRE2, " << printable(p);
	}
}

using namespace std::string_literals;

// Rules worth knowing here: '.' takes a newline and a zero byte too; matching is by bytes, so
// UTF-8 letters are just byte sequences; (?i) folds ASCII letters only, and \xe9 does not match
// \xc9. Payloads with zero bytes need the s suffix, or the string would end at the first one.
// "a\xff" and "c" are separate literals because the compiler would read the 'c' as one more hex
// digit.
INSTANTIATE_TEST_SUITE_P(
	Forms, RegexAccepted,
	::testing::Values(
		Accepted {"abc", {"abc", "xxabcxx"}, {"ab", "abd", "ABC"}},
		Accepted {"a.c", {"abc", "a\nc", "a\0c"s, "a\xff"
							   "c"},
			  {"ac", "a\nbc"}},
		Accepted {"\\d\\D", {"1a", "9 "}, {"12", "ab"}},
		Accepted {"\\w\\W", {"_-", "Z "}, {"a_", "\xe9 "}},
		Accepted {"x\\sy", {"x y", "x\ty", "x\ny", "x\vy", "x\fy", "x\ry"}, {"x\xa0y", "x\x85y", "xy"}},
		Accepted {"x\\Sy", {"x-y", "x\xa0y"}, {"x y", "x\vy"}},
		Accepted {"\\x41\\x7e\\xFF", {"A~\xff"}, {"a~\xff"}},
		Accepted {"\\t\\n\\r\\f\\a\\e", {"\t\n\r\f\a\x1b"}, {"tnrfae"}},
		Accepted {"\\.\\*\\\\\\/\\{\\$\\^", {".*\\/{$^"}, {"a*\\/{$^"}},
		Accepted {"[a-c0-2_]{3}", {"a1_", "c2b"}, {"a3b", "d01"}},
		Accepted {"[^a-c\\d]x", {"dx", "\nx"}, {"ax", "5x", "x"}},
		Accepted {"[]a]b", {"]b", "ab"}, {"b", "cb"}},
		Accepted {"[^]a]b", {"cb"}, {"]b", "ab"}},
		Accepted {"[a-]z", {"-z", "az"}, {"bz"}},
		Accepted {"[--/]q", {"-q", ".q", "/q"}, {"0q", ",q"}},
		Accepted {"[\\]\\\\\\-\\^]!", {"]!", "\\!", "-!", "^!"}, {"a!"}},
		Accepted {"[\\s\\d]k", {" k", "7k", "\vk"}, {"ak"}},
		Accepted {"[\\x00-\\x1f]", {"\0"s, "\x1f"}, {" ", "~"}},
		Accepted {"[[]y", {"[y"}, {"y"}},
		Accepted {"[.a]x[:]y[=]z", {".x:y=z", "ax:y=z"}, {"bx:y=z", ".x:y]z"}},
		Accepted {"]}", {"]}"}, {"]"}},
		Accepted {"ab*c", {"ac", "abbbc"}, {"abd"}},
		Accepted {"ab+c", {"abc", "abbc"}, {"ac"}},
		Accepted {"ab?c", {"ac", "abc"}, {"abbc"}},
		Accepted {"a{3}", {"aaa"}, {"aa", "a a a"}},
		Accepted {"xa{2,}y", {"xaay", "xaaaaay"}, {"xay"}},
		Accepted {"xa{1,2}y", {"xay", "xaay"}, {"xaaay", "xy"}},
		Accepted {"m{0}n", {"n"}, {"m"}},
		Accepted {"x(ab){0,1}y", {"xy", "xaby"}, {"xababy"}},
		Accepted {"a*?b|c+?d|e??f|g{2,3}?h", {"b", "cd", "f", "ggh"}, {"gh"}},
		Accepted {"cat|dog", {"cat", "dog"}, {"cow"}},
		Accepted {"(red|green) (car|van)", {"red van", "green car"}, {"red bus", "blue car"}},
		Accepted {"(?:ab)+c", {"abc", "ababc"}, {"ac", "abac"}},
		Accepted {"x(y|)z", {"xz", "xyz"}, {"xyyz"}},
		Accepted {"((a))", {"a"}, {"b"}},
		Accepted {"(?i)select", {"SELECT", "sElEcT"}, {"selec"}},
		Accepted {"(?i)[a-c]z|\\x41!", {"Bz", "bZ", "a!", "A!"}, {"dz"}},
		Accepted {"(?i)[^a]b", {"cb", "Cb"}, {"ab", "Ab", "b"}},
		Accepted {"(?i)\\xe9", {"\xe9"}, {"\xc9"}},
		Accepted {"\xc3\xa9t\xc3\xa9", {"\xc3\xa9t\xc3\xa9"}, {"ete"}},
		Accepted {"^GET ", {"GET /", "GET "}, {" GET /", "xGET "}},
		Accepted {"(^a|b)c", {"ac", "xbc", "bc"}, {"xac"}},
		Accepted {"^a|b", {"ax", "xb"}, {"xa"}},
		Accepted {"(^x)?y", {"xy", "zy", "y"}, {"x"}},
		Accepted {"\\x00\\x00", {"\0\0"s}, {"\0a"s}}));

struct Refused {
	std::string regex;
	std::string message;  // the parser's, or compile_regex's whole reason
	// Counted in bytes from 0. Not looked at when the regex parses and is refused later.
	size_t offset;        // for the parser's
};

void PrintTo(const Refused &r, std::ostream *os) { *os << printable(r.regex); }

class RegexRefused : public ::testing::TestWithParam<Refused> {};

// A refusal can come from two places. If the parser refuses, its message and offset are checked
// one by one, and compile_regex must hand on the parser's full text. If the regex parses, the
// reason from compile_regex must equal message as a whole.
TEST_P(RegexRefused, WithItsMessage)
{
	const Refused &r = GetParam();
	Dfa d;
	auto why = compile_regex(r.regex, 0, kMaxRegexStates, CardLimits {}, d);
	// Must be an ASSERT: the lines below dereference why.
	ASSERT_TRUE(why) << r.regex << " compiled";
	ParsedRegex parsed;
	if (auto e = parse_regex(r.regex, parsed)) {
		EXPECT_EQ(e->message, r.message) << r.regex;
		EXPECT_EQ(e->offset, r.offset) << r.regex;
		EXPECT_EQ(*why, e->text());
	} else {
		EXPECT_EQ(*why, r.message) << r.regex;
	}
}

// The offset points at the part to blame, not at where parsing stopped. In "a(b(c)" it is 1, the
// outer '(' left open; in "a{2,99999999999}" it is 4, the second count, which is also too large
// for 32 bits and must not wrap into the valid range. Of 65 nested groups the last opens at offset
// 64, one deeper than allowed.
INSTANTIATE_TEST_SUITE_P(
	Syntax, RegexRefused,
	::testing::Values(Refused {"*a", "nothing to repeat", 0}, Refused {"a|+b", "nothing to repeat", 2},
			  Refused {"(?:*)", "nothing to repeat", 3}, Refused {"a**", "nothing to repeat", 2},
			  Refused {"a{2}{3}", "nothing to repeat", 4}, Refused {"a*?*", "nothing to repeat", 3},
			  Refused {"^*a", "nothing to repeat", 1},
			  Refused {"a*+", "possessive quantifiers are not supported", 2},
			  Refused {"a{1001}", "repetition count above 1000", 2},
			  Refused {"a{2,99999999999}", "repetition count above 1000", 4},
			  Refused {"a{3,2}", "{m,n} with m above n", 1},
			  Refused {"a{", "'{' must start {m}, {m,} or {m,n}; write \\{ for the character", 1},
			  Refused {"a{x}", "'{' must start {m}, {m,} or {m,n}; write \\{ for the character", 1},
			  Refused {"a{,3}", "'{' must start {m}, {m,} or {m,n}; write \\{ for the character", 1},
			  Refused {"a{2,3", "'{' must start {m}, {m,} or {m,n}; write \\{ for the character", 1},
			  Refused {"ab$", "'$' is not supported (the card sees no payload end); write \\$ for the character", 2},
			  Refused {"(ab", "missing ')'", 0}, Refused {"a(b(c)", "missing ')'", 1},
			  Refused {"ab)", "unmatched ')'", 2},
			  Refused {"a(?i)b", "(?i) is accepted only at the start of the regex", 1},
			  Refused {"(?=a)b", "unsupported group '(?'", 0}, Refused {"(?<n>a)", "unsupported group '(?'", 0},
			  Refused {"(?", "unsupported group '(?'", 0},
			  Refused {"ab\\", "'\\' at the end of the regex", 2},
			  Refused {"\\x4", "\\x needs two hex digits", 0}, Refused {"a\\xg1", "\\x needs two hex digits", 1},
			  Refused {"(a)\\1", "back references and octal escapes are not supported", 3},
			  Refused {"\\0", "back references and octal escapes are not supported", 0},
			  Refused {"\\bword", "unsupported escape \\b", 0}, Refused {"a\\z", "unsupported escape \\z", 1},
			  Refused {"\\v", "unsupported escape \\v", 0}, Refused {"[\\b]", "unsupported escape \\b in a class", 1},
			  Refused {"[abc", "missing ']'", 0}, Refused {"x[]", "missing ']'", 1},
			  Refused {"[[:alpha:]]", "POSIX classes are not supported; write \\[ for the character", 1},
			  Refused {"[a-[.x]", "POSIX classes are not supported; write \\[ for the character", 3},
			  Refused {"x[......]", "a class that starts and ends with '.' reads as a POSIX class; write \\. for the first", 1},
			  Refused {"[:alpha:]", "a class that starts and ends with ':' reads as a POSIX class; write \\: for the first", 0},
			  Refused {"[=a\\]=]", "a class that starts and ends with '=' reads as a POSIX class; write \\= for the first", 0},
			  Refused {"[\\d-z]", "a class escape cannot start a range", 1},
			  Refused {"[a-\\w]", "a class escape cannot end a range", 3},
			  Refused {"[z-a]", "range out of order", 2},
			  Refused {"[a-c-e]", "'-' right after a range must be escaped", 4},
			  Refused {std::string(65, '(') + "a" + std::string(65, ')'), "groups nested deeper than 64", 64}));

// These parse but are refused for what they mean, so their offset of 0 goes unread. The limits
// differ: 21 * 1000 copies pass 20000 automaton states before any DFA is built, while
// ^(a{1000}){19} stays below that and its 19002 DFA states are over the 18432 of a group. Five
// nested repeats of 1000 stand for 10^15 copies, so the size must be judged without expanding
// them. One branch that can be empty is enough for the empty-string refusal, as in x|(y?).
INSTANTIATE_TEST_SUITE_P(
	Meaning, RegexRefused,
	::testing::Values(
		Refused {"(a{1000}){21}", "too large: more than 20000 automaton states after repetition", 0},
		Refused {"((((a{1000}){1000}){1000}){1000}){1000}",
			 "too large: more than 20000 automaton states after repetition", 0},
		Refused {"(a|b)*a(a|b){15}c", "state explosion: more than 20000 states", 0},
		Refused {"^(a{1000}){19}", "too large: 19002 states, more than a group of the card holds", 0},
		Refused {"a*", "matches the empty string, so every payload", 0},
		Refused {"^", "matches the empty string, so every payload", 0},
		Refused {"x|(y?)", "matches the empty string, so every payload", 0},
		Refused {"a^b", "never matches", 0}, Refused {"[^\\x00-\\xff]", "never matches", 0}));

// store_form writes a semicolon as \x3b and leaves all else as it was. The escape takes exactly
// two hex digits, so in a\x3bb the last b is a plain letter again.
TEST(RegexStoreForm, EverySemicolonBecomesItsHexEscape)
{
	struct Case {
		std::string text, stored;
	};
	// Backslashes have to be read in pairs from the left. In a\;b the backslash belongs to the
	// semicolon and is replaced with it; in a\\;b the two backslashes are one escaped backslash
	// and stay, and the semicolon after them is bare. A semicolon in a class is replaced too, and
	// text that already holds \x3b does not change.
	for (const Case &c : {Case {"abc", "abc"}, Case {"a;b", "a\\x3bb"}, Case {"a\\;b", "a\\x3bb"},
			      Case {"a\\\\;b", "a\\\\\\x3bb"}, Case {"[;]", "[\\x3b]"}, Case {";", "\\x3b"},
			      Case {"a\\", "a\\"}, Case {"\\x3b", "\\x3b"}}) {
		EXPECT_EQ(store_form(c.text), c.stored) << c.text;
		// and both mean the same
		PcreRegex a(c.text), b(c.stored);
		// The case "a\" ends in a lone backslash and is no valid regex, so only its stored text
		// can be compared. For the others both forms must give the same answer on each payload.
		if (a.ok()) {
			ASSERT_TRUE(b.ok());
			for (const char *p : {"a;b", ";", "a\\;b", "ab", "a\\"})
				EXPECT_EQ(a.matches(p), b.matches(p)) << c.text << " over " << p;
		}
	}
}

}  // namespace
