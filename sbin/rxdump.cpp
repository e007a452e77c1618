// rxdump: captures one receive stream to a pcap file.
//
// It reads the stream as a slave reader, so the stream's privileged
// application receives exactly what it would without it.  The card's
// arrival times become the pcap timestamps (microseconds, or nanoseconds
// with -n).  A BPF expression (-f) keeps only the frames it matches.
#include <pcap/pcap.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "reg_access.h"
#include "rx_utils.h"
#include "tool_support.h"

namespace {

void usage(const char *prog)
{
	std::printf("Usage :\n"
		    "    %s -i <dev_name> -w <file|-> [-j <stream_id>] [-c <pkt_num>] [-s <snaplen>]\n"
		    "        [-f <filter>] [-n] [-q]\n\n"
		    "    -- captures receive stream <stream_id> (default 0) to a pcap file; - is standard output\n"
		    "    -- pkt_num: stop after this many packets written (default 0: until Ctrl-C)\n"
		    "    -- snaplen: bytes kept of each frame (default 0: 65535)\n"
		    "    -- filter: a BPF expression, as tcpdump takes it\n"
		    "    -- -n: nanosecond timestamps; -q: no summary\n\n",
		    prog);
}

struct Options {
	const char *file = nullptr;
	int sid = 0;
	unsigned long long count = 0;
	int snaplen = 65535;
	const char *filter = nullptr;
	bool nano = false;
	bool quiet = false;
};

bool any_count(int) { return true; }

// Reads the options into o; NULL device with exit_status set when the run
// ends here.
char *parse(int argc, char **argv, Options *o, int &exit_status)
{
	static const vr::tool::OptionRules rules {"i:w:j:c:s:f:nq?", usage, any_count};
	char *dev = vr::tool::parse_options(argc, argv, rules, [&](int opt, char *arg) {
		long long v;
		switch (opt) {
		case 'w': o->file = arg; return true;
		case 'f': o->filter = arg; return true;
		case 'n': o->nano = true; return true;
		case 'q': o->quiet = true; return true;
		case 'j':
			if (vr::tool::parse_number(arg, 0, VR_MAX_STREAMS - 1, &v)) {
				o->sid = static_cast<int>(v);
				return true;
			}
			std::fprintf(stderr, "rxdump: stream id %s is not a number in 0..%d\n", arg, VR_MAX_STREAMS - 1);
			return false;
		case 'c':
			if (vr::tool::parse_number(arg, 0, INT64_MAX, &v)) {
				o->count = static_cast<unsigned long long>(v);
				return true;
			}
			std::fprintf(stderr, "rxdump: packet count %s is not a number >= 0\n", arg);
			return false;
		case 's':
			if (vr::tool::parse_number(arg, 0, 65535, &v)) {
				o->snaplen = v == 0 ? 65535 : static_cast<int>(v);
				return true;
			}
			std::fprintf(stderr, "rxdump: snap length %s is not a number in 0..65535\n", arg);
			return false;
		}
		return false;
	}, exit_status);
	if (dev != nullptr && (optind != argc || o->file == nullptr)) {
		usage(argv[0]);
		exit_status = vr::tool::kExitFail;
		return nullptr;
	}
	return dev;
}

// The pcap writer and the filter, on a dead handle of the right precision.
struct Writer {
	pcap_t *pcap = nullptr;
	pcap_dumper_t *dump = nullptr;
	bpf_program prog {};
	bool has_filter = false;

