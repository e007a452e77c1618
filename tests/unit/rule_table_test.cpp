// The rule table in the shared region and its copy in the card, through the
// real mapping path on the test double of a card.  The card's copy is read
// the way the card reads it: home slot by the hash, then slot after slot
// until a free one.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "fake_card.h"
#include "rule_card.h"
#include "rule_utils.h"

namespace {

using vr::test::capture_stdout;
using vr::test::CardRule;
using vr::test::FakeCard;
using vr::test::RuleCard;

constexpr int kSlots = 1 << 20;
constexpr int kMask = kSlots - 1;

constexpr uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) { return a << 24 | b << 16 | c << 8 | d; }

// The hash as written down for the card, kept apart from the library's.
uint32_t ref_hash_of_key(uint32_t key)
{
	static const uint32_t mat[32] = {
		0xac9361c2, 0xef425647, 0x674b3608, 0x0ff344ef, 0xd7de5a69, 0xe833a671, 0x6f872b09, 0x15068e4f,
		0xdfebb9ac, 0xb7dfa78f, 0xc189fb96, 0x42affa48, 0x19c025e9, 0xfcd09834, 0x0c2d9216, 0x424e7a36,
		0xf6db3179, 0xb9b1c599, 0xc0c99d4c, 0x973adfce, 0xa6ece403, 0x316f7d9e, 0x8031b428, 0x518e3117,
		0x11e027a3, 0x23bcd3cd, 0x52979040, 0xd670b20e, 0x6d41c7ed, 0xed2e9529, 0xd4e5b9eb, 0xf02b7e53};
	key ^= key >> 17;
	key ^= key << 15;
	uint32_t h = 0;
	for (int i = 0; i < 32; i++, key >>= 1)
		if (key & 1)
			h ^= mat[i];
	return h;
}

int ref_home(uint32_t sip, uint32_t dip, uint16_t sport, uint16_t dport)
{
	return static_cast<int>(ref_hash_of_key(sip ^ dip ^ sport ^ dport) & kMask);
}

// A rule as the tests think of it: its identity (protocol and two endpoints)
// and its payload.
struct Rule {
	uint32_t sip = 0, dip = 0;
	uint16_t sport = 0, dport = 0;
	unsigned proto = 1;  // 0 any, 1 TCP, 2 UDP
	unsigned type = 0;   // type index 0..15
	uint32_t rid = 0;
	unsigned filt = 0, send = 0, log = 0;

	rule_ext record() const
	{
		rule_ext r {};
		r.sip = sip;
		r.dip = dip;
		r.sport = sport;
		r.dport = dport;
		r.proto = proto;
		r.type = type;
		r.rid = rid;
		r.filt = filt;
		r.send = send;
		r.log = log;
		return r;
	}
	// The identity with the endpoints in a fixed order.
	std::tuple<unsigned, uint32_t, uint16_t, uint32_t, uint16_t> key() const
	{
		auto a = std::make_pair(sip, sport), b = std::make_pair(dip, dport);
		if (b < a)
			std::swap(a, b);
		return {proto, a.first, a.second, b.first, b.second};
	}
};

bool same_identity(const CardRule &s, const Rule &r)
{
	if (s.proto != r.proto)
		return false;
	return (s.sip == r.sip && s.dip == r.dip && s.sport == r.sport && s.dport == r.dport) ||
	       (s.sip == r.dip && s.dip == r.sip && s.sport == r.dport && s.dport == r.sport);
}

class RuleTableTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_TRUE(card.ok()) << card.error();
		ASSERT_EQ(device_open(const_cast<char *>("tovfake0"), &dh), 1);
		rules.take_slot(dh);
		rh = dh.rule_hdlr;
		ASSERT_NE(rh, nullptr);
	}
	void TearDown() override
	{
		if (dh.rule_hdlr != nullptr)
			rule_dettach_handler(&dh);
		device_close(&dh);
	}

	int add(Rule r)
	{
		rule_ext rec = r.record();
		return rule_add(rh, &rec, 0);
	}
	int del(Rule r)
	{
		rule_ext rec = r.record();
		return rule_del(rh, &rec, 0);
	}
	void set_type(int t, int prior, uint32_t ttl)
	{
		rh->rule_prior[t] = static_cast<__u8>(prior);
		rh->rule_ttl[t] = ttl;
	}

	// The card's lookup: the slot of r's identity reached from its home,
	// or -1.
	int card_find(const Rule &r) const
	{
		int i = ref_home(r.sip, r.dip, r.sport, r.dport);
		for (int n = 0; n < kSlots; n++, i = (i + 1) & kMask) {
			if (rules.card_free(i))
				return -1;
			if (same_identity(rules.card_rule(i), r))
				return i;
		}
		return -1;
	}
	// Type list t from head to tail as slot indexes.
	std::vector<int> list(int t) const
	{
		std::vector<int> v;
		for (int i = rh->rule_list_head[t]; i != -1 && v.size() <= 100000; i = rh->hash_rules[i].next)
			v.push_back(i);
		return v;
	}
	// Every occupied card slot is the shared slot's bytes 0-23, every free
	// card slot is zero, over the slots [from, from + n).
	void expect_card_mirrors(int from, int n) const
	{
		static const uint8_t zero[24] = {};
		for (int k = 0; k < n; k++) {
			const int i = (from + k) & kMask;
			if (rh->hash_rules[i].prior != 0)
				EXPECT_EQ(std::memcmp(rules.card_slot(i), &rh->hash_rules[i], 24), 0) << "slot " << i;
			else
				EXPECT_EQ(std::memcmp(rules.card_slot(i), zero, 24), 0) << "slot " << i;
		}
	}

	FakeCard card;
	RuleCard rules {card};
	dev_handler dh {};
	rule_handler *rh = nullptr;
};

// Three rules with one home: the ports' XOR is the same.
const Rule kA {ip(10, 0, 0, 1), ip(10, 0, 0, 2), 1, 2, 1, 0, 101};
const Rule kB {ip(10, 0, 0, 1), ip(10, 0, 0, 2), 3, 0, 1, 0, 102};
const Rule kC {ip(10, 0, 0, 1), ip(10, 0, 0, 2), 5, 6, 1, 0, 103};

TEST_F(RuleTableTest, ANewRuleTakesItsHomeAndPushesTheClusterOn)
{
	const int h = ref_home(kA.sip, kA.dip, kA.sport, kA.dport);
	ASSERT_EQ(ref_home(kB.sip, kB.dip, kB.sport, kB.dport), h);
	ASSERT_EQ(ref_home(kC.sip, kC.dip, kC.sport, kC.dport), h);
	rh->cur_time = 1000;
	rh->rule_ttl[0] = 50;
	EXPECT_EQ(add(kA), h);
	EXPECT_EQ(add(kB), h);
	EXPECT_EQ(add(kC), h);
	EXPECT_EQ(rules.card_rule(h).rid, 103u);
	EXPECT_EQ(rules.card_rule(h + 1).rid, 102u);
	EXPECT_EQ(rules.card_rule(h + 2).rid, 101u);
	EXPECT_EQ(rules.card_rule(h).collision_count, 0);
	EXPECT_EQ(rules.card_rule(h + 1).collision_count, 1);
	EXPECT_EQ(rules.card_rule(h + 2).collision_count, 2);
	EXPECT_EQ(rules.card_rule(h + 2).ttd, 1050u);
	EXPECT_EQ(rules.card_rule(h).prior, 16u);
	EXPECT_EQ(rh->longest_collision_count, 2);
	EXPECT_EQ(rh->total_rule_count, 3);
	EXPECT_EQ(rh->rule_count[0], 3);
	EXPECT_EQ(list(0), (std::vector<int> {h, h + 1, h + 2}));  // newest first
	expect_card_mirrors(h - 1, 5);

	// Deleting C pulls A, the farthest with a distance of 2 or more, back.
	EXPECT_EQ(del(kC), h);
	EXPECT_EQ(rules.card_rule(h).rid, 101u);
	EXPECT_EQ(rules.card_rule(h).collision_count, 0);
	EXPECT_EQ(rules.card_rule(h + 1).rid, 102u);
	EXPECT_TRUE(rules.card_free(h + 2));
	EXPECT_EQ(list(0), (std::vector<int> {h + 1, h}));
	EXPECT_EQ(rh->rule_list_tail[0], h);
	EXPECT_EQ(rh->longest_collision_count, 2);  // never lowered by deletions
	EXPECT_EQ(rh->total_rule_count, 2);
	expect_card_mirrors(h - 1, 5);
	EXPECT_EQ(del(kC), -2);
}

