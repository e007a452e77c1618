#include "stream_capture.h"

#include <pcap/pcap.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "reg_access.h"
#include "tool_support.h"

namespace vr::tool {

namespace {

// The pcap writer and the filter, on a dead handle of the right precision.
struct Writer {
	pcap_t *pcap = nullptr;
	pcap_dumper_t *dump = nullptr;
	bpf_program prog {};
	bool has_filter = false;

	// data: standard output's stream for "-" (see keep_stdout_for_data);
	// the writer owns it from here on.
	bool open(const CaptureOptions &o, FILE *data, const Report &report)
	{
		pcap = ::pcap_open_dead_with_tstamp_precision(
			DLT_EN10MB, o.snaplen, o.nano ? PCAP_TSTAMP_PRECISION_NANO : PCAP_TSTAMP_PRECISION_MICRO);
		if (pcap == nullptr) {
			report.error("cannot set up the capture writer\n");
			return false;
		}
		if (o.filter != nullptr) {
			if (::pcap_compile(pcap, &prog, o.filter, 1, PCAP_NETMASK_UNKNOWN) != 0) {
				report.error("bad filter \"%s\": %s\n", o.filter, ::pcap_geterr(pcap));
				return false;
			}
			has_filter = true;
		}
		dump = data != nullptr ? ::pcap_dump_fopen(pcap, data) : ::pcap_dump_open(pcap, o.file);
		if (dump == nullptr) {
			report.error("cannot write %s: %s\n", o.file, ::pcap_geterr(pcap));
			return false;
		}
		return true;
	}
	// Hands what is buffered to the file; false once its reader has gone
	// (a pipe or FIFO whose reading end is closed: a write fails, or, with
	// nothing to write, poll says so).
	bool flush()
	{
		if (::pcap_dump_flush(dump) != 0)
			return false;
		pollfd p {::fileno(::pcap_dump_file(dump)), 0, 0};
		return ::poll(&p, 1, 0) <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0;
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
FILE *keep_stdout_for_data(const Report &report)
{
	std::fflush(stdout);
	const int fd = ::dup(STDOUT_FILENO);
	FILE *data = fd < 0 ? nullptr : ::fdopen(fd, "wb");
	if (data == nullptr || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
		report.error("cannot keep standard output for the capture: %s\n", std::strerror(errno));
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

struct Progress {
	unsigned long long overrun = 0;    // records torn while copied
	unsigned long long card_base = 0;  // the card's stream counter at the attach
};

void count_lost(void *hw, int sid, const rx_app_entry *app, const Progress &p, CaptureResult *r)
{
	const unsigned long long written = vr::reg64(hw, VR_REG_RX_PKTS(sid)) - p.card_base;
	const unsigned long long whole = app->rx_pkts - p.overrun;
	r->lost = written > whole ? written - whole : 0;
}

// Writes one record; false when the card overwrote it while it was copied.
bool take(const CaptureOptions &o, Writer &w, rx_stream *rx, int slot, const pkt_header *h, Progress *p,
	  CaptureResult *r)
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
		p->overrun++;
		return false;
	}
	r->seen++;
	pcap_pkthdr ph {};
	ph.ts.tv_sec = t.sec;
	const unsigned long ns = static_cast<unsigned long>(t.nsec5) * 5;
	ph.ts.tv_usec = static_cast<suseconds_t>(o.nano ? ns : ns / 1000);
	ph.len = len;
	ph.caplen = len < static_cast<unsigned>(o.snaplen) ? len : static_cast<unsigned>(o.snaplen);
	if (w.has_filter && ::pcap_offline_filter(&w.prog, &ph, frame) == 0)
		return true;
	::pcap_dump(reinterpret_cast<u_char *>(w.dump), &ph, frame);
	r->written++;
	return true;
}

}  // namespace

bool filter_compiles(const char *filter, std::string *error)
{
	pcap_t *pcap = ::pcap_open_dead(DLT_EN10MB, 65535);
	if (pcap == nullptr) {
		*error = "cannot set up a filter compiler";
		return false;
	}
	bpf_program prog {};
	const bool ok = ::pcap_compile(pcap, &prog, filter, 1, PCAP_NETMASK_UNKNOWN) == 0;
	if (ok)
		::pcap_freecode(&prog);
	else
		*error = ::pcap_geterr(pcap);
	::pcap_close(pcap);
	return ok;
}

bool capture_stream(char *dev_name, const CaptureOptions &o, const Report &report, CaptureResult *r)
{
	FILE *data = nullptr;
	if (std::strcmp(o.file, "-") == 0 && (data = keep_stdout_for_data(report)) == nullptr)
		return false;
	static dev_handler dh;
	HeldStream<RxKind> stream(dh, report);
	Writer w;
	if (!stream.open(dev_name, o.sid) || !w.open(o, data, report)) {
		if (w.dump == nullptr && data != nullptr)
			std::fclose(data);
		return false;
	}
	// Before the first flush: a reader that goes away ends the capture
	// through a failed write, not through the signal.  The file's header
	// goes out at once, so a reader sees the capture has started.
	::signal(SIGPIPE, SIG_IGN);
	if (!w.flush()) {
		r->output_closed = true;
		return true;
	}
	Progress p;
	const bool attached = stream.attach();
	p.card_base = vr::reg64(dh.hw_vaddr, VR_REG_RX_PKTS(o.sid));
	if (!attached)
		return false;
	const int slot = stream.slot();
	rx_stream *rx = stream.region();
	rx_app_entry *app = stream.app();
	rx_config_app_prior(app, 1);          // a slave: never the privileged reader
	rx_config_app_valid_buf_size(app, 1); // hand out every record at once
	catch_stop_signals();

	// How long one wait for a record lasts before the loop looks at the
	// card, the output and a stop again.
	constexpr int kWaitMs = 100;
	time_t last_look = std::time(nullptr);
	while (glob_loop_flag && (o.count == 0 || r->written < o.count)) {
		auto *h = static_cast<pkt_header *>(rx_get_pkt(rx, slot));
		if (h == nullptr) {
			count_lost(dh.hw_vaddr, o.sid, app, p, r);
			if (!w.flush()) {
				r->output_closed = true;
				break;
			}
			// Nothing coming: once a second, make sure the card is
			// still there to send anything.
			if (const time_t now = std::time(nullptr); now != last_look) {
				last_look = now;
				if (device_alive(&dh) != 1) {
					r->card_gone = true;
					break;
				}
			}
			if (o.spin)
				continue;
			// Sleeps while nothing comes (a stop ends the wait early).
			h = static_cast<pkt_header *>(rx_wait_pkt(rx, slot, kWaitMs));
			if (h == nullptr) {
				// Caught up at the end of the wait (perhaps after
				// starting again at the card within it): what this
				// reader never got whole is known now, even if a
				// stop ends the loop here.
				count_lost(dh.hw_vaddr, o.sid, app, p, r);
				continue;
			}
		}
		if (!take(o, w, rx, slot, h, &p, r))
			rx_resync(rx, slot);  // start again where the card is now
	}
	if (!w.flush())
		r->output_closed = true;
	stream.close();
	return true;
}

}  // namespace vr::tool
