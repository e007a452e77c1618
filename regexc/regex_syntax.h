// The regex syntax of the compiler: text to a tree of byte sets,
// concatenations, alternations, repetitions and the payload-start anchor.
// docs/regex.md is the user's description of what is accepted; the parser
// refuses everything else with a message and the offset it stopped at.
#ifndef VR_REGEXC_REGEX_SYNTAX_H
#define VR_REGEXC_REGEX_SYNTAX_H

#include <bitset>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vr::regexc {

using ByteSet = std::bitset<256>;

// Counted repetitions take counts up to this; larger ones are refused.
inline constexpr int kMaxRepeatCount = 1000;
// Groups nest at most this deep.
inline constexpr int kMaxGroupDepth = 64;

struct Node {
	enum class Kind {
		kEmpty,        // matches the empty string
		kBytes,        // one byte of `bytes`
		kConcat,       // kids one after the other
		kAlt,          // one of the kids
		kRepeat,       // kids[0], min..max times (max -1: no bound)
		kPayloadStart  // `^`: only before the payload's first byte
	};
	Kind kind = Kind::kEmpty;
	ByteSet bytes;
	std::vector<Node> kids;
	int min = 0;
	int max = 0;
};

struct ParsedRegex {
	Node root;
	bool caseless = false;  // the text began with (?i)
};

struct SyntaxError {
	std::string message;
	size_t offset = 0;  // byte offset into the regex text

	// "<message> at offset <offset>"
	std::string text() const;
};

// Parses one regex.  On success fills `out` and returns nothing.
std::optional<SyntaxError> parse_regex(std::string_view text, ParsedRegex &out);

// The regex text as stored in a DFA file: every ';' (bare or escaped)
// written as \x3b, which means the same, because a DFA file's reader keeps
// only what follows the last ';' of a line.
std::string store_form(std::string_view text);

}  // namespace vr::regexc

#endif  // VR_REGEXC_REGEX_SYNTAX_H