TEST_F(RuleTableTest, IdentityIsProtocolAndEndpointsInEitherOrder)
{
	Rule r {ip(10, 0, 0, 1), ip(10, 0, 0, 2), 1234, 80, 1, 0, 1};
	const int at = add(r);
	ASSERT_GE(at, 0);
	Rule swapped {r.dip, r.sip, r.dport, r.sport, 1, 0, 2};
	EXPECT_EQ(add(swapped), at);
	EXPECT_EQ(rh->total_rule_count, 1);
	EXPECT_EQ(rules.card_rule(at).rid, 2u);
	EXPECT_EQ(rules.card_rule(at).sip, r.dip);  // the slot takes the new orientation

	Rule udp = r, any = r;
	udp.proto = 2;
	any.proto = 0;
	EXPECT_GE(add(udp), 0);
	EXPECT_GE(add(any), 0);
	EXPECT_EQ(rh->total_rule_count, 3);
	const int udp_at = card_find(udp);
	EXPECT_GE(udp_at, 0);
	EXPECT_EQ(del(udp), udp_at);
	EXPECT_EQ(rh->total_rule_count, 2);
	// rule_del finds either orientation too.
	const int r_at = card_find(r);
	EXPECT_GE(r_at, 0);
	EXPECT_EQ(del(r), r_at);
	EXPECT_EQ(rh->total_rule_count, 1);
}

TEST_F(RuleTableTest, ReplacementFollowsPriority)
{
	set_type(0, 5, 100);
	set_type(1, 3, 100);
	set_type(2, 5, 100);
	set_type(3, 9, 100);
	Rule r {ip(10, 0, 0, 1), 0, 0, 80, 1, 0, 1};
	rh->cur_time = 100;
	const int at = add(r);
	ASSERT_GE(at, 0);
	Rule other {ip(10, 0, 0, 9), 0, 0, 80, 1, 0, 9};
	ASSERT_GE(add(other), 0);

	Rule low = r;
	low.type = 1;
	low.rid = 2;
	EXPECT_EQ(add(low), -2);
	EXPECT_EQ(rules.card_rule(at).rid, 1u);
	EXPECT_EQ(rh->rule_count[1], 0);

	Rule equal = r;
	equal.type = 2;
	equal.rid = 3;
	rh->cur_time = 200;
	EXPECT_EQ(add(equal), at);
	EXPECT_EQ(rules.card_rule(at).type, 2u);
	EXPECT_EQ(rules.card_rule(at).ttd, 300u);
	EXPECT_EQ(rh->rule_count[0], 1);
	EXPECT_EQ(rh->rule_count[2], 1);
	EXPECT_EQ(list(0), (std::vector<int> {card_find(other)}));
	EXPECT_EQ(list(2), (std::vector<int> {at}));

	Rule higher = r;
	higher.type = 3;
	higher.rid = 4;
	EXPECT_EQ(add(higher), at);
	EXPECT_EQ(rules.card_rule(at).prior, 9u);
	EXPECT_EQ(rh->rule_count[2], 0);
	EXPECT_EQ(rh->rule_list_head[2], -1);
	EXPECT_EQ(rh->total_rule_count, 2);
}

// Tuples whose home slot is one of a few chosen slots, found through the
// XOR of their four fields: every tuple with the same XOR has the same home.
class HomeFinder {
public:
	// Keys 0x0A000000 | y, y < 2^24: their homes, for the wanted slots.
	explicit HomeFinder(const std::vector<int> &homes)
	{
		uint32_t t[4][256];
		for (int b = 0; b < 4; b++)
			for (uint32_t v = 0; v < 256; v++)
				t[b][v] = ref_hash_of_key(v << (8 * b));
		for (uint32_t y = 0; y < (1u << 24); y++) {
			const uint32_t key = 0x0A000000u | y;
			const int home = static_cast<int>((t[0][key & 0xFF] ^ t[1][(key >> 8) & 0xFF] ^
							   t[2][(key >> 16) & 0xFF] ^ t[3][key >> 24]) & kMask);
			if (std::find(homes.begin(), homes.end(), home) != homes.end())
				keys_.push_back(key);
		}
	}
	const std::vector<uint32_t> &keys() const { return keys_; }

	// A valid rule whose fields XOR to key; shape 0: both addresses and
	// ports, 1: the second address any, 2: as 1 with sport any.
	static Rule rule_for(uint32_t key, int shape, std::mt19937 &rng)
	{
		Rule r;
		if (shape == 0) {
			uint32_t first = 0x0B + rng() % 0xF0;  // not 0x0A: the second octet pair is free
			r.sip = first << 24 | (rng() & 0xFFFFFF);
			r.dip = ((r.sip ^ key) & 0xFFFF0000) | (rng() & 0xFFFF);
			r.sport = static_cast<uint16_t>(1 + rng() % 60000);
			r.dport = static_cast<uint16_t>((key ^ r.sip ^ r.dip ^ r.sport) & 0xFFFF);
		} else {
			r.sip = (key & 0xFFFF0000) | (rng() & 0xFFFF);
			r.dip = 0;
			r.sport = shape == 1 ? static_cast<uint16_t>(rng() & 0xFFFF) : 0;
			r.dport = static_cast<uint16_t>((key ^ r.sip ^ r.sport) & 0xFFFF);
		}
		return r;
	}

private:
	std::vector<uint32_t> keys_;
};

