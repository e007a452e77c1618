// The packets the rule filter sends of its own: TCP resets toward the ends
// of a connection that hit a block rule, and log packets (UDP) to a log
// server.  Their layout is in docs/card-model.md ("Rule filter").
#ifndef VR_SIM_RULE_PACKETS_H
#define VR_SIM_RULE_PACKETS_H

#include <array>
#include <cstdint>
#include <vector>

#include "frame_parse.h"

namespace vr::sim::card::rule {

using Mac = std::array<uint8_t, 6>;

// A 48-bit MAC register value, its first byte the most significant.
Mac mac_of_register(uint64_t v);

// What a reset needs of the frame that hit the rule (an IPv4 TCP frame).
struct TcpFrame {
	uint32_t sip = 0, dip = 0;   // host order
	uint16_t sport = 0, dport = 0;
	uint32_t seq = 0, ack = 0;
	uint8_t flags = 0;
	uint32_t payload_len = 0;
};

// The TCP fields of a frame, or false when it is not an IPv4 TCP frame with
// a whole TCP header.
bool tcp_frame(const uint8_t *frame, uint32_t len, const ParsedFrame &p, TcpFrame &out);

// A reset to the frame's source, as its destination would send it: RST
// with the frame's acknowledgement as sequence number, or, when the frame
// acknowledges nothing (a SYN), RST+ACK acknowledging its sequence space.
std::vector<uint8_t> reset_to_source(const TcpFrame &f, const Mac &src_mac, const Mac &dst_mac, bool checksum);
// A reset to the frame's destination, as its source would send it: RST at
// the sequence number that follows the frame (with the frame's ACK).
std::vector<uint8_t> reset_to_destination(const TcpFrame &f, const Mac &src_mac, const Mac &dst_mac,
					  bool checksum);

// The log record the log packet carries in front of (part of) the frame.
struct LogInfo {
	uint8_t log_action = 0;   // 1 or 2
	uint8_t rule_type = 0;
	uint8_t rule_action = 0;
	uint32_t rule_id = 0;
	uint32_t sec = 0, nsec = 0;
	uint8_t port = 0;
};

constexpr uint32_t kLogRecordLen = 20;
constexpr uint32_t kLogHeadBytes = 64;  // log action 1 carries this much of the frame
constexpr uint8_t kLogVersion = 1;

// A UDP packet from local_ip:src_port to server_ip:server_port carrying the
// log record and the frame: its first 64 bytes for log action 1, all of it
// for log action 2; cut so that the IP packet fits mtu.
std::vector<uint8_t> log_packet(const LogInfo &info, const uint8_t *frame, uint32_t len, const Mac &src_mac,
				const Mac &dst_mac, uint32_t local_ip, uint32_t server_ip, uint16_t src_port,
				uint16_t server_port, uint32_t mtu);

}  // namespace vr::sim::card::rule

#endif  // VR_SIM_RULE_PACKETS_H
