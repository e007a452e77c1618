// Packing into the card's groups: the layouts that fit, a list that
// overflows a group, regexes left out with their reasons, the three modes.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compile_command.h"
#include "dfa_file.h"

namespace {

using namespace vr::regexc;

// Tabulates how group sizes turn into a layout: at most two groups share the 18432 states of QDR,
// at most two share the 256 of block RAM, and as few as possible go to QDR.
TEST(GroupLayout, FewestQdrGroupsThatFit)
{
	struct Case {
		std::vector<size_t> states;
		bool fits;
		// Group indices in their order on the card; the first split of them are the QDR groups.
		// Sizes 5000, 100, 50, 9000 give {0, 3, 1, 2} with split 2: 5000 + 9000 in QDR, 100 + 50
		// in block RAM. With 250 in place of 50 the small pair would take 350, and a third QDR
		// group is not allowed, so nothing fits.
		std::vector<size_t> order;
		int split;
	};
	const CardLimits card;
	for (const Case &c : {
		     Case {{100}, true, {0}, 0},
		     Case {{256}, true, {0}, 0},
		     Case {{257}, true, {0}, 1},
		     Case {{18432}, true, {0}, 1},
		     Case {{18433}, false, {}, 0},
		     Case {{100, 156}, true, {0, 1}, 0},  // one block-RAM pair
		     Case {{100, 200}, true, {0, 1}, 1},  // the pair would take 300
		     Case {{200, 100}, true, {0, 1}, 1},
		     Case {{18000, 300}, true, {0, 1}, 2},
		     Case {{18000, 500}, false, {}, 0},
		     Case {{10, 10, 10}, true, {0, 1, 2}, 1},  // at most two block-RAM groups
		     Case {{5000, 100, 50, 9000}, true, {0, 3, 1, 2}, 2},
		     Case {{5000, 100, 250, 9000}, false, {}, 0},
		     Case {{1, 1, 1, 1, 1}, false, {}, 0},
	     }) {
		std::string what;
		for (size_t s : c.states)
			what += std::to_string(s) + " ";
		const std::optional<Layout> l = choose_layout(c.states, card);
		ASSERT_EQ(l.has_value(), c.fits) << what;
		if (l) {
			EXPECT_EQ(l->order, c.order) << what;
			EXPECT_EQ(l->split, c.split) << what;
		}
	}
}

// room_for gives the most states the group at the index could have while the others stay as they
// are. Its own present size does not count: a lone group of 100 may still grow to 18432.
TEST(GroupLayout, RoomOfAGroup)
{
	const CardLimits card;
	EXPECT_EQ(room_for({100}, 0, card), 18432u);
	// Sharing QDR leaves 18432 - 18000 = 432, more than the 256 of block RAM.
	EXPECT_EQ(room_for({18000, 300}, 1, card), 432u);
	EXPECT_EQ(room_for({18432, 10}, 1, card), 256u);  // only a block-RAM group still fits
	// 18000 and 300 take both QDR places; 200 leaves 256 - 200 = 56 in block RAM.
	EXPECT_EQ(room_for({18000, 300, 200, 56}, 3, card), 56u);
	EXPECT_EQ(room_for({18432, 200, 56, 10}, 3, card), 0u);
}

// Both numbers of an entry are its position counted from 1, so the regex at index i has id i + 1.
// The tests rely on this when they compare accept ids.
std::vector<ListEntry> entries_of(const std::vector<std::string> &regexes)
{
	std::vector<ListEntry> e;
	for (size_t i = 0; i < regexes.size(); i++)
		e.push_back(ListEntry {static_cast<int>(i + 1), static_cast<int>(i + 1), regexes[i], regexes[i]});
	return e;
}

// A payload-start regex of about 1000 states: "^<c>" then 999 bytes 'a'.
std::string chain_of(char c)
{
	// The chains differ in their first byte and end in different ids, so they cannot share their
	// long runs of states and each adds about 1000 to a group.
	std::string s = "^";
	s += c;
	return s.append("a{999}");
}

TEST(RegexPack, AListThatOverflowsAGroupGoesOnInAnother)
{
	// Each "k<i>=[^\n]*v<i>!" about doubles the group it joins: ten fill
	// the QDR group, the eleventh would take it past 18432 states.
	std::vector<std::string> regexes;
	for (int i = 1; i <= 14; i++) {
		const std::string n = std::to_string(i);
		std::string r = "k";
		r += n;
		r += "=[^\\n]*v";
		r += n;
		regexes.push_back(r + "!");
	}
	const ListOutcome o = compile_entries(entries_of(regexes), CompileOptions {});
	ASSERT_TRUE(o.file) << o.failure;
	const DfaFile &f = *o.file;
	ASSERT_EQ(f.group_num, 2);
	EXPECT_EQ(f.group_split, 1);
	// A regex that doubles the group was turned away, so the group must already be more than half
	// full.
	EXPECT_GT(f.groups[0].dfa_size, 18432 / 2);
	EXPECT_LE(f.groups[0].dfa_size, 18432);
	EXPECT_LE(f.groups[1].dfa_size, 256);
	// Ids 1 to 10 go to group 0 and 11 to 14 to group 1: the order of the list decides.
	for (size_t i = 0; i < regexes.size(); i++)
		EXPECT_EQ(o.group[i], i < 10 ? 0 : 1) << regexes[i];
	EXPECT_FALSE(check_dfa_limits(f));
	// each group reports its own regexes
	EXPECT_EQ(accept_id(f.groups[0], walk_group(f.groups[0], "k3=abc v3!").state), 3);
	// The id is the one from the list, 12, not the regex's place within its group.
	EXPECT_EQ(accept_id(f.groups[1], walk_group(f.groups[1], "k12=v12!").state), 12);
	EXPECT_EQ(walk_group(f.groups[0], "k12=v12!").state, -1);
	EXPECT_EQ(walk_group(f.groups[0], "k3=\nv3!").state, -1);
}

TEST(RegexPack, ARegexThatFitsNowhereIsLeftOut)
{
	// 18 chains fill a QDR group to 18000-odd states; a 19th fits neither
	// there nor (as a QDR group of its own) beside it.
	std::vector<std::string> regexes;
	// 'A' to 'S', ids 1 to 19.
	for (char c = 'A'; c < 'A' + 19; c++)
		regexes.push_back(chain_of(c));
	const ListOutcome o = compile_entries(entries_of(regexes), CompileOptions {});
	ASSERT_TRUE(o.file) << o.failure;
	const DfaFile &f = *o.file;
	ASSERT_EQ(f.group_num, 1);
	EXPECT_GT(f.groups[0].dfa_size, 18000);
	for (size_t i = 0; i < 18; i++)
		EXPECT_EQ(o.group[i], 0) << regexes[i];
	EXPECT_EQ(o.group[18], -1);
	EXPECT_EQ(o.reason[18], "no room: the card's groups are full");
	// The regex left out still has its entry in the file, marked by group -1.
	EXPECT_EQ(f.regexes[18].group_id, -1);
	// 'C' is the third letter, hence id 3; the payload is 'C' and 999 times 'a'.
	std::string c_chain(1000, 'a');
	c_chain[0] = 'C';
	EXPECT_EQ(accept_id(f.groups[0], walk_group(f.groups[0], c_chain).state), 3);
	EXPECT_EQ(walk_group(f.groups[0], c_chain.substr(0, 999)).state, -1);
}

TEST(RegexPack, RegexesLeftOutAreListedWithTheirReasons)
{
	// The second regex must remember which of the last 16 bytes were 'a', which takes 2^16 = 65536
	// sets of positions and passes the 20000 limit. Its neighbours show that one refusal does not
	// stop the rest of the list.
	const ListOutcome o = compile_entries(entries_of({"abc", "(a|b)*a(a|b){15}c", "x{", "^", "def"}), CompileOptions {});
	ASSERT_TRUE(o.file);
	EXPECT_EQ(o.reason[0], "");
	EXPECT_EQ(o.reason[1], "state explosion: more than 20000 states");
	EXPECT_EQ(o.reason[2], "'{' must start {m}, {m,} or {m,n}; write \\{ for the character at offset 1");
	EXPECT_EQ(o.reason[3], "matches the empty string, so every payload");
	EXPECT_EQ(o.reason[4], "");
	ASSERT_EQ(o.file->regexes.size(), 5u);
	for (size_t i : {1, 2, 3})
		EXPECT_EQ(o.file->regexes[i].group_id, -1);
	EXPECT_EQ(o.file->regexes[4].group_id, 0);
}

TEST(RegexPack, AFileListsAtMost200Regexes)
{
	std::vector<std::string> regexes;
	// The '!' keeps one literal from being the start of another, as lit1 would be of lit10.
	for (int i = 0; i < 203; i++)
		regexes.push_back("lit" + std::to_string(i) + "!");
	const ListOutcome o = compile_entries(entries_of(regexes), CompileOptions {});
	ASSERT_TRUE(o.file);
	EXPECT_EQ(o.file->regex_size, 200);
	EXPECT_EQ(o.file->regexes.back().id, 200);
	// Indices 200 to 202 are ids 201 to 203, the first past the limit.
	for (size_t i = 200; i < 203; i++)
		EXPECT_EQ(o.reason[i], "a DFA file lists at most 200 regexes");
	EXPECT_EQ(o.group[199], 0);
}

TEST(RegexPack, ARegexThatAlwaysLosesIsWarnedOf)
{
	// "ab" ends before "abc" ever can
	const ListOutcome o = compile_entries(entries_of({"ab", "abc", "xy"}), CompileOptions {});
	ASSERT_TRUE(o.file);
	// Losing is only warned of; the regex is still placed.
	EXPECT_EQ(o.group[1], 0);
	EXPECT_EQ(o.warning[1], "never reported: an earlier regex of group 0 always matches first");
	EXPECT_EQ(o.warning[0], "");
	EXPECT_EQ(o.warning[2], "");
}

TEST(RegexPack, OriginalMakesOneGroupOrNothing)
{
	CompileOptions original;
	original.mode = Mode::kOriginal;
	const ListOutcome fits = compile_entries(entries_of({"abc", "def", "g[0-9]+h"}), original);
	ASSERT_TRUE(fits.file);
	EXPECT_EQ(fits.file->group_num, 1);

	std::vector<std::string> regexes;
	for (char c = 'A'; c < 'A' + 19; c++)
		regexes.push_back(chain_of(c));
	// The default mode leaves the 19th chain out and keeps the other 18; this mode gives up the
	// whole file and names the first id that did not fit.
	const ListOutcome too_big = compile_entries(entries_of(regexes), original);
	EXPECT_FALSE(too_big.file);
	EXPECT_EQ(too_big.failure, "one DFA of all regexes no longer fits the card from id 19 (line 19) on; use "
				   "increment or balance");
}

TEST(RegexPack, BalanceKeepsRegexesThatGrowTogetherApart)
{
	// Each "<k>[^\n]*<v>" doubles the states of a group it joins; the
	// literals add a few each.
	CompileOptions balance;
	balance.mode = Mode::kBalance;
	const std::vector<std::string> regexes = {"user=[^\\n]*root", "cmd=[^\\n]*shell", "GET /", "POST /",
						  "HEAD /"};
	const ListOutcome o = compile_entries(entries_of(regexes), balance);
	ASSERT_TRUE(o.file);
	EXPECT_EQ(o.file->group_num, 2);
	// Together the first two would multiply each other's states, so they must be in different
	// groups.
	EXPECT_NE(o.group[0], o.group[1]);
	for (int g : o.group)
		EXPECT_GE(g, 0);
	// two groups even when nothing grows together
	const ListOutcome apart = compile_entries(entries_of({"abc", "xyz"}), balance);
	ASSERT_TRUE(apart.file);
	EXPECT_EQ(apart.file->group_num, 2);
	// increment puts everything in its first group
	const ListOutcome inc = compile_entries(entries_of(regexes), CompileOptions {});
	ASSERT_TRUE(inc.file);
	EXPECT_EQ(inc.file->group_num, 1);
}

TEST(RegexPack, SmallGroupsGoToBlockRamLargeOnesToQdr)
{
	const ListOutcome small = compile_entries(entries_of({"abc"}), CompileOptions {});
	ASSERT_TRUE(small.file);
	EXPECT_EQ(small.file->group_split, 0);
	// 'x' is not a hex digit, so a new 'x' just restarts the count. The DFA stays a single run of
	// a little over 300 states, too many for block RAM and far from exploding.
	const ListOutcome large = compile_entries(entries_of({"x[0-9a-f]{300}y"}), CompileOptions {});
	ASSERT_TRUE(large.file);
	EXPECT_EQ(large.file->group_split, 1);
	EXPECT_GT(large.file->groups[0].dfa_size, 256);
}

// The first regex does not parse and the second matches the empty string. With no regex left there
// is no file, and failure says so in place of a file with no groups.
TEST(RegexPack, NothingPlacedIsNoFile)
{
	const ListOutcome o = compile_entries(entries_of({"(", "a*"}), CompileOptions {});
	EXPECT_FALSE(o.file);
	EXPECT_EQ(o.failure, "no regex could be placed");
}

}  // namespace
