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
// accepting (its walk stops at the first accepting state).
struct CardGroup {
	static constexpr uint16_t kDead = 0xFFFF;
	// Accepting state i is coded kAcceptTop - i.
	static constexpr uint16_t kAcceptTop = 0xFFFE;

	uint32_t tag_group = 0;        // 0..31 for QDR group k, 32 + c for block-RAM group c
	int32_t start_report = -1;     // the state reported when the start state accepts, else -1
	uint16_t live = 0;             // states 0 .. live-1 walk on; 0 is the start
	std::vector<uint16_t> next;    // live * 256: a live state, an accepting one, or kDead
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
