/*
 * Makes random DFA files that keep the group layout's rules and works out, by walking their own
 * tables in software, what a card should answer for a payload. expected_match_word packs group and
 * state into one word and expected_id unpacks it, so both must use the same group numbering. The
 * same shapes, split, odds and generator state give the same file.
 */
#include "dfa_samples.h"

namespace vr::test {

using regexc::DfaFile;
using regexc::DfaFileGroup;
using regexc::DfaFileRegex;

DfaFile random_dfa_file(const std::vector<GroupShape> &shapes, int split, std::mt19937 &rng, unsigned accept_odds)
{
	DfaFile f;
	f.type = 1;
	f.group_num = static_cast<int>(shapes.size());
	f.group_split = split;
	f.regex_size = f.group_num;
	for (size_t k = 0; k < shapes.size(); k++) {
		const GroupShape &s = shapes[k];
		DfaFileGroup g;
		g.dfa_size = s.states;
		g.min_accept_state = s.states - s.accepting;
		const uint32_t plain = static_cast<uint32_t>(g.min_accept_state);
		const uint32_t accepting = static_cast<uint32_t>(s.accepting);
		g.next.resize(static_cast<size_t>(s.states) * 256);
		for (uint16_t &t : g.next) {
			// With every state accepting, plain is 0, and testing that first keeps rng() % plain
			// from dividing by zero. The accepting > 0 test guards the other modulus.
			if (plain == 0 || (accepting > 0 && rng() % accept_odds == 0))
				t = static_cast<uint16_t>(plain + rng() % accepting);
			else
				t = static_cast<uint16_t>(rng() % plain);
		}
		for (int i = 0; i < s.accepting; i++)
			g.accept.push_back(static_cast<uint16_t>(1 + rng() % 65535));
		f.groups.push_back(std::move(g));
		std::string text = std::to_string(k);
		text.insert(0, "group");
		f.regexes.push_back(DfaFileRegex {static_cast<int>(k) + 1, static_cast<int>(k), 0, text});
	}
	return f;
}

uint32_t expected_match_word(const DfaFile &f, std::string_view payload)
{
	uint32_t word = 0;
	size_t best_end = 0;
	for (size_t k = 0; k < f.groups.size(); k++) {
		const regexc::GroupWalk w = regexc::walk_group(f.groups[k], payload);
		// Groups come in rising order, so skipping an equal end leaves a tie with the lower group.
		if (w.state < 0 || (word != 0 && w.end >= best_end))
			continue;
		// With group_split 2, group 3 becomes 33, so state 5 gives 0xA1000005.
		const uint32_t group = f.is_qdr(k) ? static_cast<uint32_t>(k) : 32 + static_cast<uint32_t>(k) -
										     static_cast<uint32_t>(f.group_split);
		word = 0x80000000u | group << 24 | static_cast<uint32_t>(w.state);
		best_end = w.end;
	}
	return word;
}

int expected_id(const DfaFile &f, uint32_t word)
{
	if ((word & 0x80000000u) == 0)
		return 0;
	uint32_t g = word >> 24 & 0x7f;
	if (g >= 32)
		g = static_cast<uint32_t>(f.group_split) + g - 32;
	return g < f.groups.size() ? regexc::accept_id(f.groups[g], static_cast<int>(word & 0xffffff)) : 0;
}

}  // namespace vr::test