TEST_F(RuleTableTest, AClusterWrapsFromTheLastSlotToTheFirst)
{
	HomeFinder finder({kSlots - 1});
	ASSERT_GE(finder.keys().size(), 3u);
	std::mt19937 rng(7);
	std::vector<Rule> rs;
	for (int k = 0; k < 3; k++) {
		Rule r = HomeFinder::rule_for(finder.keys()[k], 0, rng);
		r.rid = 500 + k;
		rs.push_back(r);
		ASSERT_EQ(add(r), kSlots - 1);
	}
	EXPECT_EQ(rules.card_rule(kSlots - 1).rid, 502u);
	EXPECT_EQ(rules.card_rule(0).rid, 501u);
	EXPECT_EQ(rules.card_rule(1).rid, 500u);
	EXPECT_EQ(rules.card_rule(1).collision_count, 2);
	for (const Rule &r : rs)
		EXPECT_GE(card_find(r), 0);
	EXPECT_EQ(del(rs[2]), kSlots - 1);
	EXPECT_EQ(rules.card_rule(kSlots - 1).rid, 500u);
	EXPECT_EQ(rules.card_rule(0).rid, 501u);
	EXPECT_TRUE(rules.card_free(1));
	expect_card_mirrors(kSlots - 2, 5);
}

TEST_F(RuleTableTest, TheLimitEvictsTheOldestRuleOfTheLeastImportantExpiringType)
{
	rh->max_rule_num = 2;
	set_type(0, 5, 60);
	set_type(1, 3, 60);
	Rule t1a {ip(10, 0, 0, 1), 0, 0, 1, 1, 0, 1};
	Rule t2 {ip(10, 0, 0, 2), 0, 0, 1, 1, 1, 2};
	Rule t1b {ip(10, 0, 0, 3), 0, 0, 1, 1, 0, 3};
	ASSERT_GE(add(t1a), 0);
	ASSERT_GE(add(t2), 0);
	const int at = add(t1b);
	EXPECT_GE(at, 0);
	EXPECT_EQ(card_find(t2), -1);
	EXPECT_EQ(card_find(t1b), at);
	EXPECT_EQ(rh->total_rule_count, 2);
	EXPECT_EQ(rh->rule_count[1], 0);
	EXPECT_EQ(rh->rule_del_count[1], 1u);

	// Two type-1 rules: a type-2 rule is itself the oldest of the lowest type.
	Rule t2b {ip(10, 0, 0, 4), 0, 0, 1, 1, 1, 4};
	EXPECT_EQ(add(t2b), -3);
	EXPECT_EQ(card_find(t2b), -1);
	EXPECT_GE(card_find(t1a), 0);
	EXPECT_GE(card_find(t1b), 0);
	EXPECT_EQ(rh->total_rule_count, 2);
	// A rule that was never kept is neither an add nor a delete.
	EXPECT_EQ(rh->rule_add_count[1], 1u);
	EXPECT_EQ(rh->rule_del_count[1], 1u);

	// No type has a lifetime: nothing is evictable.
	set_type(0, 5, 0);
	set_type(1, 3, 0);
	EXPECT_EQ(add(t2b), -3);
	EXPECT_EQ(rh->total_rule_count, 2);
	EXPECT_GE(card_find(t1a), 0);
	EXPECT_GE(card_find(t1b), 0);
	EXPECT_EQ(rh->rule_add_count[0], 2u);
	EXPECT_EQ(rh->rule_add_count[1], 1u);

	// A replacing rule that is then the only rule of the victim type evicts
	// itself: the rule it replaced has left the table, a delete.
	set_type(1, 5, 60);
	rh->max_rule_num = 1;
	Rule t1a_as_2 = t1a;
	t1a_as_2.type = 1;
	EXPECT_EQ(add(t1a_as_2), -3);
	EXPECT_EQ(card_find(t1a), -1);
	EXPECT_GE(card_find(t1b), 0);
	EXPECT_EQ(rh->total_rule_count, 1);
	EXPECT_EQ(rh->rule_del_count[1], 2u);
}

