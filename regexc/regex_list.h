// The regex list file, the compiler's input: one regex a line as
// "<id>;<regex>" (the form the regex library's dump writes), blank lines
// and '#' comment lines.
#ifndef VR_REGEXC_REGEX_LIST_H
#define VR_REGEXC_REGEX_LIST_H

#include <string>
#include <string_view>
#include <vector>

namespace vr::regexc {

// A regex takes at most this many bytes in its stored form (each ';'
// written as \x3b), so that its DFA file line stays within 999 characters.
inline constexpr size_t kMaxStoredRegex = 980;

struct ListEntry {
	int line = 0;         // 1-based
	int id = 0;           // 1..65535
	std::string text;     // as written in the list
	std::string stored;   // as written in the DFA file
};

struct ListProblem {
	int line = 0;
	std::string message;
};

// The entries of a list file's content, in file order; every line that is
// not one goes to `problems`, in file order.
std::vector<ListEntry> read_regex_list(std::string_view content, std::vector<ListProblem> &problems);

}  // namespace vr::regexc

#endif  // VR_REGEXC_REGEX_LIST_H
