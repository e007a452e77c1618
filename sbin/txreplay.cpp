// txreplay: sends the frames of a pcap file through a transmit slot.
//
// Timing: the file's own (default), a fixed packet rate (-R), a fixed bit
// rate (-M), or as fast as the ring takes them (-t).  The whole file is
// checked before anything is sent: link type Ethernet, every frame short
// enough for one send record, no truncated record.
#include <pcap/pcap.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tool_support.h"
#include "tx_utils.h"

namespace {

void usage(const char *prog)
{
	std::printf("Usage :\n"
		    "    %s -i <dev_name> -r <file.pcap> [-j <stream_id>] [-p <port>] [-l <loops>]\n"
		    "        [-R <pps> | -M <mbps> | -t] [-q]\n\n"
		    "    -- sends the frames of a pcap file through transmit stream <stream_id> (default 0)\n"
		    "    -- port: Ethernet port 0..3 to send on (default 0)\n"
		    "    -- loops: times to send the file (default 1; 0: until Ctrl-C)\n"
		    "    -- timing: the file's own (default), -R packets per second, -M megabits per second,\n"
		    "       -t as fast as the ring takes them\n"
		    "    -- -q: no progress line and no summary\n\n",
		    prog);
}

enum class Timing { file, pps, mbps, top };

struct Options {
	const char *file = nullptr;
	int sid = 0;
	int port = 0;
	long long loops = 1;
	Timing timing = Timing::file;
	double rate = 0;
	bool quiet = false;
};

bool parse_rate(const char *text, double *out)
{
	char *end = nullptr;
	errno = 0;
	const double v = std::strtod(text, &end);
	if (errno != 0 || end == text || *end != '\0' || !(v > 0) || !std::isfinite(v))
		return false;
	*out = v;
	return true;
}

bool any_count(int) { return true; }

// Reads the options into o; NULL device with exit_status set when the run
// ends here.
char *parse(int argc, char **argv, Options *o, int &exit_status)
{
	static const vr::tool::OptionRules rules {"i:r:j:p:l:R:M:tq?", usage, any_count};
	int timings = 0;
	char *dev = vr::tool::parse_options(argc, argv, rules, [&](int opt, char *arg) {
		long long v;
		switch (opt) {
		case 'r': o->file = arg; return true;
		case 'q': o->quiet = true; return true;
		case 't':
			o->timing = Timing::top;
			timings++;
			return true;
		case 'j':
			if (vr::tool::parse_number(arg, 0, VR_MAX_STREAMS - 1, &v)) {
				o->sid = static_cast<int>(v);
				return true;
			}
			std::fprintf(stderr, "txreplay: stream id %s is not a number in 0..%d\n", arg, VR_MAX_STREAMS - 1);
			return false;
		case 'p':
			if (vr::tool::parse_number(arg, 0, 3, &v)) {
				o->port = static_cast<int>(v);
				return true;
			}
			std::fprintf(stderr, "txreplay: port %s is not a number in 0..3\n", arg);
			return false;
		case 'l':
			if (vr::tool::parse_number(arg, 0, INT64_MAX, &v)) {
				o->loops = v;
				return true;
			}
			std::fprintf(stderr, "txreplay: loop count %s is not a number >= 0\n", arg);
			return false;
		case 'R':
		case 'M':
			if (!parse_rate(arg, &o->rate)) {
				std::fprintf(stderr, "txreplay: rate %s must be a number above 0\n", arg);
				return false;
			}
			o->timing = opt == 'R' ? Timing::pps : Timing::mbps;
			timings++;
			return true;
		}
		return false;
	}, exit_status);
	if (dev != nullptr && (optind != argc || o->file == nullptr || timings > 1)) {
		if (timings > 1)
			std::fprintf(stderr, "txreplay: give at most one of -R, -M and -t\n");
		usage(argv[0]);
		exit_status = vr::tool::kExitFail;
		return nullptr;
	}
	return dev;
}

pcap_t *open_capture(const char *file)
{
	char err[PCAP_ERRBUF_SIZE];
	pcap_t *p = ::pcap_open_offline_with_tstamp_precision(file, PCAP_TSTAMP_PRECISION_NANO, err);
	if (p == nullptr)
		std::fprintf(stderr, "txreplay: cannot read %s: %s\n", file, err);
	return p;
}

struct FileInfo {
	unsigned long long packets = 0, bytes = 0;
};

// Reads the whole file once: it must be Ethernet, whole, and every frame
// must fit one send record.
bool check_file(const char *file, FileInfo *info)
{
	pcap_t *p = open_capture(file);
	if (p == nullptr)
		return false;
	bool ok = true;
	if (::pcap_datalink(p) != DLT_EN10MB) {
		std::fprintf(stderr, "txreplay: %s has link type %s; only Ethernet can be sent\n", file,
			     ::pcap_datalink_val_to_name(::pcap_datalink(p)));
		ok = false;
	}
	pcap_pkthdr *h;
	const u_char *data;
	int rc;
	while (ok && (rc = ::pcap_next_ex(p, &h, &data)) == 1) {
		if (h->caplen > TX_MAX_FRAME_LEN) {
			std::fprintf(stderr, "txreplay: %s: frame %llu is %u bytes; a send record holds at most %d\n",
				     file, info->packets + 1, h->caplen, TX_MAX_FRAME_LEN);
			ok = false;
		}
		info->packets++;
		info->bytes += h->caplen;
	}
	if (ok && rc == PCAP_ERROR) {
		std::fprintf(stderr, "txreplay: %s: %s (after %llu frames)\n", file, ::pcap_geterr(p), info->packets);
		ok = false;
	}
	::pcap_close(p);
	return ok;
}

double now_s()
{
	timespec t;
	::clock_gettime(CLOCK_MONOTONIC, &t);
	return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Waits until `when` (monotonic seconds) or a stop.
void wait_until(double when)
{
	for (;;) {
		const double left = when - now_s();
		if (left <= 0 || !glob_loop_flag)
			return;
		if (left > 100e-6) {
			const double nap = left - 50e-6;
			timespec ts {static_cast<time_t>(nap), static_cast<long>((nap - std::floor(nap)) * 1e9)};
			::nanosleep(&ts, nullptr);
		}
	}
}

struct Progress {
	unsigned long long packets = 0, bytes = 0;
	double start = 0, last_print = 0;
};

void report(const Progress &pr, bool final)
{
	const double secs = now_s() - pr.start;
	const double pps = secs > 0 ? static_cast<double>(pr.packets) / secs : 0;
	const double mbps = secs > 0 ? static_cast<double>(pr.bytes) * 8 / secs / 1e6 : 0;
	std::fprintf(stderr, "%ssent %llu packets (%llu bytes) in %.3f s: %.0f pps, %.3f Mbps%s",
		     final ? "" : "\r", pr.packets, pr.bytes, secs, pps, mbps, final ? "\n" : "");
}

// Puts one frame into the ring, waiting while it is full.
bool put_frame(tx_app_entry *app, const u_char *data, int len, int port, bool flush_each)
{
	for (;;) {
		const int rc = tx_put_pkt(app, data, len, port);
		if (rc == 1) {
			if (flush_each)
				tx_flush(app);
			return true;
		}
		if (rc < 0)
			return false;
		tx_flush(app);  // the card drains only what it has been given
		if (!glob_loop_flag)
			return false;
		::usleep(20);
	}
}

int replay(const Options &o, tx_app_entry *app)
{
	Progress pr;
	pr.start = pr.last_print = now_s();
	double next_due = pr.start;
	const bool paced = o.timing != Timing::top;
	for (long long loop = 0; glob_loop_flag && (o.loops == 0 || loop < o.loops); loop++) {
		pcap_t *p = open_capture(o.file);
		if (p == nullptr)
			return 1;
		pcap_pkthdr *h;
		const u_char *data;
		double first_ts = -1, loop_start = now_s();
		while (glob_loop_flag && ::pcap_next_ex(p, &h, &data) == 1) {
			const double ts = static_cast<double>(h->ts.tv_sec) + static_cast<double>(h->ts.tv_usec) * 1e-9;
			if (o.timing == Timing::file) {
				if (first_ts < 0)
					first_ts = ts;
				wait_until(loop_start + (ts - first_ts));
			} else if (paced) {
				wait_until(next_due);
				next_due += o.timing == Timing::pps ? 1.0 / o.rate
								    : static_cast<double>(h->caplen) * 8 / (o.rate * 1e6);
			}
			if (!put_frame(app, data, static_cast<int>(h->caplen), o.port, paced))
				break;
			pr.packets++;
			pr.bytes += h->caplen;
			if ((pr.packets & 31) == 0) {
				tx_flush(app);
				if (!o.quiet && now_s() - pr.last_print >= 1.0) {
					report(pr, false);
					pr.last_print = now_s();
				}
			}
		}
		::pcap_close(p);
		tx_flush(app);
	}
	if (!o.quiet) {
		if (pr.last_print > pr.start)
			std::fputc('\n', stderr);
		report(pr, true);
	}
	return 0;
}

}  // namespace

int main(int argc, char **argv)
{
	Options o;
	int status = 0;
	char *dev = parse(argc, argv, &o, status);
	if (dev == nullptr)
		return status;
	FileInfo info;
	if (!check_file(o.file, &info))
		return 1;

	static dev_handler dh;
	// Errors of this program go to standard error (its output may be data).
	vr::tool::HeldStream<vr::tool::TxKind> stream(dh, vr::tool::data_report("txreplay"));
	if (!stream.open(dev, o.sid) || !stream.attach())
		return stream.report().fail_status;
	vr::tool::catch_stop_signals();
	return replay(o, stream.app());
}
