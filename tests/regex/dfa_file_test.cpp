// The DFA file: the bytes the writer produces, the reader's rules (the
// loader's), what it refuses, the card limits, and the walk of a group.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dfa_file.h"
#include "regex_hdr.h"

namespace {

using namespace vr::regexc;

// A group of n states in which every byte leads from s to s + 1, the last
// `accepting` states accepting (reporting ids 100, 101, ...).
DfaFileGroup chain(int n, int accepting)
{
	DfaFileGroup g;
	g.dfa_size = n;
	g.min_accept_state = n - accepting;
	for (int s = 0; s < n; s++)
		for (int b = 0; b < 256; b++)
			g.next.push_back(static_cast<uint16_t>(s + 1 < n ? s + 1 : s));
	for (int i = 0; i < accepting; i++)
		g.accept.push_back(static_cast<uint16_t>(100 + i));
	return g;
}

DfaFile two_groups()
{
	DfaFile f;
	f.type = 1;
	f.regex_size = 2;
	f.group_num = 2;
	f.group_split = 1;
	f.regexes = {DfaFileRegex {3, 0, 1, "abc"}, DfaFileRegex {9, -1, 0, "x\\x3by"}};
	f.groups = {chain(3, 1), chain(2, 1)};
	// group 1 (block RAM): byte 'q' from state 0 leads to 1
	f.groups[1].next[0 * 256 + 'q'] = 1;
	f.groups[1].next[0 * 256 + 'z'] = 0;
	return f;
}

uint32_t le32(const std::string &s, size_t at)
{
	uint32_t v;
	std::memcpy(&v, s.data() + at, 4);
	return v;
}

TEST(DfaFile, WritesTheTextPartThenEachGroupWithItsEntryWidth)
{
	const std::string b = dfa_file_bytes(two_groups());
	const std::string text = "1 2 2 1\n3 0 1;abc\n9 -1 0;x\\x3by\n";
	ASSERT_EQ(b.substr(0, text.size()), text);
	size_t at = text.size();
	EXPECT_EQ(le32(b, at), 3u);      // dfa_size of group 0
	EXPECT_EQ(le32(b, at + 4), 2u);  // min_accept_state
	at += 8;
	// QDR group: 2-byte little-endian transitions, state 0 byte 0 -> 1
	EXPECT_EQ(static_cast<unsigned char>(b[at]), 1);
	EXPECT_EQ(static_cast<unsigned char>(b[at + 1]), 0);
	at += 3 * 256 * 2;
	EXPECT_EQ(static_cast<unsigned char>(b[at]), 100);  // the accept table: one id
	at += 2;
	EXPECT_EQ(le32(b, at), 2u);
	EXPECT_EQ(le32(b, at + 4), 1u);
	at += 8;
	// block-RAM group: 1-byte transitions
	EXPECT_EQ(static_cast<unsigned char>(b[at + 'q']), 1);
	EXPECT_EQ(static_cast<unsigned char>(b[at + 'z']), 0);
	at += 2 * 256 + 2;
	EXPECT_EQ(b.size(), at);
}

TEST(DfaFile, ReadsBackWhatItWrites)
{
	const DfaFile f = two_groups();
	DfaFile r;
	ASSERT_FALSE(parse_dfa_file(dfa_file_bytes(f), r));
	EXPECT_EQ(r.type, 1);
	EXPECT_EQ(r.regex_size, 2);
	EXPECT_EQ(r.group_num, 2);
	EXPECT_EQ(r.group_split, 1);
	ASSERT_EQ(r.regexes.size(), 2u);
	EXPECT_EQ(r.regexes[1].id, 9);
	EXPECT_EQ(r.regexes[1].group_id, -1);
	EXPECT_EQ(r.regexes[1].text, "x\\x3by");
	EXPECT_EQ(r.regexes[0].is_end_flag, 1);
	ASSERT_EQ(r.groups.size(), 2u);
	for (size_t k = 0; k < 2; k++) {
		EXPECT_EQ(r.groups[k].next, f.groups[k].next);
		EXPECT_EQ(r.groups[k].accept, f.groups[k].accept);
		EXPECT_EQ(r.groups[k].min_accept_state, f.groups[k].min_accept_state);
	}
	EXPECT_FALSE(check_dfa_limits(r));
}

// The binary part of two_groups(), after its text part.
std::string binary_part()
{
	const std::string b = dfa_file_bytes(two_groups());
	return b.substr(std::string("1 2 2 1\n3 0 1;abc\n9 -1 0;x\\x3by\n").size());
}

TEST(DfaFile, ReadsTextLinesAsTheLoaderDoes)
{
	struct Case {
		const char *text;  // header and regex lines, up to the binary part
		int id0, group0, flag0;
		const char *text0, *text1;
	};
	for (const Case &c : {
		     // empty lines before the header and between lines; CR ends a line too
		     Case {"\n\r\n1 2 2 1\n\n3 0 1;abc\r9 -1 0;x\n", 3, 0, 1, "abc", "x"},
		     // only the text after the last ';' survives
		     Case {"1 2 2 1\n3 0 1;a;b\n9 -1 0;c;d;e\n", 0, 0, 0, "b", "e"},
		     // no ';': the numbers stay 0
		     Case {"1 2 2 1\nabc\n9 -1 0;x\n", 0, 0, 0, "abc", "x"},
		     // a header with more after its four numbers
		     Case {"1 2 2 1 junk\n3 0 1;abc\n9 -1 0;x\n", 3, 0, 1, "abc", "x"},
	     }) {
		DfaFile r;
		auto e = parse_dfa_file(c.text + binary_part(), r);
		ASSERT_FALSE(e) << c.text << ": " << *e;
		ASSERT_EQ(r.regexes.size(), 2u);
		EXPECT_EQ(r.regexes[0].id, c.id0) << c.text;
		EXPECT_EQ(r.regexes[0].group_id, c.group0) << c.text;
		EXPECT_EQ(r.regexes[0].is_end_flag, c.flag0) << c.text;
		EXPECT_EQ(r.regexes[0].text, c.text0) << c.text;
		EXPECT_EQ(r.regexes[1].text, c.text1) << c.text;
		EXPECT_EQ(r.groups[0].dfa_size, 3) << c.text;
	}
	// A last regex line ending in CR LF puts the LF into the binary part,
	// whose first group then reads one byte late.
	DfaFile r;
	EXPECT_TRUE(parse_dfa_file("1 2 2 1\n3 0 1;abc\n9 -1 0;x\r\n" + binary_part(), r));
}

TEST(DfaFile, RefusesWhatTheLoaderCannotRead)
{
	struct Case {
		std::string bytes;
		std::string error;
	};
	const std::string lines = "3 0 1;abc\n9 -1 0;x\\x3by\n";
	const std::string bin = binary_part();
	std::string big = "1 1 1 1\n1 0 0;a\n";
	const int32_t too_many[2] = {VR_REGEX_MAX_QDR_STATES + 1, 0};
	big.append(reinterpret_cast<const char *>(too_many), 8);
	std::string bad_min = "1 1 1 1\n1 0 0;a\n";
	const int32_t above[2] = {2, 3};
	bad_min.append(reinterpret_cast<const char *>(above), 8);
	for (const Case &c : {
		     Case {"", "no header line \"<type> <regex_size> <group_num> <group_split>\""},
		     Case {"1 2 2\n" + lines + bin, "no header line \"<type> <regex_size> <group_num> <group_split>\""},
		     Case {"1 0 2 1\n" + lines + bin, "regex_size 0 outside 1..200"},
		     Case {"1 201 2 1\n" + lines + bin, "regex_size 201 outside 1..200"},
		     Case {"1 2 0 0\n" + lines + bin, "group_num 0 below 1"},
		     Case {"1 2 2 3\n" + lines + bin, "group_split 3 outside 0..2"},
		     Case {"1 2 2 -1\n" + lines + bin, "group_split -1 outside 0..2"},
		     Case {"1 3 2 1\n" + lines, "file ends inside the regex lines"},
		     Case {"1 2 2 1\n3 0 1;" + std::string(994, 'a') + "\n9 -1 0;x\n" + bin,
			   "line longer than 999 characters"},
		     Case {"1 2 2 1\n" + lines + bin.substr(0, bin.size() - 1), "file ends inside group 1"},
		     Case {"1 2 2 1\n" + lines + bin.substr(0, 5), "file ends inside group 0"},
		     Case {big, "group 0: dfa_size 18433 outside 1..18432"},
		     Case {bad_min, "group 0: min_accept_state 3 outside 0..2"},
	     }) {
		DfaFile r;
		auto e = parse_dfa_file(c.bytes, r);
		ASSERT_TRUE(e) << c.error;
		EXPECT_EQ(*e, c.error);
	}
	// a 999-character line is read
	DfaFile r;
	EXPECT_FALSE(parse_dfa_file("1 2 2 1\n3 0 1;" + std::string(993, 'a') + "\n9 -1 0;x\n" + bin, r));
}

TEST(DfaFile, LowersAGroupCountAboveFourToFour)
{
	DfaFile f;
	f.type = 1;
	f.regex_size = 1;
	f.group_num = 4;
	f.group_split = 4;
	f.regexes = {DfaFileRegex {1, 0, 0, "a"}};
	f.groups = {chain(2, 1), chain(2, 1), chain(2, 1), chain(2, 1)};
	std::string b = dfa_file_bytes(f);
	b.replace(0, 7, "1 1 6 4");
	DfaFile r;
	ASSERT_FALSE(parse_dfa_file(b, r));
	EXPECT_EQ(r.group_num, 4);
	EXPECT_EQ(r.groups.size(), 4u);
}

TEST(DfaFile, LimitsOfTheCard)
{
	struct Case {
		const char *what;
		std::vector<int> sizes;  // states of each group, one accepting state each
		int split;
		const char *error;       // nullptr: within the limits
	};
	for (const Case &c : {
		     Case {"QDR at its limit", {18000, 432}, 2, nullptr},
		     Case {"QDR one state over", {18000, 433}, 2, "QDR groups of 18433 states, more than 18432"},
		     Case {"block-RAM pair at its limit", {200, 56}, 0, nullptr},
		     Case {"block-RAM pair one state over", {200, 57}, 0, "block-RAM pair 0 of 257 states, more than 256"},
		     Case {"second block-RAM pair", {100, 156, 200, 57}, 0, "block-RAM pair 1 of 257 states, more than 256"},
		     Case {"pairs counted from group_split", {257, 200, 56}, 1, nullptr},
	     }) {
		DfaFile f;
		f.type = 1;
		f.regex_size = 1;
		f.group_num = static_cast<int>(c.sizes.size());
		f.group_split = c.split;
		f.regexes = {DfaFileRegex {1, 0, 0, "a"}};
		for (int n : c.sizes)
			f.groups.push_back(chain(n, 1));
		auto e = check_dfa_limits(f);
		if (c.error) {
			ASSERT_TRUE(e) << c.what;
			EXPECT_EQ(*e, c.error) << c.what;
		} else {
			EXPECT_FALSE(e) << c.what << ": " << *e;
		}
	}

	DfaFile f = two_groups();
	f.groups[0].next[5] = 3;
	EXPECT_EQ(check_dfa_limits(f).value_or(""), "group 0: transition to state 3 outside its 3 states");
	f = two_groups();
	f.regexes[1].group_id = 2;
	EXPECT_EQ(check_dfa_limits(f).value_or(""), "regex 9 in group 2, which the file does not have");
}

TEST(DfaFile, AWalkStopsAtTheFirstAcceptingState)
{
	DfaFile f = two_groups();
	const DfaFileGroup &g1 = f.groups[1];
	EXPECT_EQ(walk_group(g1, "zzq").state, 1);
	EXPECT_EQ(walk_group(g1, "zzqzz").end, 3u);
	EXPECT_EQ(accept_id(g1, 1), 100);
	EXPECT_EQ(walk_group(g1, "zzz").state, -1);
	EXPECT_EQ(walk_group(g1, "").state, -1);
	EXPECT_EQ(accept_id(g1, 0), 0);
	EXPECT_EQ(accept_id(g1, 2), 0);
	const DfaFileGroup &g0 = f.groups[0];
	EXPECT_EQ(walk_group(g0, "ab").end, 2u);
	EXPECT_EQ(walk_group(g0, "a").state, -1);
}

}  // namespace
