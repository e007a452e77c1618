// One regex, alone, from its text to its minimal automaton.
#ifndef VR_REGEXC_REGEX_COMPILE_H
#define VR_REGEXC_REGEX_COMPILE_H

#include <optional>
#include <string>
#include <string_view>

#include "group_layout.h"
#include "regex_dfa.h"

namespace vr::regexc {

// The subset construction of one regex stops at this many states: a
// state explosion.
inline constexpr size_t kMaxRegexStates = 20000;

// Parse, automaton, subset construction under a budget of max_states,
// minimisation; the accepting state is tagged `tag`.  Refused (with the
// reason returned): a syntax error, a regex that matches the empty string
// or never matches, a state explosion, an automaton no group of the card
// could hold.
std::optional<std::string> compile_regex(std::string_view text, int32_t tag, size_t max_states,
					 const CardLimits &limits, Dfa &out);

}  // namespace vr::regexc

#endif  // VR_REGEXC_REGEX_COMPILE_H
