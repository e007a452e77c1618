// What the card's parser finds in a received Ethernet frame: VLAN tags,
// the IPv4 or IPv6 header (with IPv6 extension headers), the transport
// protocol and, for TCP and UDP, the ports and where the payload starts.
// Offsets are bytes from the start of the frame.
#ifndef VR_SIM_CARD_FRAME_PARSE_H
#define VR_SIM_CARD_FRAME_PARSE_H

#include <cstdint>

namespace vr::sim::card {

constexpr uint32_t kEthHeaderLen = 14;
constexpr uint16_t kEtherTypeIpv4 = 0x0800;
constexpr uint16_t kEtherTypeIpv6 = 0x86DD;
constexpr uint8_t kIpProtoIcmp = 1;
constexpr uint8_t kIpProtoIpip = 4;
constexpr uint8_t kIpProtoTcp = 6;
constexpr uint8_t kIpProtoUdp = 17;
constexpr uint8_t kIpProtoIpv6 = 41;
constexpr uint8_t kIpProtoGre = 47;
constexpr uint8_t kIpProtoEsp = 50;
constexpr uint8_t kIpProtoAh = 51;
constexpr uint8_t kIpProtoIcmpv6 = 58;

// A frame as it comes off the wire (no FCS).
struct FrameView {
	const uint8_t *data;
	uint32_t len;
};

enum class FrameFault : uint8_t {
	none,
	runt,     // shorter than an Ethernet header
	bad_ip,   // IPv4/IPv6 ethertype with a truncated or inconsistent IP header
};

enum class NetLayer : uint8_t { other, ipv4, ipv6 };

struct ParsedFrame {
	FrameFault fault = FrameFault::none;
	NetLayer net = NetLayer::other;
	uint8_t vlan_tags = 0;
	uint8_t ip_proto = 0;        // transport protocol (IPv6: after extension headers)
	bool fragment = false;       // any fragment of a datagram, first or later
	bool has_ports = false;      // TCP/UDP ports read (never for fragments)
	uint16_t ethertype = 0;      // after the VLAN tags
	uint16_t net_offset = 0;     // start of the network layer header
	uint16_t transport_offset = 0; // start of the transport header, 0 = none
	uint16_t payload_offset = 0; // TCP/UDP payload, 0 = none
	uint16_t sport = 0, dport = 0; // host order
	uint8_t tcp_flags = 0;
	const uint8_t *src_addr = nullptr; // 4 or 16 bytes inside the frame
	const uint8_t *dst_addr = nullptr;

	bool operator==(const ParsedFrame &) const = default;
};

// Every frame the common case below leaves (VLAN tags, IPv4 options,
// IPv6 extension headers, fragments, other protocols, short or bad
// frames).
ParsedFrame parse_frame_full(const uint8_t *frame, uint32_t len);

// The common case inline, with exactly parse_frame_full's result: an
// untagged Ethernet frame with IPv4 without options and not a fragment, or
// IPv6 without extension headers, then a whole TCP (14 bytes up to the
// flags) or UDP (8 bytes) header.  False, p untouched, for every other
// frame.  A caller that keeps p in registers takes the other frames
// through parse_frame_full out of its line.
inline bool parse_common(const uint8_t *f, uint32_t len, ParsedFrame &p)
{
	constexpr uint32_t kIpv4Off = kEthHeaderLen, kIpv4L4 = kIpv4Off + 20;
	constexpr uint32_t kIpv6Off = kEthHeaderLen, kIpv6L4 = kIpv6Off + 40;
	if (len < kIpv4L4 + 8)
		return false;
	const uint16_t type = static_cast<uint16_t>(f[12] << 8 | f[13]);
	const uint8_t *ip = f + kEthHeaderLen;
	uint32_t l4 = 0;
	uint8_t proto = 0;
	NetLayer net = NetLayer::other;
	if (type == kEtherTypeIpv4 && ip[0] == 0x45 && (ip[2] << 8 | ip[3]) >= 20 &&
	    ((ip[6] << 8 | ip[7]) & 0x3FFF) == 0) {
		l4 = kIpv4L4;
		proto = ip[9];
		net = NetLayer::ipv4;
	} else if (type == kEtherTypeIpv6 && len >= kIpv6L4 + 8 && (ip[0] >> 4) == 6) {
		l4 = kIpv6L4;
		proto = ip[6];
		net = NetLayer::ipv6;
	}
	const bool udp = proto == kIpProtoUdp;
	if (!(udp || proto == kIpProtoTcp) || l4 + (udp ? 8 : 14) > len)
		return false;
	p = ParsedFrame {};
	p.net = net;
	p.ip_proto = proto;
	p.has_ports = true;
	p.ethertype = type;
	p.net_offset = kEthHeaderLen;
	p.transport_offset = static_cast<uint16_t>(l4);
	p.sport = static_cast<uint16_t>(f[l4] << 8 | f[l4 + 1]);
	p.dport = static_cast<uint16_t>(f[l4 + 2] << 8 | f[l4 + 3]);
	if (udp) {
		p.payload_offset = static_cast<uint16_t>(l4 + 8);
	} else {
		const uint32_t end = l4 + (f[l4 + 12] >> 4) * 4u;
		p.payload_offset = static_cast<uint16_t>(end < len ? end : len);
		p.tcp_flags = f[l4 + 13];
	}
	const bool v6 = net == NetLayer::ipv6;
	p.src_addr = ip + (v6 ? 8 : 12);
	p.dst_addr = ip + (v6 ? 24 : 16);
	return true;
}

// Any frame: the common case inline, the others by the full walk.
inline ParsedFrame parse_frame(const uint8_t *f, uint32_t len)
{
	// One object returned on both ways, so that it is built in place.
	ParsedFrame p;
	if (parse_common(f, len, p))
		return p;
	return parse_frame_full(f, len);
}

}  // namespace vr::sim::card

#endif  // VR_SIM_CARD_FRAME_PARSE_H
