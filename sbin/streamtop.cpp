// streamtop: for every reader of every receive stream and every sender of
// every transmit stream of one card (or of one stream id), how free its
// buffer is and how fast it receives, drops or sends.  Two samples of the
// counters, an interval apart, give totals and per-second rates; with -t
// the report repeats until Ctrl-C.  It maps the stream regions but never
// takes a slot.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "reg_access.h"
#include "rx_utils.h"
#include "tool_support.h"
#include "tx_utils.h"

namespace {

dev_handler dev;

using ul = unsigned long;

constexpr int kDefaultWait = 2;  // seconds before the one report without -t
constexpr int kMbpsShift = 17;   // bytes >> 17: megabits, near enough

// One sample of a reader's counters.
struct RxSample {
	ul pkts = 0, bytes = 0, drop_pkts = 0, drop_bytes = 0;
};

// One sample of a sender's counters.
struct TxSample {
	ul pkts = 0, bytes = 0;
};

// Previous samples, per stream and slot; zero until a slot is first seen.
RxSample rx_prev[VR_MAX_STREAMS][VR_RX_APP_SLOTS];
TxSample tx_prev[VR_MAX_STREAMS][VR_TX_APP_SLOTS];

// Streams first..last-1 of each kind are shown.
struct Streams {
	int rx_first, rx_last, tx_first, tx_last;
};

void usage(const char *prog)
{
	std::puts("Usage :");
	std::printf("    %s -i <dev_name> [-t time_of_refresh_interal] [-s stream_id]\n\n", prog);
	std::puts("    -- used to get rx stream, tx stream and applications status");
	std::puts("");
}

// A reader's counters now.  Its drops come from the card's stream counters
// when it is the privileged application (prior 0); a slave's own drop
// counters count only while the stream's CPU is busier than the slave can
// stand (cpu_usage above safe_cpu_usage), else its previous drops stay.
RxSample sample_rx(int sid, const rx_app_entry &a, const RxSample &prev)
{
	RxSample s;
	s.pkts = a.rx_pkts;
	s.bytes = a.rx_bytes;
	if (a.prior == 0) {
		s.drop_pkts = vr::reg64(dev.hw_vaddr, VR_REG_RX_DROP_PKTS(sid));
		s.drop_bytes = vr::reg64(dev.hw_vaddr, VR_REG_RX_DROP_BYTES(sid));
	} else if (dev.drv_info->cpu_usage[sid][0] > a.safe_cpu_usage) {
		s.drop_pkts = a.drop_pkts;
		s.drop_bytes = a.drop_bytes;
	} else {
		s.drop_pkts = prev.drop_pkts;
		s.drop_bytes = prev.drop_bytes;
	}
	return s;
}

// Share of the buffer, 0..1, that a reader has free: for the privileged
// application the room between the card's write position and its read
// position (a reader that has caught up shows 0); for a slave the share of
// packets it received rather than dropped (0 when it has seen none).
double rx_free_ratio(const rx_app_entry &a, const RxSample &s, __u32 write)
{
	if (a.prior != 0) {
		const ul seen = s.pkts + s.drop_pkts;
		return seen == 0 ? 0.0 : static_cast<double>(s.pkts) / static_cast<double>(seen);
	}
	if (a.pkt_buf_size <= 0)
		return 0.0;
	const auto size = static_cast<__u32>(a.pkt_buf_size);
	const __u32 free_bytes = vr::tool::ring_distance(write, static_cast<__u32>(a.read_ptr), size);
	return static_cast<double>(free_bytes) / static_cast<double>(size);
}

ul per_second(ul now, ul before, ul interval)
{
	return (now - before) / interval;
}

ul mbps(ul now, ul before, ul interval)
{
	return ((now - before) >> kMbpsShift) / interval;
}

void report_rx(const Streams &set, ul interval)
{
	// Sample every reader first, then print.
	RxSample cur[VR_MAX_STREAMS][VR_RX_APP_SLOTS];
	__u32 write[VR_MAX_STREAMS];
	for (int sid = set.rx_first; sid < set.rx_last; sid++) {
		for (int j = 0; j < VR_RX_APP_SLOTS; j++) {
			const rx_app_entry &a = dev.rx[sid]->app_entries[j];
			if (a.pid != 0)
				cur[sid][j] = sample_rx(sid, a, rx_prev[sid][j]);
		}
		write[sid] = vr::reg32(dev.hw_vaddr, VR_REG_RX_WRITE_PTR(sid));
	}

	const time_t now = std::time(nullptr);
	std::printf("\nTime : %s", std::asctime(std::localtime(&now)));
	std::puts("SId AppId FreeBuf(Rx)Ratio\t TotalRx  \t\tTotalDrop   Rx(pps)\t Rx(Mbps) Drop(pps) Drop(Mbps)");
	for (int sid = set.rx_first; sid < set.rx_last; sid++) {
		for (int j = 0; j < VR_RX_APP_SLOTS; j++) {
			const rx_app_entry &a = dev.rx[sid]->app_entries[j];
			if (a.pid == 0)
				continue;
			const RxSample &c = cur[sid][j];
			RxSample &p = rx_prev[sid][j];
			std::printf("%d %6d  ", sid, a.app_id);
			std::printf("%9.5f  %20lu  %20lu  %10lu  %9lu  %10lu  %9lu \n",
				    100.0 * rx_free_ratio(a, c, write[sid]), c.pkts, c.drop_pkts,
				    per_second(c.pkts, p.pkts, interval), mbps(c.bytes, p.bytes, interval),
				    per_second(c.drop_pkts, p.drop_pkts, interval),
				    mbps(c.drop_bytes, p.drop_bytes, interval));
			p = c;
		}
	}
}

void report_tx(const Streams &set, ul interval)
{
	TxSample cur[VR_MAX_STREAMS][VR_TX_APP_SLOTS];
	__u32 write[VR_MAX_STREAMS][VR_TX_APP_SLOTS];
	for (int sid = set.tx_first; sid < set.tx_last; sid++) {
		for (int j = 0; j < VR_TX_APP_SLOTS; j++) {
			const tx_app_entry &a = dev.tx[sid]->app_entries[j];
			if (a.pid != 0)
				cur[sid][j] = {a.tx_pkts, a.tx_bytes};
			write[sid][j] = vr::reg32(dev.hw_vaddr, VR_REG_TX_WRITE_PTR(sid, j));
		}
	}

	std::puts("\tSId AppId FreeBuf(Tx)Ratio\t TotalTx\t\t Tx(pps)    Tx(Mbps)");
	for (int sid = set.tx_first; sid < set.tx_last; sid++) {
		for (int j = 0; j < VR_TX_APP_SLOTS; j++) {
			const tx_app_entry &a = dev.tx[sid]->app_entries[j];
			if (a.pid == 0)
				continue;
			const TxSample &c = cur[sid][j];
			TxSample &p = tx_prev[sid][j];
			const __u32 free_bytes = vr::tool::ring_distance(write[sid][j],
									 static_cast<__u32>(a.read_ptr),
									 a.tx_buf_size);
			const double ratio = a.tx_buf_size == 0 ? 0.0
						: static_cast<double>(free_bytes) / a.tx_buf_size;
			std::printf("%d %6d  ", sid, j);
			std::printf("%9.5f  %20lu  %20lu  %10lu\n", 100.0 * ratio, c.pkts,
				    per_second(c.pkts, p.pkts, interval), mbps(c.bytes, p.bytes, interval));
			p = c;
		}
	}
}

// The first sample: every occupied slot's counters become its previous ones.
void first_sample(const Streams &set)
{
	for (int sid = set.rx_first; sid < set.rx_last; sid++) {
		for (int j = 0; j < VR_RX_APP_SLOTS; j++) {
			const rx_app_entry &a = dev.rx[sid]->app_entries[j];
			if (a.pid != 0)
				rx_prev[sid][j] = sample_rx(sid, a, rx_prev[sid][j]);
		}
	}
	for (int sid = set.tx_first; sid < set.tx_last; sid++) {
		for (int j = 0; j < VR_TX_APP_SLOTS; j++) {
			const tx_app_entry &a = dev.tx[sid]->app_entries[j];
			if (a.pid != 0)
				tx_prev[sid][j] = {a.tx_pkts, a.tx_bytes};
		}
	}
}

}  // namespace

