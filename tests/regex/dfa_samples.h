// DFA files for the tests of the loader and the card's regex engine:
// groups of random transitions in any layout the card takes, and the
// match word the card should give for a payload, read from the file's own
// tables (the groups walked one by one, as the file holds them).
#ifndef VR_TEST_DFA_SAMPLES_H
#define VR_TEST_DFA_SAMPLES_H

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "dfa_file.h"

namespace vr::test {

struct GroupShape {
	int states;
	int accepting;  // the last `accepting` states accept; all of them: the start accepts
};

// A type-1 file whose groups have these shapes, the first `split` of them
// QDR groups.  From each state a byte leads to an accepting state of the
// group once in about accept_odds, else to a random state that does not
// accept; accepting states report random ids.  One regex line per group,
// "<id> <k> 0;group<k>".
regexc::DfaFile random_dfa_file(const std::vector<GroupShape> &shapes, int split, std::mt19937 &rng,
				unsigned accept_odds = 64);

// The card's match word for payload: the first accepting state any group
// reaches (bit 31 | group << 24 | state; QDR group k as k, block-RAM group
// k as 32 + k - split), the lowest group on a tie; 0 for none.
uint32_t expected_match_word(const regexc::DfaFile &f, std::string_view payload);

// The id the file reports for a match word (0 for none).
int expected_id(const regexc::DfaFile &f, uint32_t word);

}  // namespace vr::test

#endif  // VR_TEST_DFA_SAMPLES_H
