// The card's port filter engine through the card model, the test playing
// the module and the library: bitmaps written word by word into the card's
// window, crafted frames injected one at a time, each frame's fate read
// from the port's dropped counter.  The expectation comes from this test's
// own reading of the bitmaps (sets of ports), never from the engine's.
#include <array>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "card_model_rig.h"
#include "port_frames.h"

namespace {

using namespace vr::test::port_frames;
using vr::test::CardModelRig;
using Ports = std::set<int>;

// The four bitmaps in window order, with their hit counters.
enum Which { kTcpDst, kUdpDst, kTcpSrc, kUdpSrc };
constexpr uint64_t kWindow[4] = {VR_WIN_TCP_DPORT_BITMAP, VR_WIN_UDP_DPORT_BITMAP, VR_WIN_TCP_SPORT_BITMAP,
				 VR_WIN_UDP_SPORT_BITMAP};
constexpr uint64_t kHits[4] = {VR_REG_PORT_HITS_TCP_DST, VR_REG_PORT_HITS_UDP_DST, VR_REG_PORT_HITS_TCP_SRC,
			       VR_REG_PORT_HITS_UDP_SRC};
using Counts = std::array<uint64_t, 4>;

class CardPortFilter : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_TRUE(rig.ok()) << rig.error();
		rig.setup_rx(1, 1u << 20);
		rig.fill_tables([](int) { return 0u; });
		rig.enable_ports(0xF);
		on(true);
	}
	void on(bool yes) { rig.set_reg32(VR_REG_FILTER_CTRL, yes ? 0x3u : 0x2u); }

	// Sets the ports in the card's bitmap as the library stores them: one
	// 64-bit word at a time.
	void load(Which b, const Ports &ports)
	{
		lists[b].insert(ports.begin(), ports.end());
		std::array<uint64_t, 1024> words {};
		for (int p : lists[b])
			words[static_cast<size_t>(p / 64)] |= 1ull << (p % 64);
		for (size_t w = 0; w < words.size(); w++)
			rig.set_reg64(kWindow[b] + 8 * w, words[w]);
	}

	// Whether the card dropped the frame.
	bool dropped(const Frame &f)
	{
		const uint64_t before = rig.reg64(VR_REG_PORT_RX_DROPPED(0));
		rig.inject(0, {f});
		return rig.reg64(VR_REG_PORT_RX_DROPPED(0)) != before;
	}
	Counts hits() const
	{
		Counts c;
		for (int b = 0; b < 4; b++)
			c[static_cast<size_t>(b)] = rig.reg64(kHits[b]);
		return c;
	}

	// This test's reading: which bitmaps a frame hits.
	Counts expected_hits(const FrameSpec &s) const
	{
		Counts c {};
		if ((s.proto != 6 && s.proto != 17) || s.frag == Frag::later)
			return c;
		const bool tcp = s.proto == 6;
		c[tcp ? kTcpSrc : kUdpSrc] = lists[tcp ? kTcpSrc : kUdpSrc].count(s.sport);
		c[tcp ? kTcpDst : kUdpDst] = lists[tcp ? kTcpDst : kUdpDst].count(s.dport);
		return c;
	}

	CardModelRig rig;
	Ports lists[4];
};

Counts plus(Counts a, const Counts &b)
{
	for (size_t i = 0; i < 4; i++)
		a[i] += b[i];
	return a;
}

