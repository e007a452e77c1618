// vr_rx: the state of every receive stream of one card — the readers'
// counters and positions, the card's position registers, and the card's
// per-stream counters — once, or every few seconds until Ctrl-C.  It maps
// the stream regions but never takes a reader slot.
#include <algorithm>
#include <cstdio>

#include "reg_access.h"
#include "rx_utils.h"
#include "tool_support.h"

namespace {

dev_handler glob_dev;

using ull = unsigned long long;

// The four counters of a reader or of the card, added up per report.
struct Sums {
	ull pkts = 0, bytes = 0, drop_pkts = 0, drop_bytes = 0;
	void add(ull p, ull b, ull dp, ull db)
	{
		pkts += p;
		bytes += b;
		drop_pkts += dp;
		drop_bytes += db;
	}
};

// What the stream's ring holds unread: behind the privileged reader's
// read position, or, when its slot is not in use, behind the in-use slot
// furthest behind; 0 with no slot in use.
__u32 hw_filled(void *hw, int sid, const __u32 (&rd)[VR_RX_APP_SLOTS], __u32 w, __u32 buf_size)
{
	const __u64 priv = vr::reg64(hw, VR_REG_RX_PRIV_SLOT(sid));
	if (priv < VR_RX_APP_SLOTS && rd[priv] != VR_RX_SLOT_UNUSED)
		return vr::tool::ring_distance(rd[priv], w, buf_size);
	__u32 filled = 0;
	for (const __u32 r : rd) {
		if (r != VR_RX_SLOT_UNUSED)
			filled = std::max(filled, vr::tool::ring_distance(r, w, buf_size));
	}
	return filled;
}

void report(int sn, __u32 buf_size)
{
	void *hw = glob_dev.hw_vaddr;

	std::puts("\n--rx stream status--");
	std::printf("[application]---rx pkts-----rx bytes-------drop pkts------drop bytes-----");
	std::puts("sw read ptr----sw write ptr---filled_data_buff");
	Sums apps;
	for (int i = 0; i < sn; i++) {
		std::printf("Stream[%d]--\n", i);
		for (int slot = 0; slot < VR_RX_APP_SLOTS; slot++) {
			const rx_app_entry &a = glob_dev.rx[i]->app_entries[slot];
			if (a.pid == 0)
				continue;
			const auto r = static_cast<__u32>(a.read_ptr), w = static_cast<__u32>(a.write_ptr);
			std::printf("[%d]: %15llu %15llu %15llu %15llu %15x %15x %15x \n", slot,
				    static_cast<ull>(a.rx_pkts), static_cast<ull>(a.rx_bytes),
				    static_cast<ull>(a.drop_pkts), static_cast<ull>(a.drop_bytes), r, w,
				    vr::tool::ring_distance(r, w, buf_size));
			apps.add(a.rx_pkts, a.rx_bytes, a.drop_pkts, a.drop_bytes);
		}
	}
	std::puts("[app_statics]:-------sum_rx pkts-----sum_rx bytes----sum_drop pkts---sum_drop bytes");
	std::printf("\t\t%16llu %16llu %16llu %16llu\n", apps.pkts, apps.bytes, apps.drop_pkts,
		    apps.drop_bytes);

	std::puts("\n--hw read/write pointers status--");
	std::puts("[stream]---read0------read1------read2------read3------write----filled_data_buff");
	for (int i = 0; i < sn; i++) {
		__u32 rd[VR_RX_APP_SLOTS];
		for (int slot = 0; slot < VR_RX_APP_SLOTS; slot++)
			rd[slot] = vr::reg32(hw, VR_REG_RX_READ_PTR(i, slot));
		const __u32 w = vr::reg32(hw, VR_REG_RX_WRITE_PTR(i));
		std::printf("[%2d]: %10x %10x %10x %10x %10x %10x\n", i, rd[0], rd[1], rd[2], rd[3], w,
			    hw_filled(hw, i, rd, w, buf_size));
	}

	std::puts("[pcie_statics]:------rx pkts-_-------rx bytes--------drop pkts-------drop bytes");
	Sums card;
	for (int i = 0; i < sn; i++) {
		const ull p = vr::reg64(hw, VR_REG_RX_PKTS(i)), b = vr::reg64(hw, VR_REG_RX_BYTES(i));
		const ull dp = vr::reg64(hw, VR_REG_RX_DROP_PKTS(i));
		const ull db = vr::reg64(hw, VR_REG_RX_DROP_BYTES(i));
		card.add(p, b, dp, db);
		std::printf("\t\t%12llu %16llu %16llu %16llu\n", p, b, dp, db);
	}
	std::puts("[pcie_statics_sum]:-----sum_rx pkts-----sum_rx bytes----sum_drop pkts---sum_drop bytes");
	std::printf("\t\t%19llu %16llu %16llu %16llu\n", card.pkts, card.bytes, card.drop_pkts,
		    card.drop_bytes);
}

}  // namespace

// 0, also when the card cannot be opened; -1 when it went away during the
// run.
int vr_rx_stat(char *dev_name, int interval)
{
	vr::tool::Card card(glob_dev, vr::tool::kSystemReport);
	if (!card.open(dev_name, "\nError: can not open device %s\n"))
		return 0;
	const int sn = vr::tool::stream_count(static_cast<__u32>(rx_get_stream_num(&glob_dev)));
	const __u32 buf_size = vr::reg32(glob_dev.hw_vaddr, VR_REG_RX_BUF_SIZE);
	std::printf("---------------stream_num = %d,stream_buf_size = 0x%x--------\n", sn, buf_size);
	return vr::tool::report_streams(glob_dev, glob_dev.rx, rx_map_mem, sn, interval, [&] { report(sn, buf_size); })
		       ? 0
		       : card.report().fail_status;
}

int main(int argc, char **argv)
{
	return vr::tool::run_stat_command(argc, argv, vr_rx_stat);
}
