// The line cleaner every text file reader runs first, and the bit-string
// reader of the hash-mask options: arbitrary bytes, one line at a time.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common_utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::vector<char> line(data, data + size);
	line.push_back('\0');
	std::vector<char> copy = line;
	int n = del_space(line.data());
	if (n < 0 || static_cast<size_t>(n) != std::strlen(line.data()))
		__builtin_trap();
	binstr2oct(copy.data());
	return 0;
}
