// virelan-extcap: the cards' receive streams as capture interfaces of
// Wireshark and tshark (the extcap interface).
//
// Wireshark runs the program from its extcap folder: once to list the
// interfaces (one per receive stream of every card this machine reaches,
// named <card>-rx<stream>), then per interface for its link type, its
// options and, to capture, with a FIFO to write a pcap stream into.  The
// capture is rxdump's (stream_capture.h): a slave reader, so the stream's
// privileged application receives exactly what it would without it.
#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "card_list.h"
#include "stream_capture.h"
#include "tool_support.h"

namespace {

constexpr const char *kProg = "virelan-extcap";
constexpr const char *kStreamTag = "-rx";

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

struct Options {
	bool interfaces = false, dlts = false, config = false, capture = false;
	const char *interface = nullptr;
	const char *fifo = nullptr;
	const char *filter = nullptr;
	int snaplen = 65535;
};

enum {
	kOptInterfaces = 1000, kOptVersion, kOptInterface, kOptDlts, kOptConfig, kOptCapture, kOptFifo,
	kOptFilter, kOptSnaplen, kOptHelp
};

// Reads the command line; false after printing why it is refused.
bool parse(int argc, char **argv, Options *o)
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
				return false;
			}
			o->snaplen = v == 0 ? 65535 : static_cast<int>(v);
			break;
		case kOptHelp:
			usage(argv[0]);
			std::exit(0);
		default:
			usage(argv[0]);
			return false;
		}
	}
	const int actions = o->interfaces + o->dlts + o->config + o->capture;
	const bool filter_check = actions == 0 && o->filter != nullptr;
	if (optind != argc || (actions != 1 && !filter_check) || (!o->interfaces && o->interface == nullptr) ||
	    (o->capture && o->fifo == nullptr)) {
		usage(argv[0]);
		return false;
	}
	return true;
}

// A card's interface name and a stream id, from "<card>-rx<stream>".
bool split_interface(const std::string &value, std::string *card, int *sid)
{
	const size_t at = value.rfind(kStreamTag);
	long long v;
	if (at == std::string::npos || at == 0 ||
	    !vr::tool::parse_number(value.c_str() + at + std::char_traits<char>::length(kStreamTag), 0,
				    VR_MAX_STREAMS - 1, &v))
		return false;
	*card = value.substr(0, at);
	*sid = static_cast<int>(v);
	return true;
}

// While it lives, what the libraries print on standard output goes to
// standard error: standard output carries the answers Wireshark reads.
class QuietStdout {
public:
	QuietStdout()
	{
		std::fflush(stdout);
		saved_ = ::dup(STDOUT_FILENO);
		if (saved_ >= 0)
			::dup2(STDERR_FILENO, STDOUT_FILENO);
	}
	~QuietStdout()
	{
		std::fflush(stdout);
		if (saved_ >= 0) {
			::dup2(saved_, STDOUT_FILENO);
			::close(saved_);
		}
	}
	QuietStdout(const QuietStdout &) = delete;
	QuietStdout &operator=(const QuietStdout &) = delete;

private:
	int saved_;
};

// The number of receive streams of a card, or -1 if it cannot be opened.
int receive_streams(const std::string &card)
{
	static dev_handler dh;
	QuietStdout quiet;
	std::string name = card;
	vr::tool::Card c(dh, vr::tool::data_report(kProg));
	if (!c.open(name.data(), "can not open device %s\n"))
		return -1;
	return vr::tool::stream_count(static_cast<__u32>(rx_get_stream_num(&dh)));
}

int list_interfaces()
{
	std::string out = std::string("extcap {version=") + VR_VERSION + "}{display=Virelan card receive streams}\n";
	for (const std::string &card : vr::tool::card_names()) {
		const int streams = receive_streams(card);
		for (int sid = 0; sid < streams; sid++)
			out += "interface {value=" + card + kStreamTag + std::to_string(sid) + "}{display=Virelan " +
			       card + " receive stream " + std::to_string(sid) + "}\n";
	}
	std::fputs(out.c_str(), stdout);
	return 0;
}

int list_dlts()
{
	std::puts("dlt {number=1}{name=EN10MB}{display=Ethernet}");
	return 0;
}

int list_config()
{
	std::puts("arg {number=0}{call=--snaplen}{display=Snap length}{type=unsigned}{default=65535}"
		  "{range=0,65535}{tooltip=Bytes kept of each frame; 0 keeps 65535}");
	return 0;
}

// Wireshark asks whether a capture filter compiles: nothing printed and
// status 0 if it does, the reason and status 1 otherwise.
int check_filter(const char *filter)
{
	std::string error;
	if (vr::tool::filter_compiles(filter, &error))
		return 0;
	std::printf("%s\n", error.c_str());
	return 1;
}

int capture(const Options &o, const std::string &card, int sid)
{
	vr::tool::CaptureOptions c;
	c.file = o.fifo;
	c.sid = sid;
	c.snaplen = o.snaplen;
	c.filter = o.filter;
	std::string name = card;
	const vr::tool::Report report = vr::tool::data_report(kProg);
	QuietStdout quiet;
	if (!vr::tool::dev_name_fits(name.c_str()))
		return report.fail_status;
	vr::tool::CaptureResult r;
	if (!vr::tool::capture_stream(name.data(), c, report, &r) || r.card_gone)
		return report.fail_status;
	return 0;
}

}  // namespace

int main(int argc, char **argv)
{
	Options o;
	if (!parse(argc, argv, &o))
		return 1;
	if (o.interfaces)
		return list_interfaces();
	std::string card;
	int sid = 0;
	if (!split_interface(o.interface, &card, &sid)) {
		std::fprintf(stderr, "%s: %s is not an interface of this program (<card>-rx<stream>)\n", kProg,
			     o.interface);
		return 1;
	}
	if (o.dlts)
		return list_dlts();
	if (o.config)
		return list_config();
	if (!o.capture)
		return check_filter(o.filter);
	return capture(o, card, sid);
}
