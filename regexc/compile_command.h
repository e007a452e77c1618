// `regex compile <list file> [mode]`: the list file to "<list file>.dfa".
#ifndef VR_REGEXC_COMPILE_COMMAND_H
#define VR_REGEXC_COMPILE_COMMAND_H

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "dfa_file.h"
#include "group_pack.h"
#include "regex_compile.h"
#include "regex_list.h"

namespace vr::regexc {

struct CompileOptions {
	Mode mode = Mode::kIncrement;
	CardLimits limits;
	size_t max_regexes = VR_REGEX_MAX_RULE;  // a DFA file lists at most this many
	size_t max_regex_states = kMaxRegexStates;
};

// What became of each regex of a list.
struct ListOutcome {
	std::vector<ListEntry> entries;
	std::vector<int> group;                 // per entry: its file group, or -1
	std::vector<std::string> reason;        // per entry not placed: why
	std::vector<std::string> warning;       // per entry: a warning, or empty
	Packing packing;
	std::optional<DfaFile> file;            // the file, when there is one to write
	std::string failure;                    // why there is none
};

// Compiles and packs the entries of a list and builds the DFA file (type
// 1): every entry up to max_regexes is listed, those in no group with
// group_id -1.
ListOutcome compile_entries(std::vector<ListEntry> entries, const CompileOptions &options,
			    const Progress &progress = {});

// Exit statuses of the command.
inline constexpr int kAllPlaced = 0;
inline constexpr int kSomeNotPlaced = 1;  // the file is written; each regex left out is reported
inline constexpr int kNoFile = 2;         // nothing written, and no earlier "<list>.dfa" left

// The command: reads the list, reports on `err` every bad line and every
// regex left out, writes "<list>.dfa" (replacing it whole, never through a
// link), and a summary and progress on `out`.
int compile_list(const std::string &list_path, const CompileOptions &options, std::ostream &out, std::ostream &err);

// The program's main: "compile <list> [increment|balance|original]", else
// the usage text and kNoFile.
int regex_main(int argc, char **argv);

}  // namespace vr::regexc

#endif  // VR_REGEXC_COMPILE_COMMAND_H
