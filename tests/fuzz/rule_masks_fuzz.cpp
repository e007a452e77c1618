// The hash mask file, with the mask count taken from the input's first byte
// (as a signed number, so counts of 0 and below come too).
#include "rule_fuzz_env.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size == 0)
		return 0;
	vr::fuzz::RuleEnv &env = vr::fuzz::rule_env();
	rule_config_hash_calcnt(&env.dh, static_cast<int8_t>(data[0]) * 3);
	vr::fuzz::InputFile in(data + 1, size - 1);
	rule_config_hash_masktbl(&env.dh, in.path());
	return 0;
}
