/*
 * Turns the extcap command line into an Options value and takes interface names apart.
 * parse_options() first stores the options as they come, in any order, and judges the combination
 * only after the last one. Whatever it refuses, it has already told the user about, so a caller
 * needs only the returned Parsed value. split_interface() is separate: the interface text is
 * stored unchecked.
 */
#include "extcap_options.h"

#include <getopt.h>

#include <cstdio>

#include "tool_support.h"
#include "vr_defs.h"

namespace vr::extcap {
namespace {

void usage(const char *prog)
{
	std::printf("Usage:\n"
		    "    %s --extcap-interfaces [--extcap-version=<version>]\n"
		    "    %s --extcap-interface=<card>-rx<stream> --extcap-dlts\n"
		    "    %s --extcap-interface=<card>-rx<stream> --extcap-config\n"
		    "    %s --extcap-interface=<card>-rx<stream> --extcap-capture-filter=<filter>\n"
		    "    %s --extcap-interface=<card>-rx<stream> --capture --fifo=<file>\n"
		    "        [--snaplen=<bytes>] [--extcap-capture-filter=<filter>]\n\n"
		    "    -- lists the receive streams of every card as capture interfaces, and captures one\n"
		    "       as a slave reader; Wireshark and tshark run it from their extcap folder\n"
		    "    -- snaplen: bytes kept of each frame (default 0: 65535)\n\n",
		    prog, prog, prog, prog, prog);
}

// Numbered above the character range, so that no option equals the '?' getopt_long() returns for
// an error, which must reach the default case.
enum {
	kOptInterfaces = 1000, kOptVersion, kOptInterface, kOptDlts, kOptConfig, kOptCapture, kOptFifo,
	kOptFilter, kOptSnaplen, kOptHelp
};

}  // namespace

Parsed parse_options(int argc, char **argv, Options *o)
{
	static const option longopts[] = {
		{"extcap-interfaces", no_argument, nullptr, kOptInterfaces},
		{"extcap-version", optional_argument, nullptr, kOptVersion},
		{"extcap-interface", required_argument, nullptr, kOptInterface},
		{"extcap-dlts", no_argument, nullptr, kOptDlts},
		{"extcap-config", no_argument, nullptr, kOptConfig},
		{"capture", no_argument, nullptr, kOptCapture},
		{"fifo", required_argument, nullptr, kOptFifo},
		{"extcap-capture-filter", required_argument, nullptr, kOptFilter},
		{"snaplen", required_argument, nullptr, kOptSnaplen},
		{"help", no_argument, nullptr, kOptHelp},
		{nullptr, 0, nullptr, 0},
	};
	for (;;) {
		const int opt = ::getopt_long(argc, argv, "", longopts, nullptr);
		if (opt == -1)
			break;
		long long v;
		switch (opt) {
		case kOptInterfaces: o->interfaces = true; break;
		case kOptVersion: break;  // Wireshark's version: every version reads what we print
		case kOptInterface: o->interface = optarg; break;
		case kOptDlts: o->dlts = true; break;
		case kOptConfig: o->config = true; break;
		case kOptCapture: o->capture = true; break;
		case kOptFifo: o->fifo = optarg; break;
		case kOptFilter: o->filter = optarg; break;
		case kOptSnaplen:
			if (!vr::tool::parse_number(optarg, 0, 65535, &v)) {
				std::fprintf(stderr, "%s: snap length %s is not a number in 0..65535\n", kProg, optarg);
				return Parsed::refused;
			}
			// 0 stands for the full 65535 bytes, so a stored length is never 0.
			o->snaplen = v == 0 ? 65535 : static_cast<int>(v);
			break;
		case kOptHelp:
			usage(argv[0]);
			return Parsed::help;
		default:
			usage(argv[0]);
			return Parsed::refused;
		}
	}
	// Each flag adds 0 or 1, so repeating one action still counts once, while two different
	// actions give 2 and are refused.
	const int actions = o->interfaces + o->dlts + o->config + o->capture;
	// A filter next to --capture belongs to the capture; only without an action is it a request to
	// check the filter.
	const bool filter_check = actions == 0 && o->filter != nullptr;
	if (optind != argc || (actions != 1 && !filter_check) || (!o->interfaces && o->interface == nullptr) ||
	    (o->capture && o->fifo == nullptr)) {
		usage(argv[0]);
		return Parsed::refused;
	}
	return Parsed::run;
}

bool split_interface(const std::string &value, std::string *card, int *sid)
{
	// The last tag counts, so a card name may hold the tag itself: "a-rx1-rx3" gives card "a-rx1"
	// and stream 3.
	const size_t at = value.rfind(kStreamTag);
	long long v;
	// A tag at position 0 would leave the card name empty. The outputs are written only after both
	// parts pass.
	if (at == std::string::npos || at == 0 ||
	    !vr::tool::parse_number(value.c_str() + at + std::char_traits<char>::length(kStreamTag), 0,
				    VR_MAX_STREAMS - 1, &v))
		return false;
	*card = value.substr(0, at);
	*sid = static_cast<int>(v);
	return true;
}

}  // namespace vr::extcap
