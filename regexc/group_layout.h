// Where the groups go on the card.  QDR groups come first in a DFA file
// (0 .. group_split-1), block-RAM groups after them.  The compiler uses at
// most one QDR pair (two groups sharing the QDR state space: beyond it a
// group's table would lie after the earlier ones' while its state numbers
// start at 0) and one block-RAM pair (two groups sharing a 256-state
// window: a card may have a single block RAM).
#ifndef VR_REGEXC_GROUP_LAYOUT_H
#define VR_REGEXC_GROUP_LAYOUT_H

#include <cstddef>
#include <optional>
#include <vector>

#include "regex_hdr.h"

namespace vr::regexc {

struct CardLimits {
	size_t qdr_states = VR_REGEX_MAX_QDR_STATES;
	size_t bram_pair_states = VR_REGEX_BRAM_PAIR_STATES;
	int max_qdr_groups = 2;
	int max_bram_groups = 2;
	int max_groups = VR_REGEX_GROUPS_IN_HANDLER;
};

struct Layout {
	std::vector<size_t> order;  // file group k holds group order[k]
	int split = 0;              // file groups below it are QDR groups
};

// A layout of groups of these numbers of states that fits the limits,
// with as few QDR groups as can be and the groups otherwise in their given
// order as far as can be; nothing when none fits.  (The accept area of the
// card cannot run out: at most 18432 + 2 x 256 states have room.)
std::optional<Layout> choose_layout(const std::vector<size_t> &states, const CardLimits &limits);

// The most states group g could take while the others keep theirs and a
// layout still fits; 0 when none does.
size_t room_for(std::vector<size_t> states, size_t g, const CardLimits &limits);

}  // namespace vr::regexc

#endif  // VR_REGEXC_GROUP_LAYOUT_H
