// The port filter end to end: port lists loaded into a virtual card with
// vr_port, crafted traffic with known ports replayed into it, and exactly
// the frames this test's own reading of the lists names dropped and counted
// (per bitmap, and at the port); the rest arrive on the stream.  Then
// `disable` lets everything through and `clear` empties the bitmaps.
#include <unistd.h>

#include <array>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "port_frames.h"
#include "port_utils.h"
#include "sim_e2e.h"

namespace {

using namespace vr::test::e2e;
using namespace vr::test::port_frames;
using vr::test::ProgramResult;
using Ports = std::set<int>;

// The port lists this test loads, by protocol and direction.
struct Lists {
	Ports tcp_src, tcp_dst, udp_src, udp_dst;
	const Ports &src(uint8_t proto) const { return proto == 6 ? tcp_src : udp_src; }
	const Ports &dst(uint8_t proto) const { return proto == 6 ? tcp_dst : udp_dst; }
};

// This test's reading of the filter: a TCP or UDP frame that is not a
// later fragment hits a source list with its source port and a destination
// list with its destination port.
struct Hits {
	bool src = false, dst = false;
	bool any() const { return src || dst; }
};
Hits hits_of(const FrameSpec &s, const Lists &l)
{
	Hits h;
	if ((s.proto != 6 && s.proto != 17) || s.frag == Frag::later)
		return h;
	h.src = l.src(s.proto).count(s.sport) != 0;
	h.dst = l.dst(s.proto).count(s.dport) != 0;
	return h;
}

class SimPort : public SimCard {
protected:
	void TearDown() override
	{
		if (dh.port_hdlr != nullptr)
			port_dettach_handler(&dh);
		SimCard::TearDown();
	}
	ProgramResult vr_port(const std::vector<std::string> &args) { return run("tools/vr_port", args); }
	std::string write_list(const std::string &name, const Ports &ports, const std::string &extra = "")
	{
		std::ofstream out(tmp(name));
		out << "# " << name << "\n" << extra;
		for (int p : ports)
			out << p << "  # port\r\n";
		return tmp(name);
	}
	// Replays the pcap into port 0 (the card's total over all replays
	// reaching total) and returns the sequence numbers that arrive on
	// stream 0 until the card has delivered all it counted.
	std::set<uint32_t> play(const std::string &pcap, uint64_t total)
	{
		replay(0, pcap, total);
		std::set<uint32_t> got;
		wait_until([&] {
			while (auto *h = static_cast<pkt_header *>(rx_get_pkt(dh.rx[0], slot_))) {
				const uint8_t *f = reinterpret_cast<uint8_t *>(h) + VR_PKT_HEADER_LEN;
				got.insert(seq_of(f, h->data_len - VR_PKT_HEADER_LEN));
				read_++;
			}
			return read_ == reg64(VR_REG_RX_PKTS(0)) &&
			       reg64(VR_REG_PORT_RX_PKTS(0)) + reg64(VR_REG_PORT_RX_DROPPED(0)) >= total;
		});
		return got;
	}
	std::string hits_text(const std::array<uint64_t, 4> &h)
	{
		return "tcp src ports hitted:" + std::to_string(h[0]) + "\ntcp dst ports hitted:" + std::to_string(h[1]) +
		       "\nudp src ports hitted:" + std::to_string(h[2]) + "\nudp dst ports hitted:" + std::to_string(h[3]) +
		       "\n";
	}

