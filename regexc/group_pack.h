// From one automaton per regex to at most four group automata that fit
// the card, by one of the three modes.
#ifndef VR_REGEXC_GROUP_PACK_H
#define VR_REGEXC_GROUP_PACK_H

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "group_layout.h"
#include "regex_dfa.h"

namespace vr::regexc {

enum class Mode {
	kIncrement,  // each regex into the first group that still takes it, else a new one
	kBalance,    // two groups: regexes whose automata grow together kept apart (a maximum cut)
	kOriginal    // one group of all regexes, or nothing
};

std::optional<Mode> mode_of(std::string_view word);
const char *mode_name(Mode m);

// One regex compiled alone.  tag: its place in the list.
struct Compiled {
	int32_t tag = 0;
	Dfa dfa;
};

struct PackedGroup {
	Dfa dfa;
	std::vector<int32_t> tags;  // its regexes, in list order
	bool qdr = false;
};

struct Refusal {
	int32_t tag = 0;
	std::string reason;
};

struct Packing {
	std::vector<PackedGroup> groups;  // in file order, QDR groups first
	int split = 0;
	std::vector<Refusal> refused;     // by tag
	// original mode: the tag at which one automaton of all regexes no
	// longer fitted (and nothing is packed)
	std::optional<int32_t> overflow_at;
};

// progress(stage, done, total) is called before each regex is handled in
// each stage of the packing.
using Progress = std::function<void(const char *, size_t, size_t)>;

Packing pack(Mode mode, const std::vector<Compiled> &regexes, const CardLimits &limits, const Progress &progress = {});

}  // namespace vr::regexc

#endif  // VR_REGEXC_GROUP_PACK_H
