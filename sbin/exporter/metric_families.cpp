// The card's register counters as metric families, one line each.  To add
// a family (an engine's counters when it lands), add a line: the name
// (virelan_<what>_<unit>, and _total for a counter), the type, the help,
// the label, how many values it has, the register of value i, and the
// label's values by name if they are not the index.
#include "card_metrics.h"

#include "common_utils.h"

namespace vr::exporter {

namespace {

using M = MetricType;

const char *const kPortBitmaps[] = {"tcp_src", "tcp_dst", "udp_src", "udp_dst"};

unsigned long port_bitmap_hits(int i)
{
	static const unsigned long regs[] = {VR_REG_PORT_HITS_TCP_SRC, VR_REG_PORT_HITS_TCP_DST,
					     VR_REG_PORT_HITS_UDP_SRC, VR_REG_PORT_HITS_UDP_DST};
	return regs[i];
}

}  // namespace

const RegisterFamily kRegisterFamilies[] = {
	// Ethernet ports.
	{"virelan_port_received_packets_total", M::counter, "Good frames received on the port.", "port", VR_PORTS,
	 [](int p) { return static_cast<unsigned long>(VR_REG_PORT_RX_PKTS(p)); }, nullptr, nullptr, nullptr},
	{"virelan_port_received_bytes_total", M::counter, "Bytes of the good frames received on the port.", "port",
	 VR_PORTS, [](int p) { return static_cast<unsigned long>(VR_REG_PORT_RX_BYTES(p)); }, nullptr, nullptr, nullptr},
	{"virelan_port_bad_packets_total", M::counter, "Bad frames received on the port.", "port", VR_PORTS,
	 [](int p) { return static_cast<unsigned long>(VR_REG_PORT_RX_ERRORS(p)); }, nullptr, nullptr, nullptr},
	{"virelan_port_bad_bytes_total", M::counter, "Bytes of the bad frames received on the port.", "port",
	 VR_PORTS, [](int p) { return static_cast<unsigned long>(VR_REG_PORT_RX_ERROR_BYTES(p)); }, nullptr, nullptr,
	 nullptr},
	{"virelan_port_dropped_packets_total", M::counter, "Frames received on the port and dropped there.", "port",
	 VR_PORTS, [](int p) { return static_cast<unsigned long>(VR_REG_PORT_RX_DROPPED(p)); }, nullptr, nullptr,
	 nullptr},
	{"virelan_port_dropped_bytes_total", M::counter, "Bytes of the frames dropped at the port.", "port", VR_PORTS,
	 [](int p) { return static_cast<unsigned long>(VR_REG_PORT_RX_DROPPED_BYTES(p)); }, nullptr, nullptr,
	 nullptr},
	{"virelan_port_sent_packets_total", M::counter, "Frames sent on the port.", "port", VR_PORTS,
	 [](int p) { return static_cast<unsigned long>(VR_REG_PORT_TX_PKTS(p)); }, nullptr, nullptr, nullptr},
	{"virelan_port_sent_bytes_total", M::counter, "Bytes of the frames sent on the port.", "port", VR_PORTS,
	 [](int p) { return static_cast<unsigned long>(VR_REG_PORT_TX_BYTES(p)); }, nullptr, nullptr, nullptr},

	// IP categories, per IP version.
	{"virelan_ip_packets_total", M::counter, "Packets of an IP category, per IP version.", "category",
	 VR_IP_CATEGORIES, [](int k) { return static_cast<unsigned long>(VR_REG_IP_V4_PKTS(k)); }, nullptr, "version",
	 "4"},
	{"virelan_ip_packets_total", M::counter, "", "category", VR_IP_CATEGORIES,
	 [](int k) { return static_cast<unsigned long>(VR_REG_IP_V6_PKTS(k)); }, nullptr, "version", "6"},
	{"virelan_ip_bytes_total", M::counter, "Bytes of an IP category, per IP version.", "category",
	 VR_IP_CATEGORIES, [](int k) { return static_cast<unsigned long>(VR_REG_IP_V4_BYTES(k)); }, nullptr, "version",
	 "4"},
	{"virelan_ip_bytes_total", M::counter, "", "category", VR_IP_CATEGORIES,
	 [](int k) { return static_cast<unsigned long>(VR_REG_IP_V6_BYTES(k)); }, nullptr, "version", "6"},
	{"virelan_ip_unknown_packets_total", M::counter, "Packets of no known type.", nullptr, 1,
	 [](int) { return static_cast<unsigned long>(VR_REG_IP_UNKNOWN_PKTS); }, nullptr, nullptr, nullptr},
	{"virelan_ip_unknown_bytes_total", M::counter, "Bytes of the packets of no known type.", nullptr, 1,
	 [](int) { return static_cast<unsigned long>(VR_REG_IP_UNKNOWN_BYTES); }, nullptr, nullptr, nullptr},

	// Errors and matches.
	{"virelan_error_packets_total", M::counter, "Error packets, by the card's two error counters.", "counter", 2,
	 [](int i) { return static_cast<unsigned long>(i == 0 ? VR_REG_RX_ERROR_PKTS0 : VR_REG_RX_ERROR_PKTS1); },
	 nullptr, nullptr, nullptr},
	{"virelan_error_bytes_total", M::counter, "Bytes of the error packets.", nullptr, 1,
	 [](int) { return static_cast<unsigned long>(VR_REG_RX_ERROR_BYTES); }, nullptr, nullptr, nullptr},
	{"virelan_match_packets_total", M::counter, "Packets counted by each of the card's match counters.",
	 "counter", VR_MATCH_COUNTERS, [](int k) { return static_cast<unsigned long>(VR_REG_MATCH_COUNTER(k)); },
	 nullptr, nullptr, nullptr},

	// Engines.
	{"virelan_port_filter_hits_total", M::counter, "Frames the port filter dropped, per port bitmap.", "bitmap", 4,
	 port_bitmap_hits, kPortBitmaps, nullptr, nullptr},
};

const size_t kRegisterFamilyCount = sizeof(kRegisterFamilies) / sizeof(kRegisterFamilies[0]);

}  // namespace vr::exporter
