// vr_tx: the state of every transmit stream of one card — the senders'
// counters and positions and the card's position registers of both slots —
// once, or every few seconds until Ctrl-C.  It maps the stream regions but
// never takes a sender slot.
#include <cstdio>

#include "reg_access.h"
#include "tool_support.h"
#include "tx_utils.h"

namespace {

dev_handler glob_dev;

using ull = unsigned long long;

// size: the buffer size the hardware section uses; it follows the last
// sender slot shown, from one report to the next.
void report(int sn, __u32 &size)
{
	void *hw = glob_dev.hw_vaddr;

	std::puts("\n--tx stream status--");
	std::puts("[application]---tx pkts-----tx bytes-----sw_r_ptr---sw_w_ptr---filled_data_buff---sw_buf_size");
	ull sum_pkts = 0, sum_bytes = 0;
	for (int i = 0; i < sn; i++) {
		std::printf("Stream[%d]---\n", i);
		for (int slot = 0; slot < VR_TX_APP_SLOTS; slot++) {
			const tx_app_entry &a = glob_dev.tx[i]->app_entries[slot];
			if (a.pid == 0)
				continue;
			const auto r = static_cast<__u32>(a.read_ptr), w = static_cast<__u32>(a.write_ptr);
			std::printf("[%d]: %16llu %16llu %8x %8x %8x %8x\n", slot,
				    static_cast<ull>(a.tx_pkts), static_cast<ull>(a.tx_bytes), r, w,
				    vr::tool::ring_distance(r, w, a.tx_buf_size), a.tx_buf_size);
			sum_pkts += a.tx_pkts;
			sum_bytes += a.tx_bytes;
			size = a.tx_buf_size;
		}
	}
	std::puts("[sum_tx_status]:-----tx_pkts----------tx_bytes");
	std::printf("\t\t\t%-16llu %-16llu \n", sum_pkts, sum_bytes);

	std::puts("[hardware]---------read-----------write-----filled_data_buff-----buf_size");
	for (int i = 0; i < sn; i++) {
		std::printf("[s%2d]--\n", i);
		for (int slot = 0; slot < VR_TX_APP_SLOTS; slot++) {
			const __u32 r = vr::reg32(hw, VR_REG_TX_READ_PTR(i, slot));
			const __u32 w = vr::reg32(hw, VR_REG_TX_WRITE_PTR(i, slot));
			std::printf("app[%d]: %15x %15x %15x %15x\n", slot, r, w,
				    vr::tool::ring_distance(r, w, size), size);
		}
		std::puts("");
	}
}

}  // namespace

// 0, also when the card cannot be opened; -1 when it went away during the
// run.
int vr_tx_stat(char *dev_name, int interval)
{
	vr::tool::Card card(glob_dev, vr::tool::kSystemReport);
	if (!card.open(dev_name, "\nError: can not open device %s\n")) {
		glob_loop_flag = 0;
		return 0;
	}
	const int sn = vr::tool::stream_count(static_cast<__u32>(tx_get_stream_num(&glob_dev)));
	__u32 size = vr::reg32(glob_dev.hw_vaddr, VR_REG_TX_BUF_SIZE);
	std::printf("-------------tx stream_num = %d\n", sn);
	return vr::tool::report_streams(glob_dev, glob_dev.tx, tx_map_mem, sn, interval, [&] { report(sn, size); })
		       ? 0
		       : card.report().fail_status;
}

int main(int argc, char **argv)
{
	return vr::tool::run_stat_command(argc, argv, vr_tx_stat);
}
