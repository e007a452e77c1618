// The card's register counters as metric families, one line each.  To add
// a family (an engine's counters when it lands), add a line: the name
// (virelan_<what>_<unit>, and _total for a counter), the type, the help,
// the label, how many values it has, the register of value i (one<REG> for
// a single register, listed<array> for a list), and the label's values by
// name if they are not the index.
#include "card_metrics.h"

#include <iterator>

#include "common_utils.h"

namespace vr::exporter {

namespace {

using M = MetricType;

// The register of a family of one value, and of value i of a family whose
// registers are listed.
template <unsigned long Reg>
unsigned long one(int)
{
	// The index is ignored: the rows that use this state a count of 1, so there is no second value
	// to tell apart.
	return Reg;
}

// The array is a template argument, so each list gets a function of its own with the same shape as
// one<REG>: an index in, a register out, and no state to carry.
template <const unsigned long *Regs>
unsigned long listed(int i)
{
	// There is no bounds check. The row's count must come from the same array, as std::size does
	// in the table below.
	return Regs[i];
}

// Port filter: hits per bitmap.
const char *const kPortBitmaps[] = {"tcp_src", "tcp_dst", "udp_src", "udp_dst"};
// Position ties a register to its label: entry 2 is the UDP source counter and kPortBitmaps[2] is
// "udp_src". The row takes its count from this array and passes the names as a bare pointer
// without a length, so a register added here needs its name added at the same place.
constexpr unsigned long kPortBitmapHits[] = {VR_REG_PORT_HITS_TCP_SRC, VR_REG_PORT_HITS_TCP_DST,
					     VR_REG_PORT_HITS_UDP_SRC, VR_REG_PORT_HITS_UDP_DST};

// Rule filter: hits per send (block) action 1..8, the SYNs that resetting
// actions count apart, hits per log action 1..2.
const char *const kRuleBlockActions[] = {"1", "2", "3", "4", "5", "6", "7", "8"};
// Entry i belongs to action i + 1, which is why the labels are spelled out: the bare index would
// show actions 1..8 as 0..7.
constexpr unsigned long kRuleBlockHits[] = {VR_REG_RULE_BLOCK1_HITS, VR_REG_RULE_BLOCK2_HITS, VR_REG_RULE_BLOCK3_HITS,
					    VR_REG_RULE_BLOCK4_HITS, VR_REG_RULE_BLOCK5_HITS, VR_REG_RULE_BLOCK6_HITS,
					    VR_REG_RULE_BLOCK7_HITS, VR_REG_RULE_BLOCK8_HITS};
// The action numbers have a gap, so position and action part ways: entry 2 is action 5, not 3.
const char *const kRuleSynActions[] = {"1", "2", "5", "6"};
// A resetting action's frames are spread over two lists. For action 5 the SYNs are in entry 2 here
// and the other frames in kRuleBlockHits[4], so its full count is the sum of both.
constexpr unsigned long kRuleBlockSynHits[] = {VR_REG_RULE_BLOCK1_SYN_HITS, VR_REG_RULE_BLOCK2_SYN_HITS,
					       VR_REG_RULE_BLOCK5_SYN_HITS, VR_REG_RULE_BLOCK6_SYN_HITS};
const char *const kRuleLogActions[] = {"1", "2"};
// This macro takes the action number, counted from 1, and not the position: entry 0 is
// VR_REG_RULE_LOG_HITS(1), labelled "1".
constexpr unsigned long kRuleLogHits[] = {VR_REG_RULE_LOG_HITS(1), VR_REG_RULE_LOG_HITS(2)};

// TCP engine: the frames it saw by flag, and its drops as vr_tcp groups
// them (each reason once; no hit and old data split further).
const char *const kTcpFlags[] = {"syn", "syn_ack", "ack", "fin", "rst"};
// The total of received frames is not summed from these; it has a register and a family of its
// own, VR_REG_TCP_RECV_TOTAL.
constexpr unsigned long kTcpReceivedFlags[] = {VR_REG_TCP_RECV_SYN, VR_REG_TCP_RECV_SYN_ACK, VR_REG_TCP_RECV_ACK,
					       VR_REG_TCP_RECV_FIN, VR_REG_TCP_RECV_RST};
// "fin" and "rst" are drop reasons here. The same words in kTcpNoHitFlags split the "no_hit"
// reason and belong to other registers.
const char *const kTcpDropReasons[] = {"no_data", "no_hit", "old", "fin", "rst"};
// The finer counters for no hit and old data stay out of this list. With them in it, a sum over
// the reason label would count those drops twice.
constexpr unsigned long kTcpDrops[] = {VR_REG_TCP_DROP_NO_DATA, VR_REG_TCP_DROP_NO_HIT, VR_REG_TCP_DROP_OLD,
				       VR_REG_TCP_DROP_FIN, VR_REG_TCP_DROP_RST};
// The order is that of the registers below and differs from kTcpFlags, where "ack" comes before
// "fin" and "rst"; the two name lists can't be exchanged.
const char *const kTcpNoHitFlags[] = {"rst", "fin", "ack"};
constexpr unsigned long kTcpNoHitDrops[] = {VR_REG_TCP_DROP_NO_HIT_RST, VR_REG_TCP_DROP_NO_HIT_FIN,
					    VR_REG_TCP_DROP_NO_HIT_ACK};
const char *const kTcpOldKinds[] = {"retransmission", "overlap"};
// These two split the "old" reason of kTcpDrops: data that is wholly old is shown as
// "retransmission", data that is partly old as "overlap".
constexpr unsigned long kTcpOldDrops[] = {VR_REG_TCP_DROP_RETRSN, VR_REG_TCP_DROP_OVERLAP};

}  // namespace

// The fields are positional: name, type, help, label, count, register of value i, label values,
// then the name and value of a fixed second label. Without label values the index serves, so ports
// start at 0. Two rows may share a name when the fixed label differs, as the IP families do for
// versions 4 and 6; keep such rows adjacent, because the Prometheus text format wants a metric's
// lines in one group, and put the help in the first. Names and labels are what queries refer to,
// so changing one breaks them.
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
	{"virelan_match_packets_total", M::counter,
	 "Frames that hit a rule, per match counter: the rule filter's per-type hit counters (counter = type - 1).",
	 "counter", VR_MATCH_COUNTERS, [](int k) { return static_cast<unsigned long>(VR_REG_MATCH_COUNTER(k)); },
	 nullptr, nullptr, nullptr},

