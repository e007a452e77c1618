// virelan-extcap's command line, as Wireshark and tshark give it, and its
// interface names (<card>-rx<stream>).
#ifndef VR_SBIN_EXTCAP_OPTIONS_H
#define VR_SBIN_EXTCAP_OPTIONS_H

#include <string>

namespace vr::extcap {

constexpr const char *kProg = "virelan-extcap";
constexpr const char *kStreamTag = "-rx";

struct Options {
	bool interfaces = false, dlts = false, config = false, capture = false;
	const char *interface = nullptr;  // these point into argv
	const char *fifo = nullptr;
	const char *filter = nullptr;
	int snaplen = 65535;
};

enum class Parsed {
	run,      // *o says what to do
	help,     // the usage was printed, as asked
	refused,  // the usage or the reason was printed
};

// Reads the command line with getopt_long (set optind to 0 first to read
// a second one).  One action, with what it needs: --extcap-interfaces, or
// an interface with --extcap-dlts, --extcap-config, --capture (and
// --fifo), or a filter alone (Wireshark asks whether it compiles).
Parsed parse_options(int argc, char **argv, Options *o);

// A card's interface name and a stream id, from "<card>-rx<stream>";
// false when the value is not one.
bool split_interface(const std::string &value, std::string *card, int *sid);

}  // namespace vr::extcap

#endif  // VR_SBIN_EXTCAP_OPTIONS_H
