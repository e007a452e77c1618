// virelan-extcap's command line: arbitrary bytes as the arguments (split
// at NUL bytes).  A command line that is taken must name one action with
// what it needs, and an interface name that splits must come back the same
// from its parts.
#include <cstddef>
#include <cstdint>
#include <getopt.h>
#include <string>
#include <vector>

#include "extcap_options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::vector<std::string> args {"virelan-extcap"};
	std::string arg;
	for (size_t i = 0; i < size && args.size() < 32; i++) {
		if (data[i] == 0) {
			args.push_back(arg);
			arg.clear();
		} else {
			arg += static_cast<char>(data[i]);
		}
	}
	args.push_back(arg);
	std::vector<char *> argv;
	for (std::string &a : args)
		argv.push_back(a.data());
	argv.push_back(nullptr);

	optind = 0;  // getopt starts afresh
	opterr = 0;
	vr::extcap::Options o;
	if (vr::extcap::parse_options(static_cast<int>(args.size()), argv.data(), &o) == vr::extcap::Parsed::run) {
		const int actions = o.interfaces + o.dlts + o.config + o.capture;
		if (actions > 1 || (actions == 0 && o.filter == nullptr) || (!o.interfaces && o.interface == nullptr) ||
		    (o.capture && o.fifo == nullptr) || o.snaplen < 1 || o.snaplen > 65535)
			__builtin_trap();
	}

	// The last argument as an interface name.
	std::string card;
	int sid = -1;
	if (vr::extcap::split_interface(arg, &card, &sid)) {
		std::string again_card;
		int again_sid = -1;
		if (card.empty() || sid < 0 || sid >= 64 ||
		    !vr::extcap::split_interface(card + vr::extcap::kStreamTag + std::to_string(sid), &again_card,
						 &again_sid) ||
		    again_card != card || again_sid != sid)
			__builtin_trap();
	}
	return 0;
}
