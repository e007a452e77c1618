// The log, reset and forward settings file.  The values that end the
// process are reported by the stream reader instead, so the run goes on.
#include "rule_fuzz_env.h"
#include "rule_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	vr::fuzz::RuleEnv &env = vr::fuzz::rule_env();
	FILE *f = ::fmemopen(const_cast<uint8_t *>(data), size, "r");
	if (f == nullptr)
		return 0;
	vr::rule::sendlog_from_stream(&env.dh, f);
	std::fclose(f);
	return 0;
}
