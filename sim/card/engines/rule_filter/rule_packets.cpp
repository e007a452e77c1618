/*
 * Builds the rule filter's own packets: TCP resets in either direction and UDP log packets. For a
 * reset, tcp_frame first extracts addresses, ports, sequence numbers, flags and payload length;
 * reset_to_source or reset_to_destination then picks the numbers the receiving end will accept,
 * and the shared helper hands them to build_frame. For a log packet, a fixed record and a possibly
 * shortened copy of the frame become the UDP payload. Nothing is kept between calls, and each
 * builder returns its frame in a vector the caller owns.
 */
#include "rule_packets.h"

#include <algorithm>
#include <cstring>

#include "frame_build.h"

namespace vr::sim::card::rule {
namespace {

constexpr uint32_t kIpHeader = 20, kUdpHeader = 8, kTcpHeader = 20;
constexpr uint32_t kMaxMtu = 9000;

uint32_t get32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

void put32(uint8_t *p, uint32_t v)
{
	p[0] = static_cast<uint8_t>(v >> 24);
	p[1] = static_cast<uint8_t>(v >> 16);
	p[2] = static_cast<uint8_t>(v >> 8);
	p[3] = static_cast<uint8_t>(v);
}

IpAddr addr(uint32_t host)
{
	return ipv4(static_cast<uint8_t>(host >> 24), static_cast<uint8_t>(host >> 16), static_cast<uint8_t>(host >> 8),
		    static_cast<uint8_t>(host));
}

// Sequence space the frame takes: its payload, and one each for SYN, FIN.
uint32_t seq_len(const TcpFrame &f) { return f.payload_len + ((f.flags & kTcpSyn) ? 1 : 0) + ((f.flags & kTcpFin) ? 1 : 0); }

std::vector<uint8_t> reset(uint32_t from_ip, uint16_t from_port, uint32_t to_ip, uint16_t to_port, uint32_t seq,
			   uint32_t ack, uint8_t flags, const Mac &src_mac, const Mac &dst_mac, bool checksum)
{
	PacketSpec s;
	s.src_mac = src_mac;
	s.dst_mac = dst_mac;
	s.src_ip = addr(from_ip);
	s.dst_ip = addr(to_ip);
	s.proto = kIpProtoTcp;
	s.sport = from_port;
	s.dport = to_port;
	s.seq = seq;
	s.ack = ack;
	s.tcp_flags = flags;
	s.tcp_window = 0;
	std::vector<uint8_t> out = build_frame(s);
	// Without checksum the field, bytes 16 and 17 of the TCP header, is cleared after building;
	// the offset relies on an IP header of 20 bytes without options.
	if (!checksum) {
		uint8_t *tcp = out.data() + kEthHeaderLen + kIpHeader;
		tcp[16] = tcp[17] = 0;
	}
	return out;
}

}  // namespace

// Bits 48 and up are ignored. 0x001122334455 gives 00 first (shift 40) and 55 last (shift 0).
Mac mac_of_register(uint64_t v)
{
	Mac m;
	for (int i = 0; i < 6; i++)
		m[static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * (5 - i)));
	return m;
}

