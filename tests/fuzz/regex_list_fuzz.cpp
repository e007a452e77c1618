// The regex list file reader: arbitrary bytes as a list file.  Every entry
// it returns must be one a DFA file can carry.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>
#include <vector>

#include "regex_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	using namespace vr::regexc;
	std::vector<ListProblem> problems;
	const std::vector<ListEntry> entries =
		read_regex_list(std::string_view(reinterpret_cast<const char *>(data), size), problems);
	std::set<int> ids;
	int line = 0;
	for (const ListEntry &e : entries) {
		if (e.id < 1 || e.id > 65535 || !ids.insert(e.id).second || e.line <= line)
			__builtin_trap();
		line = e.line;
		if (e.text.empty() || e.stored.size() > kMaxStoredRegex ||
		    e.stored.find_first_of(std::string_view(";\n\r\0", 4)) != std::string::npos)
			__builtin_trap();
	}
	for (const ListProblem &p : problems)
		if (p.line < 1 || p.message.empty())
			__builtin_trap();
	return 0;
}
