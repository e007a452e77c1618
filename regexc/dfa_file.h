// The DFA file: the compiler writes it, the regex library loads it into
// the card, tests read it back.  This is the one definition of the format.
//
// Text part, lines ending at a line feed (a reader also ends a line at a
// carriage return, and skips empty lines):
//   "<type> <regex_size> <group_num> <group_split>"
//   regex_size lines "<id> <group_id> <is_end_flag>;<regex text>"
//     (group_id -1: the regex is in no group; a reader keeps only the text
//     after the last ';' of the line)
// Binary part, from the byte after the last regex line's end, per group k:
//   int32 dfa_size n, int32 min_accept_state m (little-endian)
//   n x 256 transitions, state s byte b at s * 256 + b: 2 bytes each
//     (little-endian) for a QDR group (k < group_split), 1 byte for a
//     block-RAM group
//   (n - m) x 2 bytes: the regex id each accepting state m .. n-1 reports
#ifndef VR_REGEXC_DFA_FILE_H
#define VR_REGEXC_DFA_FILE_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vr::regexc {

struct DfaFileRegex {
	int id = 0;
	int group_id = -1;
	int is_end_flag = 0;
	std::string text;
};

struct DfaFileGroup {
	int32_t dfa_size = 0;
	int32_t min_accept_state = 0;
	std::vector<uint16_t> next;    // dfa_size * 256 transitions (block RAM: each below 256)
	std::vector<uint16_t> accept;  // dfa_size - min_accept_state regex ids
};

struct DfaFile {
	int type = 0;
	int regex_size = 0;
	int group_num = 0;
	int group_split = 0;
	std::vector<DfaFileRegex> regexes;
	std::vector<DfaFileGroup> groups;

	bool is_qdr(size_t k) const { return static_cast<int>(k) < group_split; }
};

// The file's bytes.  Regex texts must hold no line end and no ';', and
// each regex line must stay within 999 characters.
std::string dfa_file_bytes(const DfaFile &f);

// Reads a file as the loader does (header from the first non-empty line,
// "%d %d %d" before each ';', text after the last one), refusing what the
// loader could not read: no header, a regex_size outside 1..200, group_num
// below 1 (above 4 it is lowered to 4, as the loader does), a group_split
// outside 0..group_num, a line longer than 999 characters, a dfa_size
// outside 1..18432, a min_accept_state outside 0..dfa_size, a file that
// ends early.  Returns the reason it refused, or nothing.
std::optional<std::string> parse_dfa_file(std::string_view bytes, DfaFile &out);

// What the card's memories need beyond a readable file: QDR groups of at
// most 18432 states together, block-RAM pairs of at most 256 states,
// block-RAM groups within the block-RAM image area, every transition to a
// state of its own group, every regex line's group -1 or a group of the
// file.  (The accept area's 39096 entries cannot then run out: four groups
// have at most 18432 + 2 x 256 states.)  Returns the first problem, or
// nothing.
std::optional<std::string> check_dfa_limits(const DfaFile &f);

// The state the card reaches first, from state 0, among the group's
// accepting states, reading payload byte by byte; the number of bytes read
// then.  state -1 when no accepting state is reached.
struct GroupWalk {
	int state = -1;
	size_t end = 0;
};
GroupWalk walk_group(const DfaFileGroup &g, std::string_view payload);

// The id group g's accepting state reports; 0 for a state that is not one.
int accept_id(const DfaFileGroup &g, int state);

}  // namespace vr::regexc

#endif  // VR_REGEXC_DFA_FILE_H
