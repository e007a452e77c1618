// The rule line: arbitrary bytes as one line.  A line that parses prints as
// a line that parses again into the same ten fields.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "rule_utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::vector<char> line(data, data + size);
	line.push_back('\0');
	rule_ext r {};
	if (str2rule(line.data(), &r) != 1)
		return 0;
	char text[100];
	if (rule2str(&r, text) != 1)
		__builtin_trap();  // a parsed rule always has printable addresses
	rule_ext again {};
	if (str2rule(text, &again) != 1 || std::memcmp(&again, &r, 18) != 0)
		__builtin_trap();
	return 0;
}
