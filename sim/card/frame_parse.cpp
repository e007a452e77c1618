/*
 * Walks a frame from the Ethernet header inwards and records what it finds in a ParsedFrame.
 * parse_frame_full steps over VLAN tags and hands the network offset to the IPv4 or IPv6 parser,
 * which passes unfragmented packets on to parse_transport. Each step checks the length before it
 * reads, and fields it cannot reach keep their defaults. The address pointers in the result point
 * into the caller's frame, so they are valid only as long as it is.
 */
#include "frame_parse.h"

#include <algorithm>

namespace vr::sim::card {
namespace {

constexpr uint16_t kEtherTypeVlan = 0x8100;
constexpr uint16_t kEtherTypeQinQ = 0x88A8;
constexpr uint16_t kEtherTypeQinQOld = 0x9100;
constexpr int kMaxVlanTags = 2;
constexpr int kMaxIpv6ExtHeaders = 8;
constexpr uint8_t kIpv6HopByHop = 0;
constexpr uint8_t kIpv6Routing = 43;
constexpr uint8_t kIpv6Fragment = 44;
constexpr uint8_t kIpv6DestOpts = 60;

inline uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

bool is_vlan(uint16_t type)
{
	return type == kEtherTypeVlan || type == kEtherTypeQinQ || type == kEtherTypeQinQOld;
}

// Reads the ports and the payload start of a TCP or UDP header at off.
void parse_transport(const uint8_t *f, uint32_t len, uint32_t off, ParsedFrame &p)
{
	p.transport_offset = static_cast<uint16_t>(off);
	if (p.ip_proto != kIpProtoTcp && p.ip_proto != kIpProtoUdp)
		return;
	if (off + 4 > len)
		return;
	// Four bytes are enough for the ports. A TCP header cut off before its flags therefore has
	// has_ports set but payload_offset and tcp_flags 0.
	p.has_ports = true;
	p.sport = be16(f + off);
	p.dport = be16(f + off + 2);
	// A header that claims more than the frame holds leaves an empty
	// payload at the frame's end, never a start past it.
	if (p.ip_proto == kIpProtoUdp) {
		p.payload_offset = static_cast<uint16_t>(std::min(off + 8, len));
	} else if (off + 14 <= len) {
		// The high nibble counts 4-byte words: 5 puts the payload 20 bytes after off.
		p.payload_offset = static_cast<uint16_t>(std::min(off + (f[off + 12] >> 4) * 4u, len));
		p.tcp_flags = f[off + 13];
	}
}

void parse_ipv4(const uint8_t *f, uint32_t len, uint32_t off, ParsedFrame &p)
{
	const uint8_t *ip = f + off;
	// Nothing of the header is read before it is known to be there.
	if (off + 20 > len) {
		p.fault = FrameFault::bad_ip;
		return;
	}
	// Header length in 4-byte words: a first byte of 0x45 gives 20 bytes, 0x46 gives 24 with one
	// word of options.
	uint32_t ihl = (ip[0] & 0xFu) * 4;
	if ((ip[0] >> 4) != 4 || ihl < 20 || off + ihl > len || be16(ip + 2) < ihl) {
		p.fault = FrameFault::bad_ip;
		return;
	}
	p.net = NetLayer::ipv4;
	p.ip_proto = ip[9];
	p.src_addr = ip + 12;
	p.dst_addr = ip + 16;
	uint16_t frag = be16(ip + 6);
	// The mask leaves out the don't-fragment bit, so a field of 0x4000 is not a fragment.
	p.fragment = (frag & 0x3FFF) != 0;           // MF set or a non-zero offset
	if ((frag & 0x1FFF) != 0)
		return;                                 // a later fragment: no transport header
	uint32_t l4 = off + ihl;
	// A first fragment gets its transport offset but no ports.
	if (p.fragment)
		p.transport_offset = static_cast<uint16_t>(l4);
	else
		parse_transport(f, len, l4, p);
}

void parse_ipv6(const uint8_t *f, uint32_t len, uint32_t off, ParsedFrame &p)
{
	const uint8_t *ip = f + off;
	if (off + 40 > len || (ip[0] >> 4) != 6) {
		p.fault = FrameFault::bad_ip;
		return;
	}
	p.net = NetLayer::ipv6;
	p.src_addr = ip + 8;
	p.dst_addr = ip + 24;
	uint8_t next = ip[6];
	uint32_t pos = off + 40;
	bool later_fragment = false;
	for (int i = 0; i < kMaxIpv6ExtHeaders; i++) {
		uint32_t ext_len;
		if (next == kIpv6HopByHop || next == kIpv6Routing || next == kIpv6DestOpts) {
			if (pos + 8 > len)
				break;
			// The length byte counts 8-byte units beyond the first, so 0 means 8 bytes.
			ext_len = (f[pos + 1] + 1u) * 8;
		} else if (next == kIpv6Fragment) {
			if (pos + 8 > len)
				break;
			ext_len = 8;
			p.fragment = true;
			// The offset is in the upper 13 bits; the low three hold reserved bits and the
			// more-fragments flag.
			later_fragment = (be16(f + pos + 2) & 0xFFF8) != 0;
		} else if (next == kIpProtoAh) {
			if (pos + 8 > len)
				break;
			// AH counts 4-byte units less two: a length byte of 4 means 24 bytes.
			ext_len = (f[pos + 1] + 2u) * 4;
		} else {
			break;
		}
		next = f[pos];
		pos += ext_len;
	}
	// If the walk stopped at a truncated extension header or at the limit, this is that
	// extension's number, and no ports are read.
	p.ip_proto = next;
	if (later_fragment || pos > len)
		return;
	if (p.fragment)
		p.transport_offset = static_cast<uint16_t>(pos);
	else
		parse_transport(f, len, pos, p);
}

}  // namespace

ParsedFrame parse_frame_full(const uint8_t *f, uint32_t len)
{
	ParsedFrame p;
	if (len < kEthHeaderLen) {
		p.fault = FrameFault::runt;
		return p;
	}
	uint32_t off = 12;
	uint16_t type = be16(f + off);
	// The type behind a tag ends at off + 6, so that much must be there. With a third tag, or a
	// frame cut inside a tag, the VLAN type itself is left as the ethertype.
	while (is_vlan(type) && p.vlan_tags < kMaxVlanTags && off + 6 <= len) {
		p.vlan_tags++;
		off += 4;
		type = be16(f + off);
	}
	off += 2;
	p.ethertype = type;
	p.net_offset = static_cast<uint16_t>(off);
	if (type == kEtherTypeIpv4)
		parse_ipv4(f, len, off, p);
	else if (type == kEtherTypeIpv6)
		parse_ipv6(f, len, off, p);
	return p;
}

}  // namespace vr::sim::card