TEST_F(RuleTableTest, AReplacementThatNothingCanMakeRoomForLeavesTheTableAsItWas)
{
	Rule keep {ip(10, 0, 0, 1), 0, 0, 80, 1, 0, 1, 1, 0, 0};
	Rule second {ip(10, 0, 0, 2), 0, 0, 80, 1, 0, 2};
	Rule third {ip(10, 0, 0, 3), 0, 0, 80, 1, 0, 3};
	rh->cur_time = 10;
	const int at = add(keep);
	ASSERT_GE(add(second), 0);
	ASSERT_GE(add(third), 0);
	const std::vector<int> before = list(0);
	uint8_t card_before[24];
	std::memcpy(card_before, rules.card_slot(at), 24);
	const rule_ext shared_before = rh->hash_rules[at];

	rh->max_rule_num = 2;  // lowered below the count; no type expires
	Rule replacement = keep;
	replacement.type = 1;
	replacement.rid = 99;
	rh->cur_time = 20;
	EXPECT_EQ(add(replacement), -3);
	EXPECT_EQ(std::memcmp(rules.card_slot(at), card_before, 24), 0);
	EXPECT_EQ(std::memcmp(&rh->hash_rules[at], &shared_before, sizeof(rule_ext)), 0);
	EXPECT_EQ(list(0), before);
	EXPECT_EQ(rh->rule_count[0], 3);
	EXPECT_EQ(rh->rule_count[1], 0);
	EXPECT_EQ(rh->rule_list_head[1], -1);
	EXPECT_EQ(rh->total_rule_count, 3);
	EXPECT_EQ(card_find(keep), at);
}

TEST_F(RuleTableTest, AfterAnEvictionTheResultIsTheSlotTheNewRuleIsIn)
{
	// A replaced rule one slot past its home; the victim at the home slot.
	// Closing the victim's hole moves the replaced rule back to its home.
	set_type(1, 1, 60);
	const int h = ref_home(kA.sip, kA.dip, kA.sport, kA.dport);
	Rule victim = kB;
	victim.type = 1;
	ASSERT_EQ(add(kA), h);
	ASSERT_EQ(add(victim), h);  // kA to h + 1
	rh->max_rule_num = 1;
	Rule replacement = kA;
	replacement.rid = 777;
	EXPECT_EQ(add(replacement), h);
	EXPECT_EQ(card_find(victim), -1);
	EXPECT_EQ(card_find(replacement), h);
	EXPECT_EQ(rh->hash_rules[h].rid, 777u);
	EXPECT_EQ(rh->hash_rules[h].collision_count, 0);
	EXPECT_TRUE(rules.card_free(h + 1));
	expect_card_mirrors(h - 1, 4);
}

TEST_F(RuleTableTest, ClearByTypeAndClearAll)
{
	std::mt19937 rng(3);
	std::vector<Rule> rs;
	for (int k = 0; k < 40; k++) {
		Rule r {ip(10, 1, static_cast<unsigned>(k), 1), 0, static_cast<uint16_t>(k), 80, 1,
			static_cast<unsigned>(k % 3), static_cast<uint32_t>(k)};
		rs.push_back(r);
		ASSERT_GE(add(r), 0);
	}
	EXPECT_EQ(rule_clear(rh, 1, 0), 1);
	for (const Rule &r : rs)
		EXPECT_EQ(card_find(r) >= 0, r.type != 1) << r.rid;
	EXPECT_EQ(rh->rule_count[1], 0);
	EXPECT_EQ(rh->rule_list_head[1], -1);
	EXPECT_EQ(rh->rule_list_tail[1], -1);
	EXPECT_EQ(rh->total_rule_count, 27);
	EXPECT_EQ(rh->rule_del_count[1], 13u);

	EXPECT_EQ(rule_clear(rh, 16, 0), 1);
	for (int i = 0; i < kSlots; i++) {
		if (!rules.card_free(i) || rh->hash_rules[i].prior != 0) {
			ADD_FAILURE() << "slot " << i << " still holds a rule";
			break;
		}
	}
	for (int t = 0; t < 16; t++) {
		EXPECT_EQ(rh->rule_list_head[t], -1);
		EXPECT_EQ(rh->rule_list_tail[t], -1);
		EXPECT_EQ(rh->rule_count[t], 0);
		EXPECT_EQ(rh->rule_add_count[t], 0u);
		EXPECT_EQ(rh->rule_del_count[t], 0u);
	}
	EXPECT_EQ(rh->total_rule_count, 0);
	EXPECT_EQ(rh->longest_collision_count, 0);

	std::string out = capture_stdout([&] {
		EXPECT_EQ(rule_clear(rh, 17, 0), -1);
		EXPECT_EQ(rule_clear(rh, -1, 0), -1);
	});
	EXPECT_EQ(out, "error rule type\nerror rule type\n");
}

