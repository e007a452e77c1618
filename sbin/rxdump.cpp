// rxdump: captures one receive stream to a pcap file.
//
// It reads the stream as a slave reader, so the stream's privileged
// application receives exactly what it would without it.  The card's
// arrival times become the pcap timestamps (microseconds, or nanoseconds
// with -n).  A BPF expression (-f) keeps only the frames it matches.  The
// capture itself is shared with virelan-extcap (stream_capture.h).
#include <unistd.h>

#include <cstdio>

#include "stream_capture.h"
#include "tool_support.h"

namespace {

void usage(const char *prog)
{
	std::printf("Usage :\n"
		    "    %s -i <dev_name> -w <file|-> [-j <stream_id>] [-c <pkt_num>] [-s <snaplen>]\n"
		    "        [-f <filter>] [-n] [-q] [-b]\n\n"
		    "    -- captures receive stream <stream_id> (default 0) to a pcap file; - is standard output\n"
		    "    -- pkt_num: stop after this many packets written (default 0: until Ctrl-C)\n"
		    "    -- snaplen: bytes kept of each frame (default 0: 65535)\n"
		    "    -- filter: a BPF expression, as tcpdump takes it\n"
		    "    -- -n: nanosecond timestamps; -q: no summary\n"
		    "    -- -b: poll the stream without sleeping while nothing comes (default: wait, sleeping)\n\n",
		    prog);
}

struct Options {
	vr::tool::CaptureOptions capture;
	bool quiet = false;
};

bool any_count(int) { return true; }

// Reads the options into o; NULL device with exit_status set when the run
// ends here.
char *parse(int argc, char **argv, Options *o, int &exit_status)
{
	static const vr::tool::OptionRules rules {"i:w:j:c:s:f:nqb?", usage, any_count};
	char *dev = vr::tool::parse_options(argc, argv, rules, [&](int opt, char *arg) {
		long long v;
		switch (opt) {
		case 'w': o->capture.file = arg; return true;
		case 'f': o->capture.filter = arg; return true;
		case 'n': o->capture.nano = true; return true;
		case 'q': o->quiet = true; return true;
		case 'b': o->capture.spin = true; return true;
		case 'j':
			if (vr::tool::parse_number(arg, 0, VR_MAX_STREAMS - 1, &v)) {
				o->capture.sid = static_cast<int>(v);
				return true;
			}
			std::fprintf(stderr, "rxdump: stream id %s is not a number in 0..%d\n", arg, VR_MAX_STREAMS - 1);
			return false;
		case 'c':
			if (vr::tool::parse_number(arg, 0, INT64_MAX, &v)) {
				o->capture.count = static_cast<unsigned long long>(v);
				return true;
			}
			std::fprintf(stderr, "rxdump: packet count %s is not a number >= 0\n", arg);
			return false;
		case 's':
			if (vr::tool::parse_number(arg, 0, 65535, &v)) {
				o->capture.snaplen = v == 0 ? 65535 : static_cast<int>(v);
				return true;
			}
			std::fprintf(stderr, "rxdump: snap length %s is not a number in 0..65535\n", arg);
			return false;
		}
		return false;
	}, exit_status);
	if (dev != nullptr && (optind != argc || o->capture.file == nullptr)) {
		usage(argv[0]);
		exit_status = vr::tool::kExitFail;
		return nullptr;
	}
	return dev;
}

}  // namespace

int main(int argc, char **argv)
{
	Options o;
	int status = 0;
	char *dev = parse(argc, argv, &o, status);
	if (dev == nullptr)
		return status;

	// Errors of this program go to standard error (its output may be data).
	const vr::tool::Report report = vr::tool::data_report("rxdump");
	vr::tool::CaptureResult r;
	if (!vr::tool::capture_stream(dev, o.capture, report, &r))
		return report.fail_status;
	if (!o.quiet)
		std::fprintf(stderr, "%llu packets captured\n%llu packets received by filter\n"
			     "%llu packets dropped by the reader\n",
			     r.written, r.seen, r.lost);
	return r.card_gone ? report.fail_status : 0;
}
