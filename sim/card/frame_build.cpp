/*
 * Lays out one Ethernet frame from a PacketSpec, front to back: MACs, VLAN tags, IP header, then
 * payload and transport header. The output buffer is sized and zeroed first, and each checksum is
 * computed only after the bytes it covers are in place. header_len and build_frame_into take the
 * transport size from the same helper, so the reported header length matches the layout. No state
 * is kept between calls.
 */
#include "frame_build.h"

#include <cstring>

namespace vr::sim::card {
namespace {

constexpr uint32_t kEth = 14, kVlan = 4, kIpv4 = 20, kIpv6 = 40, kTcp = 20, kUdp = 8;

void put16(uint8_t *p, uint32_t v)
{
	p[0] = static_cast<uint8_t>(v >> 8);
	p[1] = static_cast<uint8_t>(v);
}

void put32(uint8_t *p, uint32_t v)
{
	put16(p, v >> 16);
	put16(p + 2, v);
}

// Sums big-endian 16-bit words without folding, so calls can be chained through sum. A last odd
// byte counts as the high half of a word, which is why only the final piece of a chain may have
// odd length.
uint32_t sum16(const uint8_t *p, uint32_t len, uint32_t sum = 0)
{
	for (uint32_t i = 0; i + 1 < len; i += 2)
		sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
	if (len & 1)
		sum += static_cast<uint32_t>(p[len - 1] << 8);
	return sum;
}

// One round can carry again, hence the loop: 0x2FFFE becomes 0x10000, then 1, and the complement
// returned is 0xFFFE.
uint16_t fold(uint32_t sum)
{
	while (sum >> 16)
		sum = (sum & 0xFFFF) + (sum >> 16);
	return static_cast<uint16_t>(~sum);
}

uint32_t l4_header_len(uint8_t proto)
{
	return proto == 6 ? kTcp : proto == 17 ? kUdp : 0;
}

}  // namespace

uint32_t header_len(const PacketSpec &spec)
{
	return kEth + kVlan * static_cast<uint32_t>(spec.vlans.size()) + (spec.v6 ? kIpv6 : kIpv4) +
	       l4_header_len(spec.proto);
}

void build_frame_into(const PacketSpec &spec, std::vector<uint8_t> &out)
{
	uint32_t hlen = header_len(spec);
	uint32_t len = hlen + spec.payload_len;
	// Padding stays outside the IP lengths. An untagged IPv4 UDP frame without payload has 42
	// bytes and is padded to 60, while its IP total length says 28.
	uint32_t frame_len = spec.pad_to_min && len < kMinFrameLen ? kMinFrameLen : len;
	// The zero fill also clears the checksum fields, which must be zero while the sums run over
	// them.
	out.assign(frame_len, 0);
	uint8_t *f = out.data();
	std::memcpy(f, spec.dst_mac.data(), 6);
	std::memcpy(f + 6, spec.src_mac.data(), 6);
	uint32_t off = 12;
	for (uint16_t tci : spec.vlans) {
		put16(f + off, 0x8100);
		put16(f + off + 2, tci);
		off += kVlan;
	}
	put16(f + off, spec.v6 ? 0x86DD : 0x0800);
	off += 2;

	uint8_t *ip = f + off;
	uint32_t l4len = l4_header_len(spec.proto) + spec.payload_len;
	uint32_t ip_hlen = spec.v6 ? kIpv6 : kIpv4;
	if (spec.v6) {
		ip[0] = 0x60;
		put16(ip + 4, l4len);
		ip[6] = spec.proto;
		ip[7] = 64;
		std::memcpy(ip + 8, spec.src_ip.data(), 16);
		std::memcpy(ip + 24, spec.dst_ip.data(), 16);
	} else {
		ip[0] = 0x45;
		put16(ip + 2, kIpv4 + l4len);
		put16(ip + 6, 0x4000);   // don't fragment
		ip[8] = 64;
		ip[9] = spec.proto;
		std::memcpy(ip + 12, spec.src_ip.data(), 4);
		std::memcpy(ip + 16, spec.dst_ip.data(), 4);
		// Must follow every other write to the IPv4 header.
		put16(ip + 10, fold(sum16(ip, kIpv4)));
	}

	uint8_t *l4 = ip + ip_hlen;
	uint8_t *payload = l4 + l4_header_len(spec.proto);
	if (spec.payload != nullptr && spec.payload_len != 0)
		std::memcpy(payload, spec.payload, spec.payload_len);
	else
		for (uint32_t i = 0; i < spec.payload_len; i++)
			payload[i] = static_cast<uint8_t>(spec.payload_seed + i);
	if (spec.proto != 6 && spec.proto != 17)
		return;
	put16(l4, spec.sport);
	put16(l4 + 2, spec.dport);
	int csum_at;
	if (spec.proto == 6) {
		put32(l4 + 4, spec.seq);
		put32(l4 + 8, spec.ack);
		l4[12] = 5 << 4;
		l4[13] = spec.tcp_flags;
		put16(l4 + 14, spec.tcp_window);
		csum_at = 16;
	} else {
		put16(l4 + 4, l4len);
		csum_at = 6;
	}
	// Pseudo-header: addresses, protocol, transport length.
	uint32_t addr_len = spec.v6 ? 16 : 4;
	uint32_t sum = sum16(spec.src_ip.data(), addr_len);
	sum = sum16(spec.dst_ip.data(), addr_len, sum);
	// The length is added in two halves because the IPv6 pseudo-header holds it as 32 bits; for a
	// short segment the upper half adds nothing.
	sum += spec.proto + (l4len & 0xFFFF) + (l4len >> 16);
	uint16_t csum = fold(sum16(l4, l4len, sum));
	// In UDP a zero checksum means none was computed; 0xFFFF is the same value in ones' complement
	// arithmetic.
	if (spec.proto == 17 && csum == 0)
		csum = 0xFFFF;
	put16(l4 + csum_at, csum);
}

std::vector<uint8_t> build_frame(const PacketSpec &spec)
{
	std::vector<uint8_t> out;
	build_frame_into(spec, out);
	return out;
}

}  // namespace vr::sim::card