	// Engines.
	{"virelan_port_filter_hits_total", M::counter, "Frames the port filter dropped, per port bitmap.", "bitmap",
	 std::size(kPortBitmapHits), listed<kPortBitmapHits>, kPortBitmaps, nullptr, nullptr},
	{"virelan_rule_filter_hits_total", M::counter, "Frames that hit a rule whose filter action drops them.",
	 nullptr, 1, one<VR_REG_RULE_FILTER_HITS>, nullptr, nullptr, nullptr},
	{"virelan_rule_block_hits_total", M::counter,
	 "Frames that hit a rule, per send (block) action; the resetting actions' SYNs apart.", "action",
	 std::size(kRuleBlockHits), listed<kRuleBlockHits>, kRuleBlockActions, nullptr, nullptr},
	{"virelan_rule_block_syn_hits_total", M::counter, "SYN frames that hit a rule with a resetting send action.",
	 "action", std::size(kRuleBlockSynHits), listed<kRuleBlockSynHits>, kRuleSynActions, nullptr, nullptr},
	{"virelan_rule_log_hits_total", M::counter, "Frames that hit a rule, per log action.", "action",
	 std::size(kRuleLogHits), listed<kRuleLogHits>, kRuleLogActions, nullptr, nullptr},
	{"virelan_tcp_received_packets_total", M::counter, "TCP frames the TCP engine saw.", nullptr, 1,
	 one<VR_REG_TCP_RECV_TOTAL>, nullptr, nullptr, nullptr},
	{"virelan_tcp_received_flag_packets_total", M::counter, "TCP frames the TCP engine saw, per flag.", "flag",
	 std::size(kTcpReceivedFlags), listed<kTcpReceivedFlags>, kTcpFlags, nullptr, nullptr},
	{"virelan_tcp_hit_packets_total", M::counter, "Frames of a connection the TCP engine follows.", nullptr, 1,
	 one<VR_REG_TCP_OTHER_UPDT>, nullptr, nullptr, nullptr},
	{"virelan_tcp_out_of_order_packets_total", M::counter, "Out-of-order segments the TCP engine saw.", nullptr, 1,
	 one<VR_REG_TCP_OOO_PKTS_TOTAL>, nullptr, nullptr, nullptr},
	{"virelan_tcp_dropped_packets_total", M::counter, "The TCP engine's drop counters, per reason.", "reason",
	 std::size(kTcpDrops), listed<kTcpDrops>, kTcpDropReasons, nullptr, nullptr},
	{"virelan_tcp_dropped_no_hit_packets_total", M::counter, "Frames of no known connection, per flag.", "flag",
	 std::size(kTcpNoHitDrops), listed<kTcpNoHitDrops>, kTcpNoHitFlags, nullptr, nullptr},
	{"virelan_tcp_dropped_old_packets_total", M::counter, "Segments with old data: wholly old or overlapping.",
	 "kind", std::size(kTcpOldDrops), listed<kTcpOldDrops>, kTcpOldKinds, nullptr, nullptr},
	{"virelan_tcp_connections_opened_total", M::counter, "TCP connections the engine opened.", nullptr, 1,
	 one<VR_REG_TCP_STREAMS>, nullptr, nullptr, nullptr},
	{"virelan_tcp_connections_closed_total", M::counter, "TCP connections the engine ended, every way.", nullptr,
	 1, one<VR_REG_TCP_STREAMS_CLOSED>, nullptr, nullptr, nullptr},
	{"virelan_tcp_connections_dropped_total", M::counter, "TCP connections the engine dropped for room.", nullptr,
	 1, one<VR_REG_TCP_STREAMS_DROPPED>, nullptr, nullptr, nullptr},
};

// Counts rows, not values or distinct names: virelan_ip_packets_total adds two. It follows the
// table by itself, so a new row needs no change here.
const size_t kRegisterFamilyCount = sizeof(kRegisterFamilies) / sizeof(kRegisterFamilies[0]);

}  // namespace vr::exporter