bool tcp_frame(const uint8_t *frame, uint32_t len, const ParsedFrame &p, TcpFrame &out)
{
	if (p.net != NetLayer::ipv4 || p.ip_proto != kIpProtoTcp || !p.has_ports || p.transport_offset == 0 ||
	    p.transport_offset + kTcpHeader > len)
		return false;
	const uint8_t *tcp = frame + p.transport_offset;
	out.sip = get32(p.src_addr);
	out.dip = get32(p.dst_addr);
	out.sport = p.sport;
	out.dport = p.dport;
	out.seq = get32(tcp + 4);
	out.ack = get32(tcp + 8);
	out.flags = tcp[13];
	// Payload: to the end of the IP packet (the frame may carry padding).
	const uint8_t *ip = frame + p.net_offset;
	const uint32_t ip_total = uint32_t(ip[2]) << 8 | ip[3];
	// The upper four bits count 32-bit words: 5 means a header of 20 bytes.
	const uint32_t tcp_hlen = (tcp[12] >> 4) * 4u;
	const uint32_t ip_end = std::min<uint32_t>(p.net_offset + ip_total, len);
	// With the IP header at 14, an IP length of 40 and a frame of 60 bytes, the packet ends at 54,
	// where the TCP header ends too: payload 0, the six padding bytes left out. An end before the
	// header's end also gives 0, not an unsigned wrap.
	out.payload_len = ip_end > p.transport_offset + tcp_hlen ? ip_end - p.transport_offset - tcp_hlen : 0;
	return true;
}

std::vector<uint8_t> reset_to_source(const TcpFrame &f, const Mac &src_mac, const Mac &dst_mac, bool checksum)
{
	if (f.flags & kTcpAck)
		return reset(f.dip, f.dport, f.sip, f.sport, f.ack, 0, kTcpRst, src_mac, dst_mac, checksum);
	// A bare SYN with sequence 1000 is answered with acknowledgement 1001.
	return reset(f.dip, f.dport, f.sip, f.sport, 0, f.seq + seq_len(f), kTcpRst | kTcpAck, src_mac, dst_mac,
		     checksum);
}

std::vector<uint8_t> reset_to_destination(const TcpFrame &f, const Mac &src_mac, const Mac &dst_mac, bool checksum)
{
	const uint8_t flags = (f.flags & kTcpAck) ? (kTcpRst | kTcpAck) : kTcpRst;
	return reset(f.sip, f.sport, f.dip, f.dport, f.seq + seq_len(f), (f.flags & kTcpAck) ? f.ack : 0, flags,
		     src_mac, dst_mac, checksum);
}

std::vector<uint8_t> log_packet(const LogInfo &info, const uint8_t *frame, uint32_t len, const Mac &src_mac,
				const Mac &dst_mac, uint32_t local_ip, uint32_t server_ip, uint16_t src_port,
				uint16_t server_port, uint32_t mtu)
{
	// The lower bound, 20 + 8 + 20 = 48, keeps the subtraction below from wrapping. An mtu of 1500
	// leaves 1452 bytes for the frame, one of 48 or less leaves none.
	mtu = std::min(std::max(mtu, kIpHeader + kUdpHeader + kLogRecordLen), kMaxMtu);
	uint32_t carry = info.log_action == 1 ? std::min(len, kLogHeadBytes) : len;
	carry = std::min(carry, mtu - kIpHeader - kUdpHeader - kLogRecordLen);
	std::vector<uint8_t> payload(kLogRecordLen + carry, 0);
	uint8_t *r = payload.data();
	r[0] = kLogVersion;
	r[1] = info.log_action;
	r[2] = info.rule_type;
	r[3] = info.rule_action;
	put32(r + 4, info.rule_id);
	put32(r + 8, info.sec);
	put32(r + 12, info.nsec);
	r[16] = info.port;
	r[17] = 0;
	// The length of the whole frame, not of the part carried, so a reader can tell that it was
	// cut.
	r[18] = static_cast<uint8_t>(len >> 8);
	r[19] = static_cast<uint8_t>(len);
	std::memcpy(r + kLogRecordLen, frame, carry);

	PacketSpec s;
	s.src_mac = src_mac;
	s.dst_mac = dst_mac;
	s.src_ip = addr(local_ip);
	s.dst_ip = addr(server_ip);
	s.proto = kIpProtoUdp;
	s.sport = src_port;
	s.dport = server_port;
	// Only a pointer is handed over, so payload has to live until build_frame returns.
	s.payload = payload.data();
	s.payload_len = static_cast<uint32_t>(payload.size());
	return build_frame(s);
}

}  // namespace vr::sim::card::rule