TEST_F(CardPortFilter, FramesHitTheBitmapsOfTheirProtocolAndDirection)
{
	load(kTcpSrc, {22});
	load(kTcpDst, {0, 80});
	load(kUdpSrc, {53});
	load(kUdpDst, {65535});
	struct Case {
		const char *what;
		FrameSpec spec;
		bool drop;
		Counts hits;  // tcp dst, udp dst, tcp src, udp src
		size_t cut = 0;  // keep only this many bytes of the frame (0: all)
	};
	const Case cases[] = {
		{"TCP source port listed", {false, 0, 6, 22, 1000, Frag::none, 1}, true, {0, 0, 1, 0}},
		{"TCP destination port listed", {false, 0, 6, 1000, 80, Frag::none, 2}, true, {1, 0, 0, 0}},
		{"TCP destination port 0", {false, 0, 6, 1000, 0, Frag::none, 3}, true, {1, 0, 0, 0}},
		{"both ports listed: both bitmaps count", {false, 0, 6, 22, 80, Frag::none, 4}, true, {1, 0, 1, 0}},
		{"TCP port listed for UDP only", {false, 0, 6, 53, 65535, Frag::none, 5}, false, {0, 0, 0, 0}},
		{"TCP source port listed as a destination", {false, 0, 6, 80, 22, Frag::none, 6}, false, {}},
		{"UDP source port listed", {false, 0, 17, 53, 9, Frag::none, 7}, true, {0, 0, 0, 1}},
		{"UDP destination port 65535", {false, 0, 17, 9, 65535, Frag::none, 8}, true, {0, 1, 0, 0}},
		{"UDP port listed for TCP only", {false, 0, 17, 22, 80, Frag::none, 9}, false, {}},
		{"IPv6 TCP", {true, 0, 6, 1000, 80, Frag::none, 10}, true, {1, 0, 0, 0}},
		{"IPv6 UDP", {true, 0, 17, 53, 1, Frag::none, 11}, true, {0, 0, 0, 1}},
		{"one VLAN tag", {false, 1, 6, 1000, 80, Frag::none, 12}, true, {1, 0, 0, 0}},
		{"two VLAN tags, IPv6", {true, 2, 17, 9, 65535, Frag::none, 13}, true, {0, 1, 0, 0}},
		{"first IPv4 fragment", {false, 0, 6, 22, 1, Frag::first, 14}, true, {0, 0, 1, 0}},
		{"first IPv6 fragment", {true, 1, 17, 1, 65535, Frag::first, 15}, true, {0, 1, 0, 0}},
		{"later IPv4 fragment", {false, 0, 6, 22, 80, Frag::later, 16}, false, {}},
		{"later IPv6 fragment", {true, 0, 17, 53, 65535, Frag::later, 17}, false, {}},
		{"ICMP carrying listed port bytes", {false, 0, 1, 22, 80, Frag::none, 18}, false, {}},
		{"TCP header cut before its ports", {false, 0, 6, 22, 80, Frag::none, 19}, false, {}, 14 + 20 + 3},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		Frame f = craft(c.spec);
		if (c.cut != 0)
			f.resize(c.cut);
		const Counts before = hits();
		EXPECT_EQ(dropped(f), c.drop);
		EXPECT_EQ(hits(), plus(before, c.hits));
	}
}

// Random bitmaps and random traffic, frame by frame against this test's
// reading of the bitmaps.
TEST_F(CardPortFilter, RandomTrafficAgainstTheListedPorts)
{
	std::mt19937 rng(8);
	std::vector<int> listed;
	for (int b = 0; b < 4; b++) {
		Ports ports;
		for (int i = 0; i < 300; i++)
			ports.insert(static_cast<int>(rng() % 65536));
		ports.insert(b % 2 == 0 ? 0 : 65535);
		load(static_cast<Which>(b), ports);
		listed.insert(listed.end(), ports.begin(), ports.end());
	}
	auto port = [&] { return static_cast<uint16_t>(rng() % 2 ? listed[rng() % listed.size()] : rng() % 65536); };
	const uint8_t protos[] = {6, 17, 6, 17, 1, 47};
	Counts want = hits();
	int drops = 0;
	for (uint32_t i = 0; i < 4000; i++) {
		const FrameSpec s {rng() % 2 == 1, static_cast<int>(rng() % 3), protos[rng() % 6], port(), port(),
				   static_cast<Frag>(rng() % 5 < 3 ? 0 : 1 + rng() % 2), i};
		const Counts h = expected_hits(s);
		const bool hit = h[0] + h[1] + h[2] + h[3] != 0;
		ASSERT_EQ(dropped(craft(s)), hit) << "frame " << i;
		want = plus(want, h);
		drops += hit;
	}
	EXPECT_EQ(hits(), want);
	EXPECT_GT(drops, 0);  // the traffic reaches both outcomes
	EXPECT_LT(drops, 4000);
}

TEST_F(CardPortFilter, OffEverythingPassesAndNothingIsCounted)
{
	load(kTcpDst, {80});
	const Frame f = craft({false, 0, 6, 1000, 80, Frag::none, 1});
	on(false);  // the rule filter's bit alone does not switch it on
	EXPECT_FALSE(dropped(f));
	EXPECT_EQ(hits(), Counts {});
	on(true);
	EXPECT_TRUE(dropped(f));
	EXPECT_EQ(hits(), (Counts {1, 0, 0, 0}));
	// A bit cleared in the card's word takes effect at once.
	rig.set_reg64(VR_WIN_TCP_DPORT_BITMAP + 8, 0);
	EXPECT_FALSE(dropped(f));
	EXPECT_EQ(rig.reg64(VR_REG_PORT_RX_PKTS(0)), 2u);
}

TEST_F(CardPortFilter, TheCountersResetZeroesTheHits)
{
	load(kUdpSrc, {53});
	ASSERT_TRUE(dropped(craft({false, 0, 17, 53, 9, Frag::none, 1})));
	ASSERT_EQ(hits(), (Counts {0, 0, 0, 1}));
	rig.write32(VR_REG_RESET, VR_RESET_COUNTERS);
	EXPECT_EQ(hits(), Counts {});
	EXPECT_TRUE(dropped(craft({false, 0, 17, 53, 9, Frag::none, 2})));
	EXPECT_EQ(hits(), (Counts {0, 0, 0, 1}));
}

}  // namespace
