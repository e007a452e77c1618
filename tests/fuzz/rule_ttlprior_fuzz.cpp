// The lifetime-and-priority file: whatever it holds, every priority stays
// 1..16.
#include "rule_fuzz_env.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	vr::fuzz::RuleEnv &env = vr::fuzz::rule_env();
	vr::fuzz::InputFile in(data, size);
	rule_config_ttlprior(env.rh, in.path());
	for (int t = 0; t < VR_RULE_TYPES; t++)
		if (env.rh->rule_prior[t] < 1 || env.rh->rule_prior[t] > 16)
			__builtin_trap();
	return 0;
}
