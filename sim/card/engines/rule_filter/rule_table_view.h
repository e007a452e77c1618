// The card's rule table as the rule filter reads it: 2^20 slots of 64 bytes
// at window offset 0x4000000, each holding bytes 0-23 of a rule record as
// the library wrote them (sip, dip, the packed fields, collision_count,
// ttd).  A slot is free when its priority bits (byte 16, bits 3-7) are 0.
//
// A lookup key is a frame's tuple under one mask of the hash mask table:
// the mask keeps the fields whose bits are set (bit 2 sip, 3 dip, 4 sport,
// 5 dport, 6 protocol) and zeroes the others, the way a rule writes "any".
// The key's home slot is the rule hash of its tuple; the card reads from
// there slot after slot until a free one, and a slot matches when its
// protocol is the key's and its endpoints are the key's in either order.
#ifndef VR_SIM_RULE_TABLE_VIEW_H
#define VR_SIM_RULE_TABLE_VIEW_H

#include <cstdint>

#include "rule_hash.h"

namespace vr::sim::card::rule {

// Protocol codes of a rule: 0 any, 1 TCP, 2 UDP; a frame of any other
// protocol looks up with 3, which no rule holds.
constexpr uint8_t kProtoAny = 0, kProtoTcp = 1, kProtoUdp = 2, kProtoOther = 3;

// Mask bits: the fields a mask keeps.  They sit where an invalidation
// request's rule_info marks the same fields as "any".
constexpr uint64_t kKeepSip = 1u << 2, kKeepDip = 1u << 3, kKeepSport = 1u << 4, kKeepDport = 1u << 5,
		   kKeepProto = 1u << 6;
// rule_info bit 7: the rule matched with its endpoints the other way round.
constexpr uint8_t kInfoReversed = 0x80;

constexpr uint32_t kTableSlots = 1u << 20;
constexpr uint32_t kSlotBytes = 64;
// No rule sits farther from its home than collision_count can say.
constexpr uint32_t kMaxProbe = 1u << 16;

struct Tuple {
	uint32_t sip = 0, dip = 0;   // host order
	uint16_t sport = 0, dport = 0;
	uint8_t proto = kProtoAny;
};

inline Tuple masked(const Tuple &t, uint64_t mask)
{
	Tuple k;
	k.sip = (mask & kKeepSip) ? t.sip : 0;
	k.dip = (mask & kKeepDip) ? t.dip : 0;
	k.sport = (mask & kKeepSport) ? t.sport : 0;
	k.dport = (mask & kKeepDport) ? t.dport : 0;
	k.proto = (mask & kKeepProto) ? t.proto : kProtoAny;
	return k;
}

inline uint32_t home_slot(const Tuple &k) { return kRuleHashTables(k.sip, k.dip, k.sport, k.dport) & kRuleSlotMask; }

// The rule a lookup found.
struct Hit {
	uint32_t slot = 0;
	uint32_t rid = 0;
	uint8_t type = 0;       // 1..16
	uint8_t action = 0;     // byte 17: filt bits 0-1, send bits 2-5, log bits 6-7
	uint8_t prior = 0;
	uint8_t rule_info = 0;  // the any-fields of the rule, and kInfoReversed
	unsigned filt() const { return action & 0x3u; }
	unsigned send() const { return (action >> 2) & 0xFu; }
	unsigned log() const { return action >> 6; }
};

class TableView {
public:
	explicit TableView(const uint8_t *table = nullptr) : table_(table) {}

	bool ok() const { return table_ != nullptr; }
	void prefetch(uint32_t slot) const { __builtin_prefetch(table_ + static_cast<uint64_t>(slot) * kSlotBytes); }

	// The rule of key k reached from home, into hit; false for none.
	bool find(const Tuple &k, uint32_t home, Hit &hit) const
	{
		const uint64_t direct = static_cast<uint64_t>(k.dip) << 32 | k.sip;
		const uint64_t reverse = static_cast<uint64_t>(k.sip) << 32 | k.dip;
		const uint32_t ports = static_cast<uint32_t>(k.dport) << 16 | k.sport;
		const uint32_t ports_reverse = static_cast<uint32_t>(k.sport) << 16 | k.dport;
		uint32_t i = home;
		for (uint32_t n = 0; n < kMaxProbe; n++, i = (i + 1) & (kTableSlots - 1)) {
			const uint64_t *w = reinterpret_cast<const uint64_t *>(table_ + static_cast<uint64_t>(i) * kSlotBytes);
			const uint64_t w2 = __atomic_load_n(w + 2, __ATOMIC_RELAXED);
			const unsigned prior = static_cast<unsigned>(w2 >> 3) & 0x1F;
			if (prior == 0)
				return false;
			const uint64_t w1 = __atomic_load_n(w + 1, __ATOMIC_RELAXED);
			if (((w1 >> 61) & 0x3) != k.proto)
				continue;
			const uint64_t w0 = __atomic_load_n(w, __ATOMIC_RELAXED);
			const uint32_t p = static_cast<uint32_t>(w1 >> 29);
			bool reversed;
			if (w0 == direct && p == ports)
				reversed = false;
			else if (w0 == reverse && p == ports_reverse)
				reversed = true;
			else
				continue;
			hit.slot = i;
			hit.rid = static_cast<uint32_t>(w1) & 0x1FFFFFFF;
			hit.type = static_cast<uint8_t>(1 + ((w1 >> 63) | (w2 & 0x7) << 1));
			hit.prior = static_cast<uint8_t>(prior);
			hit.action = static_cast<uint8_t>(w2 >> 8);
			const uint32_t s_sip = static_cast<uint32_t>(w0), s_dip = static_cast<uint32_t>(w0 >> 32);
			hit.rule_info = static_cast<uint8_t>((s_sip == 0 ? 0x04 : 0) | (s_dip == 0 ? 0x08 : 0) |
							     ((p & 0xFFFF) == 0 ? 0x10 : 0) | ((p >> 16) == 0 ? 0x20 : 0) |
							     (k.proto == kProtoAny ? 0x40 : 0) | (reversed ? kInfoReversed : 0));
			return true;
		}
		return false;
	}

private:
	const uint8_t *table_;
};

}  // namespace vr::sim::card::rule

#endif  // VR_SIM_RULE_TABLE_VIEW_H
