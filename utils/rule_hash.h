// The rule hash: where a rule sits in the rule table, and where the card
// looks for it.  The library places rules with it and the card computes the
// same value on packets, so both use this one definition.
//
//   key = sip ^ sport ^ dip ^ dport          (symmetric in the two endpoints)
//   key ^= key >> 17;  key ^= key << 15
//   hash = XOR of mat[i] over the set bits i of key
//
// Every step is linear over GF(2), so the hash of a key is the XOR of the
// hashes of its four bytes: RuleHashTables turns the 32-step loop into four
// table lookups for code that hashes often (table loads, the card).
#ifndef VR_RULE_HASH_H
#define VR_RULE_HASH_H

#include <linux/types.h>

#include <array>
#include <cstdint>

namespace vr {

inline constexpr std::array<uint32_t, 32> kRuleHashMat = {
	0xac9361c2, 0xef425647, 0x674b3608, 0x0ff344ef, 0xd7de5a69, 0xe833a671, 0x6f872b09, 0x15068e4f,
	0xdfebb9ac, 0xb7dfa78f, 0xc189fb96, 0x42affa48, 0x19c025e9, 0xfcd09834, 0x0c2d9216, 0x424e7a36,
	0xf6db3179, 0xb9b1c599, 0xc0c99d4c, 0x973adfce, 0xa6ece403, 0x316f7d9e, 0x8031b428, 0x518e3117,
	0x11e027a3, 0x23bcd3cd, 0x52979040, 0xd670b20e, 0x6d41c7ed, 0xed2e9529, 0xd4e5b9eb, 0xf02b7e53,
};

inline constexpr uint32_t kRuleSlotMask = (1u << 20) - 1;  // table slot = hash & mask
inline constexpr uint32_t kLogServerMask = 0x3F;           // log server = hash(sip, dip, 0, 0) & mask

// The hash of an already combined key (sip ^ sport ^ dip ^ dport).
constexpr uint32_t rule_hash_of_key(uint32_t key)
{
	key ^= key >> 17;
	key ^= key << 15;
	uint32_t h = 0;
	for (int i = 0; i < 32; i++, key >>= 1) {
		if (key & 1u)
			h ^= kRuleHashMat[static_cast<size_t>(i)];
	}
	return h;
}

constexpr uint32_t rule_hash(uint32_t sip, uint32_t dip, uint16_t sport, uint16_t dport)
{
	return rule_hash_of_key(sip ^ sport ^ dip ^ dport);
}

// The same hash by four lookups of 256 entries each (4 KiB).
struct RuleHashTables {
	std::array<std::array<uint32_t, 256>, 4> t {};

	constexpr RuleHashTables()
	{
		for (int b = 0; b < 4; b++) {
			for (uint32_t v = 0; v < 256; v++)
				t[static_cast<size_t>(b)][v] = rule_hash_of_key(v << (8 * b));
		}
	}
	uint32_t of_key(uint32_t key) const
	{
		return t[0][key & 0xFF] ^ t[1][(key >> 8) & 0xFF] ^ t[2][(key >> 16) & 0xFF] ^ t[3][key >> 24];
	}
	uint32_t operator()(uint32_t sip, uint32_t dip, uint16_t sport, uint16_t dport) const
	{
		return of_key(sip ^ sport ^ dip ^ dport);
	}
};

// One shared instance, built at compile time.
inline constexpr RuleHashTables kRuleHashTables {};

}  // namespace vr

#endif  // VR_RULE_HASH_H