	int slot_ = -1;
	uint64_t read_ = 0;
};

TEST_F(SimPort, FramesWhosePortsAreListedAreDroppedAndCounted)
{
	start({"rx_stream_num=1"});
	slot_ = attach_privileged(0);
	ASSERT_GE(slot_, 0);
	// The test holds a slot of the port region all along, so the vr_port
	// commands never find themselves alone (which would clear the bitmaps).
	ASSERT_GE(port_attach_handler(&dh), 0);

	const Lists lists {{22, 65535}, {0, 80, 443}, {53}, {1, 5353}};
	ASSERT_EQ(vr_port({"stat", "tov0"}).out, "port filter enable can not configed.\n");
	ASSERT_EQ(vr_port({"enable", "tov0"}).status, 0);
	const std::string files[4] = {write_list("tcp_src", lists.tcp_src), write_list("tcp_dst", lists.tcp_dst),
				      write_list("udp_src", lists.udp_src, "\r\n70000\r\n"),
				      write_list("udp_dst", lists.udp_dst)};
	EXPECT_EQ(vr_port({"load", "tov0", "6", "0", files[0]}).out, "");
	EXPECT_EQ(vr_port({"load", "tov0", "6", "1", files[1]}).out, "");
	EXPECT_EQ(vr_port({"load", "tov0", "17", "0", files[2]}).out,
		  "\nError: port invalid in line 3 of " + files[2] + ": 70000\n");
	EXPECT_EQ(vr_port({"load", "tov0", "17", "1", files[3]}).out, "");

	auto section = [](const std::string &title, const Ports &ports) {
		std::string s = "#" + title + " ports num: " + std::to_string(ports.size()) + "\n";
		for (int p : ports)
			s += std::to_string(p) + "\n";
		return s;
	};
	const std::string dump = section("tcp src", lists.tcp_src) + section("tcp dst", lists.tcp_dst) +
				 section("udp src", lists.udp_src) + section("udp dst", lists.udp_dst);
	EXPECT_EQ(vr_port({"dump", "tov0", "0"}).out, dump);

	// Traffic: every protocol, IP version, tag count and fragment kind,
	// ports from the lists' ends and beyond.
	const uint16_t pool[] = {0, 1, 22, 53, 80, 443, 1024, 5353, 65534, 65535};
	std::mt19937 rng(15);
	std::vector<FrameSpec> specs;
	std::vector<Frame> frames;
	for (uint32_t i = 0; i < 720; i++) {
		FrameSpec s {};
		s.v6 = i % 2 == 1;
		s.vlans = static_cast<int>(i / 2 % 3);
		s.proto = i / 6 % 8 == 7 ? 1 : (i / 6 % 2 == 0 ? 6 : 17);
		s.frag = i % 9 == 4 ? Frag::first : i % 9 == 7 ? Frag::later : Frag::none;
		s.sport = pool[rng() % 10];
		s.dport = pool[rng() % 10];
		s.seq = i;
		specs.push_back(s);
		frames.push_back(craft(s));
	}
	ASSERT_TRUE(vr::test::write_pcap(tmp("ports.pcap"), frames));

	std::set<uint32_t> want;
	std::array<uint64_t, 4> hits {};  // tcp src, tcp dst, udp src, udp dst
	uint64_t dropped = 0;
	for (const FrameSpec &s : specs) {
		const Hits h = hits_of(s, lists);
		if (!h.any())
			want.insert(s.seq);
		dropped += h.any();
		hits[s.proto == 6 ? 0 : 2] += h.src;
		hits[s.proto == 6 ? 1 : 3] += h.dst;
	}
	// The traffic reaches every case: hits of each bitmap, later fragments
	// whose port bytes are listed, frames that pass.
	for (uint64_t h : hits)
		ASSERT_GT(h, 0u);
	ASSERT_GT(want.size(), 0u);
	ASSERT_GT(dropped, 0u);

	const uint64_t n = frames.size();
	EXPECT_EQ(play(tmp("ports.pcap"), n), want);
	EXPECT_EQ(reg64(VR_REG_PORT_RX_DROPPED(0)), dropped);
	EXPECT_EQ(reg64(VR_REG_PORT_HITS_TCP_SRC), hits[0]);
	EXPECT_EQ(reg64(VR_REG_PORT_HITS_TCP_DST), hits[1]);
	EXPECT_EQ(reg64(VR_REG_PORT_HITS_UDP_SRC), hits[2]);
	EXPECT_EQ(reg64(VR_REG_PORT_HITS_UDP_DST), hits[3]);
	ProgramResult r = vr_port({"stat", "tov0"});
	EXPECT_EQ(r.status, 0);
	EXPECT_TRUE(has(r.out, hits_text(hits))) << r.out;

	// Off: everything passes and nothing more is counted.
	EXPECT_EQ(vr_port({"disable", "tov0"}).status, 0);
	std::set<uint32_t> all;
	for (const FrameSpec &s : specs)
		all.insert(s.seq);
	EXPECT_EQ(play(tmp("ports.pcap"), 2 * n), all);
	EXPECT_EQ(reg64(VR_REG_PORT_RX_DROPPED(0)), dropped);
	EXPECT_EQ(reg64(VR_REG_PORT_HITS_TCP_SRC) + reg64(VR_REG_PORT_HITS_TCP_DST) +
			  reg64(VR_REG_PORT_HITS_UDP_SRC) + reg64(VR_REG_PORT_HITS_UDP_DST),
		  hits[0] + hits[1] + hits[2] + hits[3]);

	// On again with empty bitmaps: everything passes.
	EXPECT_EQ(vr_port({"enable", "tov0"}).status, 0);
	EXPECT_EQ(vr_port({"clear", "tov0", "0"}).out, "");
	EXPECT_EQ(vr_port({"dump", "tov0", "0"}).out, section("tcp src", {}) + section("tcp dst", {}) +
							     section("udp src", {}) + section("udp dst", {}));
	EXPECT_EQ(play(tmp("ports.pcap"), 3 * n), all);
	EXPECT_EQ(reg64(VR_REG_PORT_RX_DROPPED(0)), dropped);
	r = vr_port({"stat", "tov0"});
	EXPECT_TRUE(has(r.out, "tcp src ports num:0\ntcp dst ports num:0\nudp src ports num:0\nudp dst ports num:0\n" +
				       hits_text(hits)))
		<< r.out;
}

}  // namespace