int main(int argc, char **argv)
{
	int interval = 0;
	int only_sid = -1;
	const vr::tool::OptionRules rules {"i:t:s:?", usage, [](int n) { return n == 2 || n == 4 || n == 6; }};
	int status;
	char *dev_name = vr::tool::parse_options(argc, argv, rules, [&](int opt, char *arg) {
		if (opt == 't')
			return vr::tool::parse_interval(arg, &interval);
		if (opt == 's') {
			only_sid = std::atoi(arg);
			return only_sid >= 0 && only_sid < VR_MAX_STREAMS;
		}
		return true;
	}, status);
	if (dev_name == nullptr)
		return status;

	vr::tool::Card card(dev, vr::tool::kSystemReport);
	if (!card.open(dev_name, "\nError: can not open device %s\n"))
		return card.report().fail_status;
	Streams set {};
	if (only_sid >= 0) {
		set = {only_sid, only_sid + 1, only_sid, only_sid + 1};
	} else {
		set.rx_last = vr::tool::stream_count(static_cast<__u32>(rx_get_stream_num(&dev)));
		set.tx_last = vr::tool::stream_count(static_cast<__u32>(tx_get_stream_num(&dev)));
	}
	vr::tool::catch_sigint();
	if (!vr::tool::map_streams(dev, dev.rx, rx_map_mem, set.rx_first, set.rx_last,
				   "\n Error: failed to map rx stream %d in device %s!\n") ||
	    !vr::tool::map_streams(dev, dev.tx, tx_map_mem, set.tx_first, set.tx_last,
				   "\n Error: failed to map tx stream %d in device %s!\n"))
		return card.report().fail_status;

	first_sample(set);
	const int wait = interval > 0 ? interval : kDefaultWait;
	const bool card_stayed = vr::tool::report_loop(dev, interval, wait, [&] {
		report_rx(set, static_cast<ul>(wait));
		report_tx(set, static_cast<ul>(wait));
		return true;
	});
	return card_stayed ? 0 : card.report().fail_status;
}
