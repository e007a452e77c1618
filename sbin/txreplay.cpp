// txreplay: sends the frames of a pcap file through a transmit slot.
//
// Timing: the file's own (default), a fixed packet rate (-R), a fixed bit
// rate (-M), or as fast as the ring takes them (-t).  The whole file is
// checked before anything is sent: link type Ethernet, every frame short
// enough for one send record, no truncated file, at least one frame to
// send.  The check keeps the records in memory (up to 256 MiB), so that
// every loop sends what was checked without reading the file again.
// Records that hold no whole frame (shorter than an Ethernet header, or cut
// short by the capture's snap length) are skipped and counted.  The summary
// says what the card's port sent, from its counters.
#include <pcap/pcap.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "card_regs.h"
#include "reg_access.h"
#include "tool_support.h"
#include "tx_utils.h"
#include "txreplay_file.h"

namespace {

using vr::txreplay::FileInfo;
using vr::txreplay::Kept;
using vr::txreplay::Pass;
using vr::txreplay::Skip;
using vr::txreplay::check_file;
using vr::txreplay::Skipped;
using vr::txreplay::skip_of;
using vr::txreplay::skipped_text;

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

double now_s()
{
	timespec t;
	::clock_gettime(CLOCK_MONOTONIC, &t);
	return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct Progress {
	unsigned long long packets = 0, bytes = 0;
	Skipped skipped;
	double start = 0, last_print = 0;
	bool quiet = false;

	void print(bool final) const
	{
		const double secs = now_s() - start;
		const double pps = secs > 0 ? static_cast<double>(packets) / secs : 0;
		const double mbps = secs > 0 ? static_cast<double>(bytes) * 8 / secs / 1e6 : 0;
		std::fprintf(stderr, "%shanded %llu packets (%llu bytes) to the card in %.3f s: %.0f pps, %.3f Mbps%s",
			     final ? "" : "\r", packets, bytes, secs, pps, mbps, final ? "\n" : "");
	}
	// The progress line, at most once a second.
	void tick()
	{
		if (quiet || now_s() - last_print < 1.0)
			return;
		print(false);
		last_print = now_s();
	}
};

// Waits until `when` (monotonic seconds) or a stop, showing progress on
// the way.  Returns false on a stop.
bool wait_until(double when, Progress &pr)
{
	for (;;) {
		pr.tick();
		const double left = when - now_s();
		if (!glob_loop_flag)
			return false;
		if (left <= 0)
			return true;
		if (left > 100e-6) {
			// Short naps: a stop that comes just before one is seen soon.
			const double nap = std::min(left - 50e-6, 0.1);
			timespec ts {static_cast<time_t>(nap), static_cast<long>((nap - std::floor(nap)) * 1e9)};
			::nanosleep(&ts, nullptr);
		}
	}
}

// Puts one frame into the ring, waiting while it is full.
bool put_frame(tx_app_entry *app, const u_char *data, int len, int port, bool flush_each, Progress &pr)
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
		pr.tick();
		::usleep(20);
	}
}

int replay(const Options &o, const Kept &kept, tx_app_entry *app, Progress &pr)
{
	pr.start = pr.last_print = now_s();
	pr.quiet = o.quiet;
	double next_due = pr.start;
	const bool paced = o.timing != Timing::top;
	for (long long loop = 0; glob_loop_flag && (o.loops == 0 || loop < o.loops); loop++) {
		Pass pass(o.file, &kept);
		if (!pass.ok())
			return 1;
		const pcap_pkthdr *h;
		const u_char *data;
		double first_ts = -1, loop_start = now_s();
		while (glob_loop_flag && pass.next(&h, &data)) {
			if (const Skip why = skip_of(h); why != Skip::none) {
				pr.skipped.count(why);
				continue;
			}
			const double ts = static_cast<double>(h->ts.tv_sec) + static_cast<double>(h->ts.tv_usec) * 1e-9;
			bool due = true;
			if (o.timing == Timing::file) {
				if (first_ts < 0)
					first_ts = ts;
				due = wait_until(loop_start + (ts - first_ts), pr);
			} else if (paced) {
				due = wait_until(next_due, pr);
				next_due += o.timing == Timing::pps ? 1.0 / o.rate
								    : static_cast<double>(h->caplen) * 8 / (o.rate * 1e6);
			}
			// A stop that came while the frame waited for its time
			// leaves it unsent.
			if (!due || !put_frame(app, data, static_cast<int>(h->caplen), o.port, paced, pr))
				break;
			pr.packets++;
			pr.bytes += h->caplen;
			if ((pr.packets & 31) == 0) {
				tx_flush(app);
				pr.tick();
			}
		}
		tx_flush(app);
	}
	return 0;
}