TEST_F(RuleTableTest, RefusedAddressesAndArguments)
{
	Rule none {0, 0, 1, 2, 1, 0, 1};
	Rule zero_octet {0x00010203, 0, 0, 80, 1, 0, 1};
	Rule zero_dip_octet {ip(10, 0, 0, 1), 0x00FFFFFF, 0, 80, 1, 0, 1};
	std::string out = capture_stdout([&] {
		EXPECT_EQ(add(none), -1);
		EXPECT_EQ(add(zero_octet), -1);
		EXPECT_EQ(add(zero_dip_octet), -1);
		EXPECT_EQ(del(none), -1);
	});
	EXPECT_EQ(out, "");
	EXPECT_EQ(rh->total_rule_count, 0);

	rule_ext r = kA.record();
	out = capture_stdout([&] {
		EXPECT_EQ(rule_add(rh, &r, 8), -1);
		EXPECT_EQ(rule_add(rh, &r, 3), -1);  // a slot without mappings
		EXPECT_EQ(rule_clear(rh, 0, -1), -1);
	});
	EXPECT_EQ(out,
		  "### Error: rule app offset 8 invalid! ###\n### Error: rule app offset 3 invalid! ###\n"
		  "### Error: rule app offset -1 invalid! ###\n");
}

TEST_F(RuleTableTest, ACorruptedListOrPriorityGivesAnErrorNotAWriteOutside)
{
	ASSERT_GE(add(kA), 0);
	rh->rule_list_head[0] = 5000000;
	std::string out = capture_stdout([&] { EXPECT_EQ(rule_clear(rh, 0, 0), -1); });
	EXPECT_EQ(out, "\nError: rule handler corrupted, rule list head 5000000 out of range!\n");

	rh->rule_prior[4] = 0;
	Rule r = kB;
	r.type = 4;
	out = capture_stdout([&] { EXPECT_EQ(add(r), -1); });
	EXPECT_EQ(out, "\nError: rule handler corrupted, rule priority 0 out of range!\n");
	EXPECT_EQ(card_find(r), -1);
}

TEST_F(RuleTableTest, AClusterAtTheFarthestDistanceRefusesAnotherRule)
{
	// 65,536 rules with one home fill slots h .. h + 65535 with distances
	// 0 .. 65535, the most collision_count holds.
	const Rule base = kA;
	const int h = ref_home(base.sip, base.dip, base.sport, base.dport);
	const uint16_t x = static_cast<uint16_t>(base.sport ^ base.dport);
	int prev = -1;
	for (int k = 0; k < 65536; k++) {
		const int i = (h + k) & kMask;
		rule_ext &s = rh->hash_rules[i];
		s = rule_ext {};
		s.sip = base.sip;
		s.dip = base.dip;
		s.proto = 1 + (k & 1);
		s.sport = static_cast<uint16_t>(1 + (k >> 1));
		s.dport = static_cast<uint16_t>(s.sport ^ x);
		s.prior = 16;
		s.collision_count = static_cast<__u16>(k);
		s.prev = prev;
		s.next = -1;
		if (prev >= 0)
			rh->hash_rules[prev].next = i;
		else
			rh->rule_list_head[0] = i;
		prev = i;
		implement_hw_hash_add(rh, i, 0);
	}
	rh->rule_list_tail[0] = prev;
	rh->rule_count[0] = rh->total_rule_count = 65536;

	Rule more = base;
	more.sport = 40000;
	more.dport = static_cast<uint16_t>(40000 ^ x);
	more.proto = 0;
	EXPECT_EQ(add(more), -3);
	EXPECT_EQ(rh->total_rule_count, 65536);
	EXPECT_EQ(rules.card_rule(h).collision_count, 0);
	EXPECT_EQ(rules.card_rule((h + 65535) & kMask).collision_count, 65535);
	EXPECT_TRUE(rules.card_free((h + 65536) & kMask));
	// A replacement moves nothing and is still taken.
	Rule again = base;
	again.sport = 1;
	again.dport = static_cast<uint16_t>(1 ^ x);
	again.proto = 1;
	again.rid = 77;
	EXPECT_EQ(add(again), h);
	EXPECT_EQ(rules.card_rule(h).rid, 77u);
}

