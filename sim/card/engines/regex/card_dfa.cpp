#include "card_dfa.h"

#include <algorithm>
#include <cstring>

#include "card_regs.h"

namespace vr::sim::card::regex {

namespace {

constexpr uint32_t kQdrDirectStates = 16384;  // states whose transitions lie in the first two lanes
constexpr uint64_t kQdrDirectTransitions = uint64_t {kQdrDirectStates} * 256;
constexpr int kMaxQdrGroups = 32;
constexpr int kMaxGroups = 128;  // the match word's 7 group bits

uint32_t match_word(uint32_t group, uint32_t state) { return 0x80000000u | group << 24 | (state & 0xFFFFFFu); }

// State s's 256 transitions in the QDR memory (s < 18432).
void qdr_row(const uint8_t *bar, uint32_t s, uint16_t row[256])
{
	const uint8_t *words = bar + VR_WIN_REGEX_QDR;
	if (s < kQdrDirectStates) {
		// Transitions s*256 .. s*256+255: bytes 0-15 of 32 words.
		for (uint32_t j = 0; j < 32; j++)
			std::memcpy(row + 8 * j, words + VR_REGEX_QDR_WORD_BYTES * (uint64_t {s} * 32 + j), 16);
		return;
	}
	for (uint32_t b = 0; b < 256; b++) {
		const uint64_t i = uint64_t {s} * 256 + b - kQdrDirectTransitions;
		std::memcpy(row + b, words + VR_REGEX_QDR_WORD_BYTES * i + 16, 2);
	}
}

// The states reachable from start that do not accept, numbered in the
// order they are found, with row(s, out) giving state s's transitions in
// a space of `states` states.
template <class Row>
CardGroup walk_out(uint32_t tag_group, uint32_t start, uint32_t own_min, uint32_t states, Row row)
{
	CardGroup g;
	g.tag_group = tag_group;
	auto accepting = [&](uint32_t s) { return s >= start && s - start >= own_min; };
	if (accepting(start)) {
		g.start_report = 0;
		return g;
	}
	std::vector<int32_t> code(states, -1);  // each state's code once found
	std::vector<uint32_t> order {start};     // the live states, by code
	code[start] = 0;
	uint16_t t[256];
	for (size_t l = 0; l < order.size(); l++) {
		row(order[l], t);
		for (uint32_t b = 0; b < 256; b++) {
			const uint32_t v = t[b];
			uint16_t e;
			if (v >= states) {
				e = CardGroup::kDead;
			} else if (code[v] >= 0) {
				e = static_cast<uint16_t>(code[v]);
			} else if (accepting(v)) {
				e = static_cast<uint16_t>(CardGroup::kAcceptTop - g.report.size());
				g.report.push_back(v - start);
				code[v] = e;
			} else {
				e = static_cast<uint16_t>(order.size());
				code[v] = e;
				order.push_back(v);
			}
			g.next.push_back(e);
		}
	}
	g.live = static_cast<uint16_t>(order.size());
	return g;
}

}  // namespace

std::vector<CardGroup> read_card_groups(const Bar &bar, int bram_count)
{
	const auto *base = static_cast<const uint8_t *>(bar.base());
	std::vector<CardGroup> groups;

	const uint64_t qdr_mask = bar.r64(VR_REG_REGEX_QDR_MASK);
	int qdr = 0;
	while (qdr < kMaxQdrGroups && (qdr_mask >> (31 - qdr) & 1) != 0)
		qdr++;
	uint32_t prev_sum = 0;
	for (int k = 0; k < qdr; k++) {
		const uint64_t desc = bar.r64(VR_REG_REGEX_QDR_DESC(k));
		const auto start = static_cast<uint32_t>(desc);
		const auto sum = static_cast<uint32_t>(desc >> 32);
		const uint32_t own_min = sum - prev_sum;
		prev_sum = sum;
		if (start >= static_cast<uint32_t>(kQdrStates))
			continue;  // starts nowhere: never matches
		groups.push_back(walk_out(static_cast<uint32_t>(k), start, own_min, kQdrStates,
					  [base](uint32_t s, uint16_t *row) { qdr_row(base, s, row); }));
	}

	const uint64_t bram_mask = bar.r64(VR_REG_REGEX_BRAM_MASK);
	const int max_bram = std::clamp(bram_count, 0, (kMaxGroups - 32) / 2) * 2;
	for (int c = 0; c < max_bram && (bram_mask >> c & 1) != 0; c++) {
		const uint64_t desc = bar.r64(VR_REG_REGEX_BRAM_DESC(c));
		const auto start = static_cast<uint32_t>(desc);
		if (start >= static_cast<uint32_t>(kBramStates))
			continue;
		const uint8_t *pair = base + VR_WIN_REGEX_BRAM + uint64_t {VR_REGEX_BRAM_PAIR_BYTES} * static_cast<uint64_t>(c / 2);
		groups.push_back(walk_out(32 + static_cast<uint32_t>(c), start, static_cast<uint32_t>(desc >> 32), kBramStates,
					  [pair](uint32_t s, uint16_t *row) {
						  for (int b = 0; b < 256; b++)
							  row[b] = pair[256 * s + static_cast<uint32_t>(b)];
					  }));
	}
	return groups;
}

uint32_t scan_payload(const std::vector<CardGroup> &groups, const uint8_t *payload, size_t len)
{
	const uint16_t *next[kMaxGroups];
	uint16_t live[kMaxGroups];
	uint32_t state[kMaxGroups];
	uint16_t rank[kMaxGroups];  // place in `groups`: the first ranks first on a tie
	int n = 0;
	for (size_t i = 0; i < groups.size() && n < kMaxGroups; i++) {
		const CardGroup &g = groups[i];
		if (g.start_report >= 0)
			return match_word(g.tag_group, static_cast<uint32_t>(g.start_report));
		next[n] = g.next.data();
		live[n] = g.live;
		state[n] = 0;
		rank[n] = static_cast<uint16_t>(i);
		n++;
	}
	for (size_t i = 0; i < len && n > 0; i++) {
		const uint32_t b = payload[i];
		int best = -1;
		uint32_t word = 0;
		for (int a = 0; a < n;) {
			const uint16_t e = next[a][state[a] << 8 | b];
			if (e < live[a]) {
				state[a++] = e;
				continue;
			}
			if (e != CardGroup::kDead && (best < 0 || rank[a] < best)) {
				const CardGroup &g = groups[rank[a]];
				best = rank[a];
				word = match_word(g.tag_group, g.report[CardGroup::kAcceptTop - e]);
			}
			// Accepted or dead: this group walks no further.  The last
			// one, not yet moved for this byte, takes its place.
			n--;
			next[a] = next[n];
			live[a] = live[n];
			state[a] = state[n];
			rank[a] = rank[n];
		}
		if (best >= 0)
			return word;
	}
	return 0;
}

}  // namespace vr::sim::card::regex
