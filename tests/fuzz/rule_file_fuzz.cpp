// The rule file: arbitrary bytes loaded into a rule table, which must stay
// consistent (the counts add up, every rule is reachable from its home).
#include "rule_fuzz_env.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	vr::fuzz::RuleEnv &env = vr::fuzz::rule_env();
	rule_handler *rh = env.rh;
	vr::fuzz::InputFile in(data, size);
	rh->rule_log_level = 0;
	rule_load(rh, in.path(), 0);
	int sum = 0;
	for (int t = 0; t < VR_RULE_TYPES; t++) {
		int n = 0;
		for (int i = rh->rule_list_head[t]; i != -1; i = rh->hash_rules[i].next) {
			if (++n > rh->rule_count[t])
				__builtin_trap();
			if (hash_tuple4_rule(rh->hash_rules[i].sip, rh->hash_rules[i].dip, rh->hash_rules[i].sport,
					     rh->hash_rules[i].dport) !=
			    ((i - rh->hash_rules[i].collision_count) & (VR_RULE_TABLE_SLOTS - 1)))
				__builtin_trap();
		}
		if (n != rh->rule_count[t])
			__builtin_trap();
		sum += n;
	}
	if (sum != rh->total_rule_count)
		__builtin_trap();
	for (int t = 0; t < VR_RULE_TYPES; t++)
		if (rh->rule_count[t] != 0)
			rule_clear(rh, t, 0);
	return 0;
}