TEST_F(RuleTableTest, TheWriterWaitsForTheReadyBit)
{
	card.set_reg64(VR_REG_RULE_WRITE_READY, 0x7F);  // every bit but the ready bit
	std::atomic<int> result {-100};
	std::thread writer([&] { result = add(kA); });
	const int h = ref_home(kA.sip, kA.dip, kA.sport, kA.dport);
	std::this_thread::sleep_for(std::chrono::milliseconds(100));
	EXPECT_EQ(result.load(), -100);
	EXPECT_TRUE(rules.card_free(h));
	card.set_reg64(VR_REG_RULE_WRITE_READY, 0xFF);
	writer.join();
	EXPECT_EQ(result.load(), h);
	EXPECT_EQ(rules.card_rule(h).rid, 101u);
}

// ---- placement against a model -------------------------------------------

// The table as a list of rules per type, newest first, with the limit and
// eviction rules; it knows nothing of slots.
class Model {
public:
	struct Entry {
		Rule rule;
		unsigned prior;
	};

	int max = 250000;
	int prior[16];
	bool expires[16];

	Model()
	{
		std::fill(prior, prior + 16, 16);
		std::fill(expires, expires + 16, false);
	}
	size_t size() const { return by_key_.size(); }
	const std::map<decltype(Rule {}.key()), Entry> &rules() const { return by_key_; }
	const std::deque<decltype(Rule {}.key())> &list(int t) const { return lists_[t]; }

	// -2 refused for priority, -3 not kept, 0 stored.
	int add(const Rule &r)
	{
		const auto k = r.key();
		auto it = by_key_.find(k);
		const unsigned p = static_cast<unsigned>(prior[r.type]);
		std::optional<std::pair<Entry, size_t>> old;
		if (it != by_key_.end()) {
			if (p < it->second.prior)
				return -2;
			auto &l = lists_[it->second.rule.type];
			const size_t pos = static_cast<size_t>(std::find(l.begin(), l.end(), k) - l.begin());
			old = std::make_pair(it->second, pos);
			l.erase(l.begin() + static_cast<long>(pos));
		}
		by_key_[k] = Entry {r, p};
		lists_[r.type].push_front(k);
		if (static_cast<int>(by_key_.size()) <= max)
			return 0;
		int victim = -1, best = 16;
		for (int t = 15; t >= 0; t--) {
			if (expires[t] && !lists_[t].empty() && prior[t] < best) {
				best = prior[t];
				victim = t;
			}
		}
		if (victim < 0) {
			lists_[r.type].pop_front();
			if (old) {
				by_key_[k] = old->first;
				auto &l = lists_[old->first.rule.type];
				l.insert(l.begin() + static_cast<long>(old->second), k);
			} else {
				by_key_.erase(k);
			}
			return -3;
		}
		const auto gone = lists_[victim].back();
		lists_[victim].pop_back();
		by_key_.erase(gone);
		return gone == k ? -3 : 0;
	}
	bool del(const Rule &r)
	{
		auto it = by_key_.find(r.key());
		if (it == by_key_.end())
			return false;
		auto &l = lists_[it->second.rule.type];
		l.erase(std::find(l.begin(), l.end(), r.key()));
		by_key_.erase(it);
		return true;
	}
	void clear(int t)
	{
		for (auto &k : lists_[t])
			by_key_.erase(k);
		lists_[t].clear();
	}
	void clear_all()
	{
		by_key_.clear();
		for (auto &l : lists_)
			l.clear();
	}

private:
	std::map<decltype(Rule {}.key()), Entry> by_key_;
	std::deque<decltype(Rule {}.key())> lists_[16];
};

