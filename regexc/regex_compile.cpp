/*
 * Takes one regex through parsing, NFA, subset construction and minimisation, stopping at the
 * first refusal.
 */
#include "regex_compile.h"

#include "regex_nfa.h"
#include "regex_syntax.h"

namespace vr::regexc {

std::optional<std::string> compile_regex(std::string_view text, int32_t tag, size_t max_states,
					 const CardLimits &limits, Dfa &out)
{
	ParsedRegex parsed;
	if (auto e = parse_regex(text, parsed))
		return e->text();
	Nfa nfa;
	if (auto e = build_nfa(parsed, nfa))
		return e;
	Dfa raw;
	if (determinize(nfa, tag, max_states, raw) != Build::kOk)
		return "state explosion: more than " + std::to_string(max_states) + " states";
	// Written before the checks below, so out is filled even when one of them refuses.
	out = minimize(raw);
	// State 0 is the start, so a tag here means acceptance before any byte is read.
	if (out.tag[0] >= 0)
		return std::string("matches the empty string, so every payload");
	if (out.accepting() == 0)
		return std::string("never matches");
	if (!choose_layout({out.size()}, limits))
		return "too large: " + std::to_string(out.size()) + " states, more than a group of the card holds";
	return std::nullopt;
}

}  // namespace vr::regexc
