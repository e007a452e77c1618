// The module's parameters as virelan-sim hands them to the module loader
// ("name=value ..." from the command line or the config file): the loader
// and the module's own check of the values take any text, and a load that
// is refused leaves the module unloaded.  No card is on the bus, so a load
// that passes stops after the driver's registration.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "kshim_machine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static const bool quiet = [] {
		kshim_log_to_terminal(false);
		return true;
	}();
	(void)quiet;
	const std::string params(reinterpret_cast<const char *>(data), size);
	const int rc = kshim_module_load(params);
	if ((rc == 0) != kshim_module_loaded())
		__builtin_trap();
	if (rc == 0)
		kshim_module_unload();
	if (kshim_module_loaded())
		__builtin_trap();
	return 0;
}
