// Thompson construction: a parsed regex to a nondeterministic automaton
// whose edges read one byte of a set, or read nothing.
#ifndef VR_REGEXC_REGEX_NFA_H
#define VR_REGEXC_REGEX_NFA_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "regex_syntax.h"

namespace vr::regexc {

// A regex's automaton takes at most this many states; larger ones (long
// counted repetitions of large pieces) are refused before they are built.
inline constexpr size_t kMaxNfaStates = 20000;

struct Nfa {
	enum class Op : uint8_t {
		kByte,          // a byte of sets[set], then out
		kSplit,         // out and out2, reading nothing
		kPayloadStart,  // out, reading nothing, only before the first byte
		kMatch          // the regex has matched
	};
	struct State {
		Op op;
		uint32_t set;
		uint32_t out;
		uint32_t out2;
	};
	std::vector<State> states;
	std::vector<ByteSet> sets;
	uint32_t start = 0;
};

// Builds the automaton of `regex`; an error text when it would exceed
// max_states.
std::optional<std::string> build_nfa(const ParsedRegex &regex, Nfa &out, size_t max_states = kMaxNfaStates);

}  // namespace vr::regexc

#endif  // VR_REGEXC_REGEX_NFA_H
