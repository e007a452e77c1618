// The regex engine's groups as the card reads them back from its own
// memories, and the walk over a payload.
//
// What the card holds (docs/card-model.md, "Regex engine"):
//
//   QDR memory (window 0x2000000): one space of 18432 states, 256 16-bit
//     transitions each; transition t = s * 256 + b lies in bytes 0-15 of
//     word t / 8 for t < 4194304, else in the low 16 bits of the third
//     lane of word t - 4194304.
//   QDR mask 0x5100: the QDR groups are the run of set bits that ends at
//     bit 31; the lowest of them is group 0.
//   QDR descriptor 0x5200 + 8k: low half the group's start state; high
//     half a running sum, so group k's own first accepting state is its
//     high half less group k-1's.
//   Block RAM pair p (window 0x3000000 + 0x10000 p): 256 states of 256
//     one-byte transitions; block-RAM group c runs in pair c / 2.
//   Block-RAM mask 0x5108: the groups are the run of set bits from bit 0.
//   Block-RAM descriptor 0x5300 + 8c: start state, own first accepting
//     state.
//
// A group's state s is accepting when s - start >= its first accepting
// state; the card reports s - start.  A QDR transition to a state past
// the 18432 ends that group's walk without a match.
#ifndef VR_SIM_REGEX_CARD_DFA_H
#define VR_SIM_REGEX_CARD_DFA_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "bar.h"

namespace vr::sim::card::regex {

constexpr int kQdrStates = 18432;
constexpr int kBramStates = 256;

// One group, reduced to the states reachable from its start that are not
// accepting (its walk stops at the first accepting state), with the bytes
// that no state tells apart in one class: a row per state of one code per
// class.  A live state is coded by its row's offset in `next` (the start's
// is 0), so a step is one load: next[state + byte_class[b]].  A last row
// leads only to itself: where a walk that left the card's memory stays.
struct CardGroup {
	static constexpr uint32_t kAccept = 0x80000000u;  // accepting state i coded kAccept + i
	static constexpr uint32_t kDead = 0xFFFFFFFFu;    // while reading: a state outside the memory

	uint32_t tag_group = 0;        // 0..31 for QDR group k, 32 + c for block-RAM group c
	int32_t start_report = -1;     // the state reported when the start state accepts, else -1
	uint32_t classes = 0;          // byte classes, the width of a row
	uint32_t live_end = 0;         // codes below it are rows: (live states + 1) x classes
	uint8_t byte_class[256] = {};
	std::vector<uint32_t> next;    // live_end codes
	std::vector<uint32_t> report;  // per accepting state i: the state the card reports
};

// The groups in the order the card ranks them (QDR groups, then block-RAM
// groups), as the registers and windows of `bar` describe them.
// bram_count: how many block-RAM pairs the card has.
std::vector<CardGroup> read_card_groups(const Bar &bar, int bram_count);

// The match word of the first accepting state the groups reach in
// payload[0 .. len): bit 31 | group << 24 | state; on a byte where several
// groups accept, the first of them in `groups`.  0 when none accepts.
uint32_t scan_payload(const std::vector<CardGroup> &groups, const uint8_t *payload, size_t len);

}  // namespace vr::sim::card::regex

#endif  // VR_SIM_REGEX_CARD_DFA_H
