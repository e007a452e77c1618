// vr_tcp's command line: arbitrary bytes split at NUL into arguments.  The
// reading never looks past what it was given, and an action it accepts
// always names a device that fits a handle.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tcp_command.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::vector<std::string> args {"vr_tcp"};
	std::string cur;
	for (size_t i = 0; i < size && args.size() < 8; i++) {
		if (data[i] == 0) {
			args.push_back(cur);
			cur.clear();
		} else {
			cur.push_back(static_cast<char>(data[i]));
		}
	}
	args.push_back(cur);
	std::vector<char *> argv;
	for (std::string &a : args)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	const TcpCommand c = parse_tcp_command(static_cast<int>(args.size()), argv.data());
	if (c.action != TcpAction::usage && c.action != TcpAction::name_too_long &&
	    (c.dev_name == nullptr || std::strlen(c.dev_name) > 15))
		__builtin_trap();
	if (c.action == TcpAction::stat && args.size() == 3 && c.interval != 0)
		__builtin_trap();
	return 0;
}
