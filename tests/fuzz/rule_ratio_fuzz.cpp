// The ratio file; each entry that is written has rising thresholds ending
// at 255.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "rule_fuzz_env.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	vr::fuzz::RuleEnv &env = vr::fuzz::rule_env();
	vr::fuzz::InputFile in(data, size);
	ratio_rule_load(env.rh, in.path(), 0);

	// The parser takes a C string and the input has no terminator, so it gets its own NUL-ended
	// copy.
	std::vector<char> line(data, data + size);
	line.push_back('\0');
	__u8 ratio[8] = {};
	int id = -1;
	if (parse_ratio_rule(line.data(), ratio, &id) == 1) {
		if (id < 0 || id > 1024)
			__builtin_trap();
		// Trailing zeros count as unused slots: {100, 255, 0, ...} gives last = 1, so 100 <= 255
		// is checked and slot 1 must hold 255.
		int last = 7;
		while (last > 0 && ratio[last] == 0)
			last--;
		for (int i = 1; i <= last; i++)
			if (ratio[i] < ratio[i - 1])
				__builtin_trap();
		if (ratio[last] != 255)
			__builtin_trap();
	}
	return 0;
}
