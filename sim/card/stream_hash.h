// The card's stream hash: an 8-bit value from the packet's addresses and
// ports under the field-selection bitmap (register 0x1290 for IPv4, 0x1248
// for IPv6).  The bitmap selects single bytes: bits 0-3 the source address
// bytes in wire order, bits 16-19 the destination address bytes, bits
// 32/33 the source port's high/low byte, bits 34/35 the destination port's.
// The hash is the XOR of every selected byte.  An IPv6 address enters as
// four bytes, byte k being the XOR of its bytes k, k+4, k+8 and k+12.
#ifndef VR_SIM_CARD_STREAM_HASH_H
#define VR_SIM_CARD_STREAM_HASH_H

#include <cstdint>
#include <cstring>

namespace vr::sim::card {

// The selected bytes as AND masks over the fields loaded in memory (wire)
// order, so a hash is four loads, four ANDs and a fold.
struct HashSelect {
	uint32_t src = 0, dst = 0;
	uint16_t sport = 0, dport = 0;

	static HashSelect from_bitmap(uint64_t bitmap)
	{
		HashSelect s;
		for (int k = 0; k < 4; k++) {
			if (bitmap & (1ull << k))
				s.src |= 0xFFu << (8 * k);
			if (bitmap & (1ull << (16 + k)))
				s.dst |= 0xFFu << (8 * k);
		}
		// Port bytes in wire order: the high byte comes first.
		if (bitmap & (1ull << 32))
			s.sport |= 0x00FF;
		if (bitmap & (1ull << 33))
			s.sport |= 0xFF00;
		if (bitmap & (1ull << 34))
			s.dport |= 0x00FF;
		if (bitmap & (1ull << 35))
			s.dport |= 0xFF00;
		return s;
	}
};

inline uint32_t load32(const uint8_t *p)
{
	uint32_t v;
	std::memcpy(&v, p, 4);
	return v;
}

// An address folded to four bytes, in memory order.
inline uint32_t fold_addr(const uint8_t *addr, bool ipv6)
{
	if (!ipv6)
		return load32(addr);
	return load32(addr) ^ load32(addr + 4) ^ load32(addr + 8) ^ load32(addr + 12);
}

// sport/dport point at the two wire bytes of each port (nullptr: port 0).
inline uint8_t stream_hash(const HashSelect &sel, uint32_t src, uint32_t dst,
			   const uint8_t *sport, const uint8_t *dport)
{
	uint32_t x = (src & sel.src) ^ (dst & sel.dst);
	uint16_t sp = 0, dp = 0;
	if (sport != nullptr) {
		std::memcpy(&sp, sport, 2);
		std::memcpy(&dp, dport, 2);
	}
	x ^= static_cast<uint32_t>((sp & sel.sport) ^ (dp & sel.dport));
	x ^= x >> 16;
	x ^= x >> 8;
	return static_cast<uint8_t>(x);
}

}  // namespace vr::sim::card

#endif  // VR_SIM_CARD_STREAM_HASH_H
