// tovstat: the card's own traffic counters — the ports' MAC counters, the
// receive streams' drops, the match counters, optionally the IP counters of
// one IP version — and the senders' totals over every transmit slot; once,
// or every few seconds until Ctrl-C, optionally after clearing the card's
// counters.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "reg_access.h"
#include "tool_support.h"
#include "tx_utils.h"

namespace {

dev_handler dev;

using ul = unsigned long;

constexpr int kNoIpSection = -1;
constexpr int kIpv4 = 0;
constexpr int kIpv6 = 1;

void usage(const char *prog)
{
	std::puts("Usage:");
	std::printf("    %s -i <dev_name> [-c] [-t <interval>]\n\n", prog);
	std::puts("    -c : clear counters ");
	std::puts("    -t : time interval to refresh statistics ");
}

// Sum over the four ports of one 64-bit counter, named by its port-0
// register.
ul port_sum(void *hw, unsigned long reg0)
{
	ul sum = 0;
	for (int p = 0; p < VR_PORTS; p++)
		sum += vr::reg64(hw, reg0 + VR_REG_PORT_BASE(p) - VR_REG_PORT_BASE(0));
	return sum;
}

// Packets and bytes of one IP version (iptype kIpv4 or kIpv6).  Category 3
// counts in that version's registers when iplayer (the low 32 bits of the
// IP layer setting) is non-zero, else in the other version's.
void ip_sums(void *hw, int iptype, int iplayer, ul &packets, ul &bytes)
{
	packets = bytes = 0;
	for (int k = 0; k < VR_IP_CATEGORIES; k++) {
		bool v6 = iptype == kIpv6;
		if (k == VR_IP_CATEGORY_IPLAYER && iplayer == 0)
			v6 = !v6;
		packets += vr::reg64(hw, v6 ? VR_REG_IP_V6_PKTS(k) : VR_REG_IP_V4_PKTS(k));
		bytes += vr::reg64(hw, v6 ? VR_REG_IP_V6_BYTES(k) : VR_REG_IP_V4_BYTES(k));
	}
}

}  // namespace

