// vr_tcp's command line, read apart from the program so that it can be
// tested and fuzzed alone: "vr_tcp <cmd> <device> [option]".
#ifndef VR_TCP_COMMAND_H
#define VR_TCP_COMMAND_H

enum class TcpAction {
	usage,          // not a command line vr_tcp takes: the usage text, status -1
	name_too_long,  // the device name does not fit a handle: status -1
	stat,
	enable_all,
	enable_mng,
	disable_all,
	disable_ooo,
	bad_option,     // a command word with an option it does not take: usage, status 0
};

struct TcpCommand {
	TcpAction action = TcpAction::usage;
	const char *dev_name = nullptr;
	int interval = 0;  // stat: seconds between reports, 0 = one report
};

// Reads argv[1..argc-1]: 2 or 3 arguments; the command word exactly one of
// "stat", "enable", "disable"; the interval of stat read with atoi; the
// options of enable (mng|all) and disable (ooo|all) compared on their first
// three characters.
TcpCommand parse_tcp_command(int argc, char **argv);

#endif  // VR_TCP_COMMAND_H
