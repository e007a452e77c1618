// The DFA file reader: arbitrary bytes as a DFA file.  What it reads must
// write back to bytes it reads the same way, and a file within the card's
// limits must walk without leaving its tables.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "dfa_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	using namespace vr::regexc;
	const std::string_view in(reinterpret_cast<const char *>(data), size);
	DfaFile f;
	if (parse_dfa_file(in, f))
		return 0;
	// A text read from a line without its numbers can be too long to be
	// written back with them.
	for (const DfaFileRegex &r : f.regexes)
		if (std::to_string(r.id).size() + std::to_string(r.group_id).size() +
			    std::to_string(r.is_end_flag).size() + 3 + r.text.size() >
		    999)
			return 0;
	DfaFile again;
	if (parse_dfa_file(dfa_file_bytes(f), again))
		__builtin_trap();
	if (again.regexes.size() != f.regexes.size() || again.groups.size() != f.groups.size())
		__builtin_trap();
	for (size_t i = 0; i < f.regexes.size(); i++)
		if (again.regexes[i].text != f.regexes[i].text || again.regexes[i].id != f.regexes[i].id)
			__builtin_trap();
	for (size_t k = 0; k < f.groups.size(); k++)
		if (again.groups[k].next != f.groups[k].next || again.groups[k].accept != f.groups[k].accept)
			__builtin_trap();
	if (check_dfa_limits(f))
		return 0;
	for (const DfaFileGroup &g : f.groups) {
		const GroupWalk w = walk_group(g, in.substr(0, 256));
		if (w.state >= 0 && (w.state < g.min_accept_state || w.state >= g.dfa_size))
			__builtin_trap();
	}
	return 0;
}