TEST_F(RuleTableTest, PlacementAgreesWithAModelOfTheTable)
{
	// Every key homes in one of 12 slots around the end of the table, so
	// clusters form, wrap and merge.
	std::vector<int> homes;
	for (int k = -6; k < 6; k++)
		homes.push_back(k & kMask);
	HomeFinder finder(homes);
	ASSERT_GE(finder.keys().size(), 60u);
	std::mt19937 rng(20240611);
	std::vector<Rule> pool;
	for (size_t n = 0; n < 240; n++) {
		const uint32_t key = finder.keys()[n % finder.keys().size()];
		Rule r = HomeFinder::rule_for(key, static_cast<int>(rng() % 3), rng);
		r.proto = rng() % 3;
		pool.push_back(r);
	}

	Model model;
	const int type_prior[4] = {16, 5, 3, 5};
	const bool type_expires[4] = {false, true, true, false};
	for (int t = 0; t < 4; t++) {
		set_type(t, type_prior[t], type_expires[t] ? 100 : 0);
		model.prior[t] = type_prior[t];
		model.expires[t] = type_expires[t];
	}

	auto check_all = [&](int step) {
		SCOPED_TRACE(step);
		// Every rule of the model is where the card looks for it, with its
		// payload; nothing else is stored.
		for (const auto &[k, e] : model.rules()) {
			const int at = card_find(e.rule);
			ASSERT_GE(at, 0) << "rule " << e.rule.rid << " not reachable";
			const CardRule c = rules.card_rule(at);
			EXPECT_EQ(c.type, e.rule.type);
			EXPECT_EQ(c.rid, e.rule.rid);
			EXPECT_EQ(c.prior, e.prior);
			EXPECT_EQ(c.filt, e.rule.filt);
		}
		int occupied = 0;
		for (int k = -16; k < 320; k++) {
			const int i = k & kMask;
			if (!rules.card_free(i)) {
				occupied++;
				const int home = ref_home(rules.card_rule(i).sip, rules.card_rule(i).dip,
							  rules.card_rule(i).sport, rules.card_rule(i).dport);
				EXPECT_EQ(rules.card_rule(i).collision_count, (i - home) & kMask) << "slot " << i;
			}
		}
		EXPECT_EQ(occupied, static_cast<int>(model.size()));
		EXPECT_EQ(rh->total_rule_count, static_cast<int>(model.size()));
		expect_card_mirrors(-16, 336);
		// The lists hold the model's rules in the model's order.
		for (int t = 0; t < 4; t++) {
			std::vector<int> l = list(t);
			ASSERT_EQ(l.size(), model.list(t).size()) << "type " << t;
			EXPECT_EQ(rh->rule_count[t], static_cast<int>(l.size()));
			for (size_t n = 0; n < l.size(); n++) {
				const rule_ext &s = rh->hash_rules[l[n]];
				Rule got {s.sip, s.dip, static_cast<uint16_t>(s.sport), static_cast<uint16_t>(s.dport),
					  static_cast<unsigned>(s.proto)};
				EXPECT_EQ(got.key(), model.list(t)[n]);
				EXPECT_EQ(s.prev, n == 0 ? -1 : l[n - 1]);
			}
			EXPECT_EQ(rh->rule_list_tail[t], l.empty() ? -1 : l.back());
		}
	};

	uint32_t rid = 1;
	for (int step = 0; step < 3000; step++) {
		const unsigned op = rng() % 100;
		Rule r = pool[rng() % pool.size()];
		r.type = rng() % 4;
		r.rid = rid++;
		r.filt = rng() % 4;
		if (rng() % 2) {  // the same rule, written the other way round
			std::swap(r.sip, r.dip);
			std::swap(r.sport, r.dport);
		}
		if (op < 60) {
			const int want = model.add(r);
			const int got = add(r);
			if (want == 0) {
				ASSERT_GE(got, 0) << "step " << step;
				EXPECT_EQ(card_find(r), got) << "step " << step;
			} else {
				ASSERT_EQ(got, want) << "step " << step;
			}
		} else if (op < 90) {
			const bool had = model.del(r);
			const int got = del(r);
			ASSERT_EQ(got >= 0, had) << "step " << step;
		} else if (op < 95) {
			// A new limit, and sometimes no type that may be evicted.
			model.max = static_cast<int>(60 + rng() % 120);
			rh->max_rule_num = model.max;
			const bool expiring = rng() % 3 != 0;
			for (int t = 1; t <= 2; t++) {
				model.expires[t] = expiring;
				rh->rule_ttl[t] = expiring ? 100 : 0;
			}
		} else if (op < 99) {
			const int t = static_cast<int>(rng() % 4);
			model.clear(t);
			ASSERT_EQ(rule_clear(rh, t, 0), 1);
		} else if (step % 1000 == 999) {
			model.clear_all();
			ASSERT_EQ(rule_clear(rh, 16, 0), 1);
		}
		check_all(step);
		if (HasFatalFailure())
			return;
	}
	check_all(-1);

	// The whole card: nothing outside the clusters.
	int occupied = 0;
	for (int i = 0; i < kSlots; i++)
		occupied += !rules.card_free(i);
	EXPECT_EQ(occupied, static_cast<int>(model.size()));
}

}  // namespace
