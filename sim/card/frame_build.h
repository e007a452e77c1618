// Builds Ethernet frames (optional VLAN tags, IPv4 or IPv6, TCP or UDP or
// another protocol) with correct IP, TCP and UDP checksums, for the
// traffic generator and for tests.
#ifndef VR_SIM_CARD_FRAME_BUILD_H
#define VR_SIM_CARD_FRAME_BUILD_H

#include <array>
#include <cstdint>
#include <vector>

namespace vr::sim::card {

using IpAddr = std::array<uint8_t, 16>;   // IPv4 uses the first four bytes

inline IpAddr ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return IpAddr {a, b, c, d}; }

constexpr uint8_t kTcpFin = 0x01, kTcpSyn = 0x02, kTcpRst = 0x04, kTcpPsh = 0x08, kTcpAck = 0x10;
constexpr uint32_t kMinFrameLen = 60;   // without FCS

struct PacketSpec {
	std::array<uint8_t, 6> dst_mac {0x02, 0, 0, 0, 0, 2};
	std::array<uint8_t, 6> src_mac {0x02, 0, 0, 0, 0, 1};
	std::vector<uint16_t> vlans;   // 802.1Q tag control words, outermost first
	bool v6 = false;
	IpAddr src_ip = ipv4(10, 0, 0, 1), dst_ip = ipv4(10, 0, 0, 2);
	uint8_t proto = 17;            // TCP 6, UDP 17, anything else: bare payload
	uint16_t sport = 1024, dport = 80;
	uint32_t seq = 0, ack = 0;
	uint8_t tcp_flags = 0;
	uint16_t tcp_window = 65535;
	uint32_t payload_len = 0;
	uint8_t payload_seed = 0;      // payload byte i = seed + i
	const uint8_t *payload = nullptr;  // or these payload_len bytes
	bool pad_to_min = true;        // zero-pad the frame to 60 bytes
};

// Bytes of headers in front of the payload.
uint32_t header_len(const PacketSpec &spec);
std::vector<uint8_t> build_frame(const PacketSpec &spec);
// The same into out (cleared first), to reuse its storage.
void build_frame_into(const PacketSpec &spec, std::vector<uint8_t> &out);

}  // namespace vr::sim::card

#endif  // VR_SIM_CARD_FRAME_BUILD_H
