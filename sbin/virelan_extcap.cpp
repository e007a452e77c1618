// virelan-extcap: the cards' receive streams as capture interfaces of
// Wireshark and tshark (the extcap interface).
//
// Wireshark runs the program from its extcap folder: once to list the
// interfaces (one per receive stream of every card this machine reaches,
// named <card>-rx<stream>), then per interface for its link type, its
// options and, to capture, with a FIFO to write a pcap stream into.  The
// capture is rxdump's (stream_capture.h): a slave reader, so the stream's
// privileged application receives exactly what it would without it.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "card_list.h"
#include "extcap_options.h"
#include "stream_capture.h"
#include "tool_support.h"

namespace {

using vr::extcap::kProg;
using vr::extcap::kStreamTag;
using vr::extcap::Options;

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
	switch (vr::extcap::parse_options(argc, argv, &o)) {
	case vr::extcap::Parsed::run: break;
	case vr::extcap::Parsed::help: return 0;
	case vr::extcap::Parsed::refused: return 1;
	}
	if (o.interfaces)
		return list_interfaces();
	std::string card;
	int sid = 0;
	if (!vr::extcap::split_interface(o.interface, &card, &sid)) {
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
