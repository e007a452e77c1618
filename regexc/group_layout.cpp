/*
 * Finds by exhaustive search how groups can share the card's two memories. choose_layout tries
 * permutations of the groups at each allowed split until fits accepts one, and room_for bisects
 * one group's size by asking choose_layout repeatedly. No state outlives a call.
 */
#include "group_layout.h"

#include <algorithm>
#include <numeric>

namespace vr::regexc {

namespace {

bool fits(const std::vector<size_t> &states, const std::vector<size_t> &order, int split, const CardLimits &limits)
{
	size_t qdr = 0;
	std::vector<size_t> pairs((order.size() + 1) / 2 + 1, 0);
	for (size_t k = 0; k < order.size(); k++) {
		if (static_cast<int>(k) < split)
			qdr += states[order[k]];
		else
			pairs[(k - static_cast<size_t>(split)) / 2] += states[order[k]];
	}
	if (qdr > limits.qdr_states)
		return false;
	return std::all_of(pairs.begin(), pairs.end(), [&](size_t p) { return p <= limits.bram_pair_states; });
}

}  // namespace

std::optional<Layout> choose_layout(const std::vector<size_t> &states, const CardLimits &limits)
{
	const int n = static_cast<int>(states.size());
	if (n == 0 || n > limits.max_groups)
		return std::nullopt;
	// With three groups and max_bram_groups 2, split 0 is skipped and the search starts at split
	// 1.
	for (int split = 0; split <= std::min(n, limits.max_qdr_groups); split++) {
		if (n - split > limits.max_bram_groups)
			continue;
		std::vector<size_t> order(states.size());
		std::iota(order.begin(), order.end(), 0);
		do {
			if (fits(states, order, split, limits))
				return Layout {order, split};
		} while (std::next_permutation(order.begin(), order.end()));
	}
	return std::nullopt;
}

size_t room_for(std::vector<size_t> states, size_t g, const CardLimits &limits)
{
	size_t lo = 0, hi = std::max(limits.qdr_states, limits.bram_pair_states);
	while (lo < hi) {
		// Rounds up so that lo = mid makes progress: with lo 4 and hi 5, mid is 5, where rounding
		// down would give 4 forever.
		const size_t mid = lo + (hi - lo + 1) / 2;
		states[g] = mid;
		if (choose_layout(states, limits))
			lo = mid;
		else
			hi = mid - 1;
	}
	return lo;
}

}  // namespace vr::regexc
