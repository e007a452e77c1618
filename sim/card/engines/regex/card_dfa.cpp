#include "card_dfa.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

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

// Puts the bytes whose columns of raw (live x 256 codes) are equal in one
// class, and lays the rows out by class with live states coded by their
// row offsets.
void compress(CardGroup &g, const std::vector<uint32_t> &raw, uint32_t live)
{
	auto column_hash = [&](uint32_t b) {
		uint64_t h = 1469598103934665603ull;
		for (uint32_t s = 0; s < live; s++)
			h = (h ^ raw[uint64_t {s} * 256 + b]) * 1099511628211ull;
		return h;
	};
	auto same_column = [&](uint32_t a, uint32_t b) {
		for (uint32_t s = 0; s < live; s++)
			if (raw[uint64_t {s} * 256 + a] != raw[uint64_t {s} * 256 + b])
				return false;
		return true;
	};
	std::unordered_map<uint64_t, std::vector<uint32_t>> by_hash;  // hash -> classes
	std::vector<uint32_t> first_byte;                             // per class: a byte of it
	for (uint32_t b = 0; b < 256; b++) {
		std::vector<uint32_t> &candidates = by_hash[column_hash(b)];
		uint32_t cls = static_cast<uint32_t>(first_byte.size());
		for (uint32_t c : candidates)
			if (same_column(first_byte[c], b)) {
				cls = c;
				break;
			}
		if (cls == first_byte.size()) {
			first_byte.push_back(b);
			candidates.push_back(cls);
		}
		g.byte_class[b] = static_cast<uint8_t>(cls);
	}
	g.classes = static_cast<uint32_t>(first_byte.size());
	// One more row after the live states' rows: where a walk that has left
	// the card's memory stays, matching nothing.
	const uint32_t sink = live * g.classes;
	g.live_end = sink + g.classes;
	g.next.resize(g.live_end);
	for (uint32_t s = 0; s < live; s++)
		for (uint32_t c = 0; c < g.classes; c++) {
			const uint32_t code = raw[uint64_t {s} * 256 + first_byte[c]];
			g.next[s * g.classes + c] = code < live ? code * g.classes : code == CardGroup::kDead ? sink : code;
		}
	std::fill(g.next.begin() + sink, g.next.end(), sink);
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
	constexpr uint32_t kUnseen = 0xFFFFFFFEu;
	std::vector<uint32_t> code(states, kUnseen);  // each state's code once found
	std::vector<uint32_t> order {start};           // the live states, by number
	std::vector<uint32_t> raw;                     // their rows, live states by number
	code[start] = 0;
	uint16_t t[256];
	for (size_t l = 0; l < order.size(); l++) {
		row(order[l], t);
		for (uint32_t b = 0; b < 256; b++) {
			const uint32_t v = t[b];
			uint32_t e;
			if (v >= states) {
				e = CardGroup::kDead;
			} else if (code[v] != kUnseen) {
				e = code[v];
			} else if (accepting(v)) {
				e = CardGroup::kAccept + static_cast<uint32_t>(g.report.size());
				g.report.push_back(v - start);
				code[v] = e;
			} else {
				e = static_cast<uint32_t>(order.size());
				code[v] = e;
				order.push_back(v);
			}
			raw.push_back(e);
		}
	}
	compress(g, raw, static_cast<uint32_t>(order.size()));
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

namespace {

// The walk of the groups side by side, one byte at a time; the first
// group (in rank order) that accepts on a byte gives the word.  N groups,
// or with N = 0 `count` of them (the compiler keeps the arrays of a fixed
// N in registers).
template <int N>
uint32_t scan_groups(const CardGroup *const *g, int count, const uint8_t *payload, size_t len)
{
	constexpr int kSlots = N > 0 ? N : kMaxGroups;
	const int n = N > 0 ? N : count;
	const uint32_t *next[kSlots];
	const uint8_t *cls[kSlots];
	uint32_t live_end[kSlots];
	uint32_t state[kSlots];
	for (int a = 0; a < n; a++) {
		next[a] = g[a]->next.data();
		cls[a] = g[a]->byte_class;
		live_end[a] = g[a]->live_end;
		state[a] = 0;
	}
	for (size_t i = 0; i < len; i++) {
		const uint8_t b = payload[i];
		uint32_t e[kSlots];
		bool accepted = false;
		for (int a = 0; a < n; a++) {
			e[a] = next[a][state[a] + cls[a][b]];
			accepted |= e[a] >= live_end[a];
		}
		if (__builtin_expect(accepted, 0)) {
			for (int a = 0; a < n; a++)
				if (e[a] >= live_end[a])
					return match_word(g[a]->tag_group, g[a]->report[e[a] - CardGroup::kAccept]);
		}
		for (int a = 0; a < n; a++)
			state[a] = e[a];
	}
	return 0;
}

}  // namespace

uint32_t scan_payload(const std::vector<CardGroup> &groups, const uint8_t *payload, size_t len)
{
	const CardGroup *g[kMaxGroups];
	int n = 0;
	for (const CardGroup &group : groups) {
		if (group.start_report >= 0)
			return match_word(group.tag_group, static_cast<uint32_t>(group.start_report));
		if (n < kMaxGroups)
			g[n++] = &group;
	}
	switch (n) {
	case 0:
		return 0;
	case 1:
		return scan_groups<1>(g, n, payload, len);
	case 2:
		return scan_groups<2>(g, n, payload, len);
	case 3:
		return scan_groups<3>(g, n, payload, len);
	case 4:
		return scan_groups<4>(g, n, payload, len);
	default:
		return scan_groups<0>(g, n, payload, len);
	}
}

}  // namespace vr::sim::card::regex