int print_stat(char *dev_name, int iptype_flag, int ipinip_flag)
{
	(void)dev_name;
	void *hw = dev.hw_vaddr;
	const int rx_sn = vr::tool::stream_count(vr::reg32(hw, VR_REG_RX_STREAM_NUM));
	const int tx_sn = vr::tool::stream_count(static_cast<__u32>(tx_get_stream_num(&dev)));
	const ul upload = vr::reg64(hw, VR_REG_PKT_UPLOAD);

	const ul tx_packets = port_sum(hw, VR_REG_PORT_TX_PKTS(0));
	const ul tx_bytes = port_sum(hw, VR_REG_PORT_TX_BYTES(0));
	const ul port_dropped = port_sum(hw, VR_REG_PORT_RX_DROPPED(0));
	const ul dropped_bytes = port_sum(hw, VR_REG_PORT_RX_DROPPED_BYTES(0));
	const ul rx_total_packets = port_sum(hw, VR_REG_PORT_RX_PKTS(0)) +
				    port_sum(hw, VR_REG_PORT_RX_ERRORS(0)) + port_dropped;
	const ul rx_total_bytes = port_sum(hw, VR_REG_PORT_RX_BYTES(0)) +
				  port_sum(hw, VR_REG_PORT_RX_ERROR_BYTES(0)) + dropped_bytes;
	const ul rx_errors = vr::reg64(hw, VR_REG_RX_ERROR_PKTS0) + vr::reg64(hw, VR_REG_RX_ERROR_PKTS1);
	const ul error_bytes = vr::reg64(hw, VR_REG_RX_ERROR_BYTES);

	ul rx_packets = rx_total_packets - port_dropped;
	ul rx_bytes = rx_total_bytes - dropped_bytes;
	if (upload != 0) {
		rx_packets -= rx_errors;
		rx_bytes -= error_bytes;
	}

	ul rx_dropped = 0;
	for (int sid = 0; sid < rx_sn; sid++)
		rx_dropped += vr::reg64(hw, VR_REG_RX_DROP_PKTS(sid));
	ul match_packets = 0;
	for (int k = 0; k < VR_MATCH_COUNTERS; k++)
		match_packets += vr::reg64(hw, VR_REG_MATCH_COUNTER(k));

	if (!vr::tool::map_streams(dev, dev.tx, tx_map_mem, 0, tx_sn, vr::tool::kCannotAttachStream)) {
		vr::tool::close_device(dev);
		return -1;
	}
	ul ring_tx_packets = 0, ring_tx_bytes = 0;
	for (int sid = 0; sid < tx_sn; sid++) {
		for (const tx_app_entry &a : dev.tx[sid]->app_entries) {
			if (a.pid == 0)
				continue;
			ring_tx_packets += a.tx_pkts;
			ring_tx_bytes += a.tx_bytes;
		}
	}

	ipinip_flag = static_cast<int>(vr::reg64(hw, VR_REG_IPLAYER));  // the low 32 bits
	ul ip_packets = 0, ip_bytes = 0;
	if (iptype_flag == kIpv4 || iptype_flag == kIpv6)
		ip_sums(hw, iptype_flag, ipinip_flag, ip_packets, ip_bytes);

	std::puts("\n-------------- NIC STATICS  --------------");
	std::puts("  rx_total_packets      rx_total_bytes       rx_packets            rx_bytes       tx_packets            tx_bytes");
	std::printf("  %16lu  %18lu  %15lu  %18lu  %15lu  %18lu\n", rx_total_packets, rx_total_bytes,
		    rx_packets, rx_bytes, tx_packets, tx_bytes);
	std::puts("      port_dropped          rx_dropped        rx_errors       match_packets  ring_tx_packets       ring_tx_bytes");
	std::printf("      %12lu     %15lu        %9lu     %15lu  %15lu  %18lu\n", port_dropped, rx_dropped,
		    rx_errors, match_packets, ring_tx_packets, ring_tx_bytes);
	if (iptype_flag >= 0) {
		std::puts("          ip_packets            ip_bytes  rx_unknown_packets    rx_unknown_bytes");
		std::printf("%18lu  %18lu  %18lu  %18lu\n", ip_packets, ip_bytes,
			    static_cast<ul>(vr::reg64(hw, VR_REG_IP_UNKNOWN_PKTS)),
			    static_cast<ul>(vr::reg64(hw, VR_REG_IP_UNKNOWN_BYTES)));
	}
	return std::puts("------------------------------------------");
}

int main(int argc, char **argv)
{
	bool clear = false;
	int interval = 0;
	int iptype = kNoIpSection;
	const vr::tool::OptionRules rules {"i:t:c46?", usage, [](int n) { return n >= 2 && n <= 5; }};
	int status;
	char *dev_name = vr::tool::parse_options(argc, argv, rules, [&](int opt, char *arg) {
		switch (opt) {
		case 't': return vr::tool::parse_interval(arg, &interval);
		case 'c': clear = true; break;
		case '4': iptype = kIpv4; break;
		case '6': iptype = kIpv6; break;
		}
		return true;
	}, status);
	if (dev_name == nullptr)
		return status;

	if (clear)
		device_reset(dev_name, VR_RESET_COUNTERS);
	vr::tool::Card card(dev, vr::tool::kSystemReport);
	if (!card.open(dev_name, "\nError: can not open device %s\n"))
		return card.report().fail_status;
	vr::tool::catch_sigint();
	const bool card_stayed =
		vr::tool::report_loop(dev, interval, 0, [&] { return print_stat(dev_name, iptype, 0) >= 0; });
	return card_stayed ? 0 : card.report().fail_status;
}