	// data: standard output's stream for "-w -" (see keep_stdout_for_data).
	bool open(const Options &o, FILE *data)
	{
		pcap = ::pcap_open_dead_with_tstamp_precision(
			DLT_EN10MB, o.snaplen, o.nano ? PCAP_TSTAMP_PRECISION_NANO : PCAP_TSTAMP_PRECISION_MICRO);
		if (pcap == nullptr) {
			std::fprintf(stderr, "rxdump: cannot set up the capture writer\n");
			return false;
		}
		if (o.filter != nullptr) {
			if (::pcap_compile(pcap, &prog, o.filter, 1, PCAP_NETMASK_UNKNOWN) != 0) {
				std::fprintf(stderr, "rxdump: bad filter \"%s\": %s\n", o.filter, ::pcap_geterr(pcap));
				return false;
			}
			has_filter = true;
		}
		dump = data != nullptr ? ::pcap_dump_fopen(pcap, data) : ::pcap_dump_open(pcap, o.file);
		if (dump == nullptr) {
			std::fprintf(stderr, "rxdump: cannot write %s: %s\n", o.file, ::pcap_geterr(pcap));
			return false;
		}
		return true;
	}
	~Writer()
	{
		if (dump != nullptr)
			::pcap_dump_close(dump);
		if (has_filter)
			::pcap_freecode(&prog);
		if (pcap != nullptr)
			::pcap_close(pcap);
	}
};

// A capture written to standard output has it to itself: the capture gets
// a stream of its own on the same file, and standard output itself (where
// the libraries print their messages) goes to standard error for the rest
// of the run.  NULL after a message if that cannot be done.
FILE *keep_stdout_for_data()
{
	std::fflush(stdout);
	const int fd = ::dup(STDOUT_FILENO);
	FILE *data = fd < 0 ? nullptr : ::fdopen(fd, "wb");
	if (data == nullptr || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
		std::fprintf(stderr, "rxdump: cannot keep standard output for the capture: %s\n", std::strerror(errno));
		if (data != nullptr)
			std::fclose(data);
		else if (fd >= 0)
			::close(fd);
		return nullptr;
	}
	// In step with what the program itself prints on standard error.
	std::setvbuf(stdout, nullptr, _IOLBF, 0);
	return data;
}

struct Stats {
	unsigned long long seen = 0, written = 0, overrun = 0;
	// Records the card wrote into the stream since the attach, from its
	// per-stream counter, and how many of them were lost to this reader
	// (never handed out whole: lapped by the card while waiting, or torn
	// while copied).  Taken whenever the reader has caught up, so exact
	// once the stream is idle.
	unsigned long long card_base = 0, lost = 0;
};

void count_lost(void *hw, int sid, const rx_app_entry *app, Stats *st)
{
	const unsigned long long written = vr::reg64(hw, VR_REG_RX_PKTS(sid)) - st->card_base;
	const unsigned long long whole = app->rx_pkts - st->overrun;
	st->lost = written > whole ? written - whole : 0;
}

// Writes one record; false when the card overwrote it while it was copied.
bool take(const Options &o, Writer &w, rx_stream *rx, int slot, const pkt_header *h, Stats *st)
{
	static unsigned char frame[VR_RX_RECORD_MAX];
	const unsigned len = h->data_len > VR_PKT_HEADER_LEN ? h->data_len - VR_PKT_HEADER_LEN : 0;
	if (len > sizeof(frame))
		return false;
	const pkt_timer t = h->time;
	std::memcpy(frame, reinterpret_cast<const unsigned char *>(h) + VR_PKT_HEADER_LEN, len);
	// A slave is not protected: if the card has come round to the record
	// meanwhile, what was copied may be torn.
	if (rx_pkt_intact(rx, h, slot) != 1) {
		st->overrun++;
		return false;
	}
	st->seen++;
	pcap_pkthdr ph {};
	ph.ts.tv_sec = t.sec;
	const unsigned long ns = static_cast<unsigned long>(t.nsec5) * 5;
	ph.ts.tv_usec = static_cast<suseconds_t>(o.nano ? ns : ns / 1000);
	ph.len = len;
	ph.caplen = len < static_cast<unsigned>(o.snaplen) ? len : static_cast<unsigned>(o.snaplen);
	if (w.has_filter && ::pcap_offline_filter(&w.prog, &ph, frame) == 0)
		return true;
	::pcap_dump(reinterpret_cast<u_char *>(w.dump), &ph, frame);
	st->written++;
	return true;
}

}  // namespace

int main(int argc, char **argv)
{
	Options o;
	int status = 0;
	char *dev = parse(argc, argv, &o, status);
	if (dev == nullptr)
		return status;

	FILE *data = nullptr;
	if (std::strcmp(o.file, "-") == 0 && (data = keep_stdout_for_data()) == nullptr)
		return vr::tool::data_report("rxdump").fail_status;
	static dev_handler dh;
	// Errors of this program go to standard error (its output may be data).
	vr::tool::HeldStream<vr::tool::RxKind> stream(dh, vr::tool::data_report("rxdump"));
	Writer w;
	if (!stream.open(dev, o.sid) || !w.open(o, data)) {
		if (w.dump == nullptr && data != nullptr)
			std::fclose(data);
		return stream.report().fail_status;
	}
	Stats st;
	const bool attached = stream.attach();
	st.card_base = vr::reg64(dh.hw_vaddr, VR_REG_RX_PKTS(o.sid));
	if (!attached)
		return stream.report().fail_status;
	const int slot = stream.slot();
	rx_stream *rx = stream.region();
	rx_app_entry *app = stream.app();
	rx_config_app_prior(app, 1);          // a slave: never the privileged reader
	rx_config_app_valid_buf_size(app, 1); // hand out every record at once
	vr::tool::catch_stop_signals();

	bool card_gone = false;
	time_t last_look = std::time(nullptr);
	while (glob_loop_flag && (o.count == 0 || st.written < o.count)) {
		auto *h = static_cast<pkt_header *>(rx_get_pkt(rx, slot));
		if (h == nullptr) {
			count_lost(dh.hw_vaddr, o.sid, app, &st);
			::pcap_dump_flush(w.dump);
			// Nothing coming: once a second, make sure the card is
			// still there to send anything.
			if (const time_t now = std::time(nullptr); now != last_look) {
				last_look = now;
				if (device_alive(&dh) != 1) {
					card_gone = true;
					break;
				}
			}
			::usleep(200);
			continue;
		}
		if (!take(o, w, rx, slot, h, &st))
			rx_resync(rx, slot);  // start again where the card is now
	}
	::pcap_dump_flush(w.dump);
	const unsigned long long dropped = st.lost;
	stream.close();
	if (!o.quiet)
		std::fprintf(stderr, "%llu packets captured\n%llu packets received by filter\n"
			     "%llu packets dropped by the reader\n",
			     st.written, st.seen, dropped);
	return card_gone ? stream.report().fail_status : 0;
}
