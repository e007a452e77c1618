// Deterministic automata as the card runs them: from state 0, one
// transition per payload byte, until the first accepting state.  An
// accepting state carries the tag of the regex it reports (the regex's
// place in its list; a lower tag wins when several regexes match at the
// same byte) and never leaves itself, since the card stops there.
//
// Bytes with the same transitions everywhere share a class, so tables are
// states x classes, not states x 256.
#ifndef VR_REGEXC_REGEX_DFA_H
#define VR_REGEXC_REGEX_DFA_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "regex_nfa.h"

namespace vr::regexc {

struct Dfa {
	int nclass = 0;
	std::array<uint8_t, 256> cls {};  // byte -> class
	std::vector<uint32_t> next;       // next[state * nclass + class]
	std::vector<int32_t> tag;         // -1, or the regex the state reports

	size_t size() const { return tag.size(); }
	uint32_t step(uint32_t s, unsigned char b) const { return next[s * static_cast<size_t>(nclass) + cls[b]]; }
	size_t accepting() const;
};

enum class Build { kOk, kTooManyStates };

// Subset construction of the automaton that finds `nfa` anywhere in a
// payload (a `^` only at its start), its accepting states tagged `tag`.
// Stops with kTooManyStates past max_states states (or when the state sets
// would take more than about 64 MiB).  The result is not yet minimal.
Build determinize(const Nfa &nfa, int32_t tag, size_t max_states, Dfa &out);

// The minimal automaton with the same reports (Hopcroft's partition
// refinement), numbered for the DFA file: start state 0, then the other
// non-accepting states in breadth-first order, then the accepting states
// by tag.  Byte classes with equal columns are merged.
Dfa minimize(const Dfa &d);

// The automaton that runs a and b side by side and reports the first
// regex either reports (the lower tag at the same byte); kTooManyStates
// when it passes max_states.  Not minimal, and its accepting states are
// not last.
Build side_by_side(const Dfa &a, const Dfa &b, size_t max_states, Dfa &out);

// side_by_side, minimised.
Build unite(const Dfa &a, const Dfa &b, size_t max_states, Dfa &out);

// First accepting state reached over `payload`: its tag and the number of
// bytes read; tag -1 when none is reached.
struct Walk {
	int32_t tag = -1;
	size_t end = 0;
};
Walk walk(const Dfa &d, const unsigned char *payload, size_t len);

}  // namespace vr::regexc

#endif  // VR_REGEXC_REGEX_DFA_H
