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
};

ParsedFrame parse_frame(const uint8_t *frame, uint32_t len);

}  // namespace vr::sim::card

#endif  // VR_SIM_CARD_FRAME_PARSE_H