// The port's transmit counters.
struct PortCount {
	unsigned long long packets = 0, bytes = 0;
};

PortCount port_count(void *hw, int port)
{
	return {vr::reg64(hw, VR_REG_PORT_TX_PKTS(port)), vr::reg64(hw, VR_REG_PORT_TX_BYTES(port))};
}

bool port_on(void *hw, int port)
{
	return (vr::reg32(hw, VR_REG_MAC_CTRL) >> port & 1u) != 0;
}

// Waits (a bounded time) until the card has taken every record of the slot
// and counted what it sent on the port; returns the port's counters then.
PortCount after_drain(void *hw, const tx_app_entry *app, int port, const PortCount &before,
		      unsigned long long handed)
{
	const double give_up = now_s() + 2.0;
	double drained_at = -1;
	for (;;) {
		const PortCount now = port_count(hw, port);
		const double t = now_s();
		const bool drained = *static_cast<volatile __u32 *>(app->hw_read_ptr) == static_cast<__u32>(app->write_ptr);
		if (drained && drained_at < 0)
			drained_at = t;
		// The counters follow the read position within the card's pass.
		if (now.packets - before.packets >= handed || t > give_up || (drained_at >= 0 && t - drained_at > 0.1))
			return now;
		::usleep(1000);
	}
}

void summary(const Options &o, const Progress &pr, void *hw, const tx_app_entry *app, const PortCount &before,
	     const char *dev)
{
	if (pr.last_print > pr.start)
		std::fputc('\n', stderr);
	pr.print(true);
	if (pr.skipped.total() > 0)
		std::fprintf(stderr, "skipped %llu records: %s\n", pr.skipped.total(), skipped_text(pr.skipped).c_str());
	const PortCount end = after_drain(hw, app, o.port, before, pr.packets);
	if (!port_on(hw, o.port))
		std::fprintf(stderr, "txreplay: warning: port %d of %s is off: the card sends nothing on it\n", o.port, dev);
	std::fprintf(stderr, "port %d sent %llu packets (%llu bytes)\n", o.port, end.packets - before.packets,
		     end.bytes - before.bytes);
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
	Kept kept;
	if (!check_file(o.file, &info, &kept))
		return 1;

	static dev_handler dh;
	// Errors of this program go to standard error (its output may be data).
	vr::tool::HeldStream<vr::tool::TxKind> stream(dh, vr::tool::data_report("txreplay"));
	if (!stream.open(dev, o.sid) || !stream.attach())
		return stream.report().fail_status;
	void *hw = dh.hw_vaddr;
	if (!port_on(hw, o.port))
		std::fprintf(stderr,
			     "txreplay: warning: port %d of %s is off: the card takes the frames but sends none "
			     "(ip link set %s up turns the ports on)\n",
			     o.port, dev, dev);
	const PortCount before = port_count(hw, o.port);
	vr::tool::catch_stop_signals();
	Progress pr;
	const int rc = replay(o, kept, stream.app(), pr);
	if (rc == 0 && !o.quiet)
		summary(o, pr, hw, stream.app(), before, dev);
	return rc;
}
