// The card's rule filter on the card model, with the rules placed by the
// real library into the card's table and the test playing the module: every
// frame's verdict and rule fields against a brute-force matcher (every rule
// against every frame, masks in order), the counters, the log and reset
// packets, ratio shares, and the invalidation requests the library takes.
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "card_model_rig.h"
#include "rule_filter_engine.h"
#include "rule_oracle.h"
#include "rule_utils.h"

namespace {

using vr::sim::card::build_frame;
using vr::sim::card::CardConfig;
using vr::sim::card::EngineSlot;
using vr::sim::card::ipv4;
using vr::sim::card::PacketSpec;
using vr::sim::card::parse_frame;
using vr::sim::card::ParsedFrame;
using vr::sim::card::Sink;
using vr::sim::card::kTcpAck;
using vr::sim::card::kTcpFin;
using vr::sim::card::kTcpRst;
using vr::sim::card::kTcpSyn;
using vr::sim::card::rule::RuleFilterEngine;
using vr::sim::card::rule::RuleFilterOptions;
using vr::test::CardModelRig;
using vr::test::wait_for;
using Frame = std::vector<uint8_t>;
using namespace vr::test::rules;

// Every frame the card sends, per port.
class Collect : public Sink {
public:
	// The bytes are copied under the lock because a started card can send while the test is
	// polling sent().
	void send(int port, const uint8_t *frame, uint32_t len) override
	{
		std::lock_guard<std::mutex> g(m_);
		sent_.push_back({port, Frame(frame, frame + len)});
	}
	// Returns a copy, so that the caller can walk the list without holding the lock while more
	// frames arrive.
	std::vector<std::pair<int, Frame>> sent() const
	{
		std::lock_guard<std::mutex> g(m_);
		return sent_;
	}
	void clear()
	{
		std::lock_guard<std::mutex> g(m_);
		sent_.clear();
	}

private:
	mutable std::mutex m_;
	std::vector<std::pair<int, Frame>> sent_;
};

// Builds the frame for a tuple in host byte order. The flags are dropped unless the protocol is
// TCP, so callers can pass any tuple with the defaults.
Frame frame_of(const FrameTuple &t, uint8_t flags = kTcpAck, uint32_t seq = 1000, uint32_t ack = 2000,
	       uint32_t payload = 10)
{
	PacketSpec s;
	s.src_ip = ipv4(t.sip >> 24, t.sip >> 16, t.sip >> 8, t.sip);
	s.dst_ip = ipv4(t.dip >> 24, t.dip >> 16, t.dip >> 8, t.dip);
	s.proto = t.proto;
	s.sport = t.sport;
	s.dport = t.dport;
	s.tcp_flags = t.proto == 6 ? flags : 0;
	s.seq = seq;
	s.ack = ack;
	s.payload_len = payload;
	return build_frame(s);
}

uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
// The bytes are widened to unsigned before shifting; a top byte of 0x80 or more shifted by 24
// would not fit a signed int.
uint32_t be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// The ones' complement sum over an IPv4 packet's header, and over its TCP
// or UDP segment with the pseudo-header: 0xFFFF when the checksums hold.
uint16_t fold(uint32_t s)
{
	// One addition can carry again, hence the loop: 0x1FFFF becomes 0x10000 and then 1.
	while (s >> 16)
		s = (s & 0xFFFF) + (s >> 16);
	return static_cast<uint16_t>(s);
}
// The running total s lets several pieces be chained. An odd last byte counts as the high half of
// a zero-padded word, so a piece of odd length has to come last.
uint32_t sum(const uint8_t *p, size_t n, uint32_t s = 0)
{
	for (size_t i = 0; i + 1 < n; i += 2)
		s += be16(p + i);
	if (n & 1)
		s += uint32_t(p[n - 1]) << 8;
	return s;
}
// Assumes a 14-byte Ethernet header and an IPv4 header of 20 bytes without options, as does the
// function below.
bool ip_checksum_ok(const Frame &f) { return fold(sum(f.data() + 14, 20)) == 0xFFFF; }
bool l4_checksum_ok(const Frame &f)
{
	const uint8_t *ip = f.data() + 14;
	// The length comes from the IP header and not from the frame's size, so padding after the
	// packet would not enter the sum.
	const size_t len = be16(ip + 2) - 20u;
	// The pseudo-header: both addresses (8 bytes from offset 12), then the protocol and the
	// segment length.
	uint32_t s = sum(ip + 12, 8);
	s += ip[9] + static_cast<uint32_t>(len);
	return fold(sum(ip + 20, len, s)) == 0xFFFF;
}

// A card with its rule filter, a rule region laid out as the module lays it
// out, one receive stream read from 0, a sink on every port, and the test as
// the rule region's process (slot 0) with the card's window as its mapping.
class CardRule : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_TRUE(rig.ok()) << rig.error();
		// The cast gives null if the slot holds another kind of engine, and the check stops the
		// set-up there.
		engine = dynamic_cast<RuleFilterEngine *>(rig.card->engine(EngineSlot::rule_filter));
		ASSERT_NE(engine, nullptr);
		dir = vr::test::temp_dir("rule");
		const uint64_t region = rig.alloc(VR_RULE_REGION_PAGES * 4096ull);
		rh = static_cast<rule_handler *>(rig.mem.ptr(region));
		// The register takes a page number, so the region has to start on a 4096-byte boundary for
		// the shift to lose nothing.
		rig.write32(VR_REG_RULE_PFN, static_cast<uint32_t>(region >> 12));
		rig.write32(VR_REG_RULE_RIR_LEN, VR_RULE_RIR_ENTRIES);
		rig.write32(VR_REG_RULE_REQ_GAP, 0);
		void *window = rig.card->bar().base();
		dh.hw_vaddr = window;
		dh.rule_hdlr = rh;
		// Slot 0 describes this process. The library calls below pass 0 as their slot, so they
		// find the window and the tables through these entries.
		rh->app_pids[0] = ::getpid();
		rh->hw_vaddr[0] = window;
		// The tables are given as addresses inside the card's window, so what the library stores
		// there goes straight to the memory the card looks rules up in.
		rh->hw_hash_rules[0] = static_cast<char *>(window) + VR_WIN_RULE_TABLE;
		rh->hw_transtable[0] = static_cast<char *>(window) + VR_WIN_RATIO_TABLE;
		rh->max_rule_num = 250000;
		// All types start with equal priority, and -1 marks the empty rule lists. A test that
		// needs a ranking sets its own priorities before loading.
		for (int t = 0; t < VR_RULE_TYPES; t++) {
			rh->rule_prior[t] = 16;
			rh->rule_list_head[t] = rh->rule_list_tail[t] = -1;
		}
		rig.setup_rx(1, 4 << 20);
		rig.write32(VR_REG_RX_READ_PTR(0, 0), 0);
		// One sink serves all four ports, which is why it records the port with each frame.
		for (int p = 0; p < 4; p++)
			rig.card->attach_sink(p, sink);
		rig.enable_ports(0xF);
		rig.set_reg32(VR_REG_FILTER_CTRL, VR_FILTER_RULE_ON);
	}
	void TearDown() override
	{
		// The card is stopped before the fixture's members go away; tests that never started it
		// come through here too.
		rig.card->stop();
		std::filesystem::remove_all(dir);
	}

	// The temporary stream is closed at the end of its statement, so the content is on disk before
	// the library opens the file. Using a name again overwrites the earlier file.
	std::string file(const std::string &name, const std::string &content)
	{
		const std::string p = dir + "/" + name;
		std::ofstream(p) << content;
		return p;
	}
	// The masks through the library's loader.
	void masks(const std::vector<unsigned> &m)
	{
		std::string text;
		for (unsigned v : m)
			text += mask_line(v) + "\n";
		// The number of masks is announced first, then the table itself is loaded from the file.
		rule_config_hash_calcnt(&dh, static_cast<int>(m.size()));
		std::string p = file("masks", text);
		ASSERT_EQ(rule_config_hash_masktbl(&dh, p.data()), 0);
	}
	// The rules through the library's loader.
	void load(const std::vector<Rule> &rules)
	{
		std::string text;
		for (const Rule &r : rules)
			text += r.line() + "\n";
		std::string p = file("rules", text);
		// The loader returns how many rules it took, so a rejected or duplicate rule fails here
		// and not later as a puzzling verdict.
		ASSERT_EQ(rule_load(rh, p.data(), 0), static_cast<int>(rules.size()));
	}
	void settings(const std::string &text)
	{
		std::string p = file("settings", text);
		ASSERT_EQ(rule_config_sendlog(&dh, p.data()), 1);
	}
	// The records of stream 0 written so far.
	std::vector<std::pair<pkt_header, Frame>> records() const
	{
		// Walks from offset 0 to the write pointer, so it is valid just while the 4 MiB ring has
		// not wrapped. Records advance by buf_total_len, while data_len covers the header plus the
		// frame.
		std::vector<std::pair<pkt_header, Frame>> out;
		const uint32_t w = rig.reg32(VR_REG_RX_WRITE_PTR(0));
		for (uint32_t r = 0; r < w;) {
			pkt_header h;
			std::memcpy(&h, rig.rx_buf(0) + r, sizeof(h));
			// A zero length would keep the offset where it is and loop forever.
			if (h.buf_total_len == 0)
				break;
			const uint8_t *f = rig.rx_buf(0) + r + VR_PKT_HEADER_LEN;
			out.push_back({h, Frame(f, f + h.data_len - VR_PKT_HEADER_LEN)});
			r += h.buf_total_len;
		}
		return out;
	}

	CardModelRig rig;
	RuleFilterEngine *engine = nullptr;
	std::shared_ptr<Collect> sink = std::make_shared<Collect>();
	std::string dir;
	rule_handler *rh = nullptr;
	dev_handler dh {};
};

TEST_F(CardRule, EveryFrameAsTheBruteForceMatcherSaysAndTheCountersAddUp)
{
	// The fixed seed makes a failure repeatable, with the same rules and frames on each run.
	std::mt19937 rng(42);
	const uint32_t addrs[] = {ip(10, 0, 0, 1), ip(10, 0, 0, 2), ip(10, 0, 0, 3), ip(192, 168, 1, 1),
				  ip(192, 168, 1, 2), ip(172, 16, 0, 9)};
	const uint16_t ports[] = {22, 53, 80, 443, 1234, 5000};
	auto pick_addr = [&] { return addrs[rng() % 6]; };
	auto pick_port = [&] { return ports[rng() % 6]; };

	// Rules of every shape over a small space, so that frames hit them
	// under one mask or another; no two with one identity.
	std::vector<Rule> rules;
	std::map<std::tuple<unsigned, uint64_t, uint64_t>, bool> seen;
	// Candidates with equal addresses or a known identity are skipped, so the second limit keeps
	// the loop finite if the small space runs short of new rules.
	for (int n = 0; rules.size() < 120 && n < 5000; n++) {
		Rule r;
		r.type = 1 + rng() % 16;
		r.rid = 1000 + static_cast<uint32_t>(rules.size());
		r.filt = rng() % 4;
		r.log = rng() % 3;
		r.proto = std::vector<unsigned> {0, 6, 17}[rng() % 3];
		r.send = r.proto == 17 ? 0 : rng() % 9;
		r.sip = pick_addr();
		r.dip = rng() % 3 ? pick_addr() : 0;
		r.sport = rng() % 2 ? pick_port() : 0;
		r.dport = rng() % 2 ? pick_port() : 0;
		if (r.sip == r.dip)
			continue;
		// The normal form the library stores is the test's too.
		if (r.dip != 0 && r.sport == 0 && r.dport != 0) {
			// A rule with a destination port but no source port is turned round: A:any to B:80
			// becomes B:80 to A:any. The condition on dip leaves rules with a wildcard destination
			// as they are.
			std::swap(r.sip, r.dip);
			std::swap(r.sport, r.dport);
		}
		// Each end is packed as address and port, and the smaller goes first, so A to B and B to A
		// get one identity. Two such rules would collide in the library.
		uint64_t a = uint64_t(r.sip) << 16 | r.sport, b = uint64_t(r.dip) << 16 | r.dport;
		if (b < a)
			std::swap(a, b);
		if (seen[{r.proto, a, b}])
			continue;
		seen[{r.proto, a, b}] = true;
		rules.push_back(r);
	}
	// The order matters: outside priority mode the first mask that finds a rule decides, and
	// brute_force walks this same list.
	const std::vector<unsigned> mask_list = {kSip | kDip | kSport | kDport | kProto, kSip | kDip | kSport | kDport,
						  kSip | kDport | kProto,  kDip | kSport | kProto,
						  kSip | kDip | kProto,    kSip | kProto,
						  kDip | kProto,           kSip | kSport};
	masks(mask_list);
	load(rules);

	std::vector<FrameTuple> tuples;
	std::vector<Frame> frames;
	for (int i = 0; i < 3000; i++) {
		FrameTuple t {pick_addr(), pick_addr(), pick_port(), pick_port(),
			      static_cast<uint8_t>(std::vector<int> {6, 17, 1}[rng() % 3])};
		// ICMP has no ports, so the matcher must see 0 for both.
		if (t.proto == 1)
			t.sport = t.dport = 0;
		tuples.push_back(t);
		// ACK frames without FIN/RST: no connection ends here.
		frames.push_back(frame_of(t, rng() % 4 == 0 ? kTcpSyn : kTcpAck, static_cast<uint32_t>(i)));
	}
	// Bursts of 32; the last one holds the remaining 24 of the 3000 frames.
	for (size_t at = 0; at < frames.size(); at += 32) {
		std::vector<Frame> burst(frames.begin() + static_cast<long>(at),
					 frames.begin() + static_cast<long>(std::min(at + 32, frames.size())));
		rig.inject(0, burst);
	}

	const auto recs = records();
	// next moves forward just for frames that should be delivered, which ties each record to its
	// frame and checks the order as well.
	size_t next = 0, drops = 0, hits = 0;
	uint64_t type_hits[16] = {}, filter = 0, block[8] = {}, block_syn[8] = {}, logs[2] = {};
	for (size_t i = 0; i < frames.size(); i++) {
		SCOPED_TRACE(i);
		const FrameTuple &t = tuples[i];
		const Rule *want = brute_force(rules, mask_list, t);
		const bool dropped = want != nullptr && want->drops();
		if (want != nullptr) {
			hits++;
			type_hits[want->type - 1]++;
			filter += want->filt == 1;
			// Byte 47 is the TCP flags byte (14 + 20 + 13). The mask 0x12 covers SYN and ACK, so
			// 0x02 means a SYN without ACK. The protocol test comes first because other protocols
			// keep other data there.
			const bool syn = t.proto == 6 && (frames[i][47] & 0x12) == 0x02;
			if (want->send != 0) {
				// Actions 1, 2, 5 and 6 count opening SYNs in a register of their own; for the
				// others SYNs go into the single block counter.
				const bool split = want->send == 1 || want->send == 2 || want->send == 5 || want->send == 6;
				(syn && split ? block_syn : block)[want->send - 1]++;
			}
			if (want->log != 0)
				logs[want->log - 1]++;
		}
		if (dropped) {
			drops++;
			continue;
		}
		ASSERT_LT(next, recs.size());
		const auto &[h, f] = recs[next++];
		// A mismatch ends the test, since from here on records and frames would be paired wrongly.
		ASSERT_EQ(f, frames[i]);
		EXPECT_EQ(h.rule_type, want ? want->type : 0u);
		EXPECT_EQ(h.rule_action, want ? want->action() : 0u);
		EXPECT_EQ(h.rule_id, want ? want->rid : 0u);
	}
	// Catches surplus records, such as a frame that should have been dropped at the very end.
	EXPECT_EQ(next, recs.size());
	EXPECT_GT(hits, frames.size() / 4);  // the space is small enough for rules to be hit
	EXPECT_EQ(rig.reg64(VR_REG_PORT_RX_DROPPED(0)), drops);
	// Types run from 1 to 16 and registers from 0, so type t + 1 is counted in register t.
	for (int t = 0; t < 16; t++)
		EXPECT_EQ(rig.reg64(VR_REG_MATCH_COUNTER(t)), type_hits[t]) << "type " << t + 1;
	EXPECT_EQ(rig.reg64(VR_REG_RULE_FILTER_HITS), filter);
	const uint64_t block_regs[8] = {VR_REG_RULE_BLOCK1_HITS, VR_REG_RULE_BLOCK2_HITS, VR_REG_RULE_BLOCK3_HITS,
					VR_REG_RULE_BLOCK4_HITS, VR_REG_RULE_BLOCK5_HITS, VR_REG_RULE_BLOCK6_HITS,
					VR_REG_RULE_BLOCK7_HITS, VR_REG_RULE_BLOCK8_HITS};
	for (unsigned k = 1; k <= 8; k++) {
		EXPECT_EQ(rig.reg64(block_regs[k - 1]), block[k - 1]) << "block " << k;
		if (k == 1 || k == 2 || k == 5 || k == 6) {
			// The SYN counter sits 8 bytes after the block counter it belongs to.
			EXPECT_EQ(rig.reg64(block_regs[k - 1] + 8), block_syn[k - 1]) << "block syn " << k;
		}
	}
	EXPECT_EQ(rig.reg64(VR_REG_RULE_LOG_HITS(1)), logs[0]);
	EXPECT_EQ(rig.reg64(VR_REG_RULE_LOG_HITS(2)), logs[1]);

	// The counters reset clears every one of them.
	rig.write32(VR_REG_RESET, VR_RESET_COUNTERS);
	for (uint64_t off = 0x3600; off <= 0x36F8; off += 8)
		EXPECT_EQ(rig.reg64(off), 0u) << std::hex << off;
}

TEST_F(CardRule, SwitchesPriorityModeAndTheDefaultAction)
{
	// Two rules that both match one frame, under two masks.
	Rule wide {1, 1, 0, 0, 0, 6, ip(10, 0, 0, 1), 0, 0, 0};        // the source, any port
	// Fields in order: type, id, filt, send, log, protocol, source, destination, source port,
	// destination port. A 0 address or port matches anything.
	Rule exact {2, 2, 0, 0, 0, 6, ip(10, 0, 0, 1), ip(10, 0, 0, 2), 1234, 80};
	// Priorities are indexed by type minus 1, so type 2 gets 9 and beats type 1 with 3, although
	// its mask comes second.
	rh->rule_prior[0] = 3;
	rh->rule_prior[1] = 9;
	masks({kSip | kProto, kSip | kDip | kSport | kDport | kProto});
	load({wide, exact});
	const Frame hit = frame_of({ip(10, 0, 0, 1), ip(10, 0, 0, 2), 1234, 80, 6});
	const Frame miss = frame_of({ip(10, 0, 0, 9), ip(10, 0, 0, 2), 1234, 80, 6});

	rig.inject(0, {hit});  // masks in order: the first one's rule
	rig.set_reg32(VR_REG_RULE_PRIOR_ENABLE, 1);
	rig.inject(0, {hit});  // every mask: the highest priority
	rig.set_reg32(VR_REG_RULE_FILT_DEFAULT, 1);
	// The default action concerns frames without a rule, so miss is dropped while hit still passes
	// under its own rule.
	rig.inject(0, {miss, hit});  // no rule: the default action drops
	rig.set_reg32(VR_REG_FILTER_CTRL, 0);
	rig.inject(0, {miss, hit});  // the filter off: nothing looked up
	const auto recs = records();
	// Six frames went in and one was dropped. Records 3 and 4 are the pair sent with the filter
	// off, where the drop default no longer applies either.
	ASSERT_EQ(recs.size(), 5u);
	EXPECT_EQ(recs[0].first.rule_id, 1u);
	EXPECT_EQ(recs[1].first.rule_id, 2u);
	EXPECT_EQ(recs[2].first.rule_id, 2u);
	EXPECT_EQ(recs[3].first.rule_id, 0u);
	EXPECT_EQ(recs[3].second, miss);
	EXPECT_EQ(recs[4].first.rule_type, 0u);
	EXPECT_EQ(rig.reg64(VR_REG_PORT_RX_DROPPED(0)), 1u);
	EXPECT_EQ(rig.reg64(VR_REG_MATCH_COUNTER(0)), 1u);
	// The second and third hits. The last one arrived with the filter off and is not counted.
	EXPECT_EQ(rig.reg64(VR_REG_MATCH_COUNTER(1)), 2u);
}

TEST_F(CardRule, LogPacketsGoToTheServerTheSettingsChooseForTheAddressPair)
{
	settings("LocalHostIPDevice=lo\nLogSendDevice=x:2\nRstSendDevice=x:1\n"
		 "LogDestMacAddr=02:00:00:00:0a:0b\nDevice2SrcMacAddr=76:72:00:00:00:22\n"
		 "Srcport=6000\nServerPort=5140\nServerIP=10.9.0.1\nServerIP=10.9.0.2\nServerIP=10.9.0.3\n"
		 "SendMTU=200\n");
	// The log packets leave from the running card, so the test waits for the sink instead of
	// reading it right after inject().
	rig.card->start();
	Rule one {3, 77, 0, 0, 1, 17, ip(10, 0, 0, 1), 0, 0, 53};
	Rule two {4, 78, 0, 0, 2, 17, ip(10, 0, 0, 5), 0, 0, 53};
	masks({kSip | kDport | kProto});
	load({one, two});
	// The payload of 300 bytes makes a 342-byte frame, longer than either log action can carry, so
	// both limits are really exercised.
	const Frame a = frame_of({ip(10, 0, 0, 1), ip(10, 0, 0, 2), 5555, 53, 17}, 0, 0, 0, 300);
	const Frame b = frame_of({ip(10, 0, 0, 5), ip(10, 0, 0, 2), 5555, 53, 17}, 0, 0, 0, 300);
	rig.inject(0, {a, b});
	ASSERT_TRUE(wait_for([&] { return sink->sent().size() >= 2; }));
	const auto sent = sink->sent();
	ASSERT_EQ(sent.size(), 2u);
	const Frame *frames[2] = {&a, &b};
	for (int k = 0; k < 2; k++) {
		SCOPED_TRACE(k);
		const auto &[port, p] = sent[static_cast<size_t>(k)];
		EXPECT_EQ(port, 2);
		const ParsedFrame pf = parse_frame(p.data(), static_cast<uint32_t>(p.size()));
		ASSERT_EQ(pf.ip_proto, 17);
		EXPECT_EQ(Frame(p.begin(), p.begin() + 6), (Frame {0x02, 0, 0, 0, 0x0a, 0x0b}));
		EXPECT_EQ(Frame(p.begin() + 6, p.begin() + 12), (Frame {0x76, 0x72, 0, 0, 0, 0x22}));
		// The source is the address of the loopback device named in the settings.
		EXPECT_EQ(be32(pf.src_addr), ip(127, 0, 0, 1));
		const uint32_t sip = be32(frames[k]->data() + 26), dip = be32(frames[k]->data() + 30);
		// The ports are left out of the hash, so an address pair keeps its server whatever the
		// connection. The low 6 bits pick an entry and the entry modulo 3 a server: entry 5 gives
		// 10.9.0.3.
		const unsigned entry = compute_rule_hash_value_tuple4(sip, dip, 0, 0) & 0x3F;
		EXPECT_EQ(be32(pf.dst_addr), ip(10, 9, 0, 1 + entry % 3));
		EXPECT_EQ(pf.sport, 6000);
		EXPECT_EQ(pf.dport, 5140);
		EXPECT_TRUE(ip_checksum_ok(p));
		EXPECT_TRUE(l4_checksum_ok(p));
		const uint8_t *rec = p.data() + pf.payload_offset;
		EXPECT_EQ(rec[0], 1);                 // version
		EXPECT_EQ(rec[1], k == 0 ? 1 : 2);    // log action
		EXPECT_EQ(rec[2], k == 0 ? 3 : 4);    // rule type
		// The log action again, in the top two bits: 0x40 for action 1 and 0x80 for action 2.
		EXPECT_EQ(rec[3], (k == 0 ? 1 : 2) << 6);
		EXPECT_EQ(be32(rec + 4), k == 0 ? 77u : 78u);
		EXPECT_EQ(rec[16], 0);                // the port the frame came in on
		// The length of the original frame, 342, and not of the shortened copy that follows.
		EXPECT_EQ(be16(rec + 18), frames[k]->size());
		// Log action 1: the frame's first 64 bytes; 2: as much as the MTU
		// (200 bytes of IP packet) leaves.
		const size_t carried = be16(p.data() + 16) - 20u - 8u - 20u;
		// For action 2 the 200 bytes lose 20 of IP header, 8 of UDP header and 20 of log record
		// header, which leaves 152.
		EXPECT_EQ(carried, k == 0 ? 64u : 200u - 48u);
		EXPECT_EQ(0, std::memcmp(rec + 20, frames[k]->data(), carried));
	}
	EXPECT_EQ(rig.reg64(VR_REG_RULE_LOG_HITS(1)), 1u);
	EXPECT_EQ(rig.reg64(VR_REG_RULE_LOG_HITS(2)), 1u);
}

// For one send action: which ends must get a reset, and whether the matching frame itself is
// withheld from the stream.
struct ResetCase {
	unsigned send;
	bool to_source, to_destination, dropped;
};

// CardRule is a plain fixture, so the parameter comes in through the interface class beside it.
class CardRuleResets : public CardRule, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(CardRuleResets, BlockActionsResetTheEndsTheyName)
{
	const ResetCase &c = GetParam();
	settings("RstSendDevice=x:3\nRstDestMacAddr=02:00:00:00:0c:0d\nDevice3SrcMacAddr=76:72:00:00:00:33\n");
	rig.card->start();
	Rule r {5, 900 + c.send, 0, c.send, 0, 6, ip(10, 0, 0, 1), 0, 0, 80};
	masks({kSip | kDport | kProto});
	load({r});
	const FrameTuple t {ip(10, 0, 0, 1), ip(10, 0, 0, 2), 40000, 80, 6};
	const Frame data = frame_of(t, kTcpAck | 0x08, 1000, 7000, 10);
	const Frame syn = frame_of(t, kTcpSyn, 500, 0, 0);
	const Frame udp = frame_of({ip(10, 0, 0, 1), ip(10, 0, 0, 2), 40000, 80, 17});
	rig.inject(0, {data, syn, udp});
	// Both TCP frames match, and each brings one reset per end named. The UDP frame matches no
	// rule.
	const size_t resets = 2 * ((c.to_source ? 1 : 0) + (c.to_destination ? 1 : 0));
	ASSERT_TRUE(wait_for([&] { return sink->sent().size() >= resets; }, std::chrono::milliseconds(2000)) ||
		    resets == 0);
	std::this_thread::sleep_for(std::chrono::milliseconds(20));  // nothing more comes
	const auto sent = sink->sent();
	ASSERT_EQ(sent.size(), resets);
	size_t at = 0;
	struct Want {
		uint32_t sip, dip;
		uint16_t sport, dport;
		uint32_t seq, ack;
		uint8_t flags;
	};
	// The expected order: the resets for the data frame first, then those for the SYN, and within
	// a frame the source before the destination.
	std::vector<Want> want;
	// To the source of a frame with ACK: the reset speaks for the other end, so its sequence
	// number is the 7000 the source expects next.
	if (c.to_source)
		want.push_back({t.dip, t.sip, 80, 40000, 7000, 0, kTcpRst});
	// To the destination the reset continues the source's own stream: 1000 plus 10 bytes of
	// payload is 1010.
	if (c.to_destination)
		want.push_back({t.sip, t.dip, 40000, 80, 1010, 7000, kTcpRst | kTcpAck});
	// A bare SYN acknowledges nothing, so the sequence number is 0 and the reset acknowledges 501:
	// a SYN takes up one number after 500.
	if (c.to_source)
		want.push_back({t.dip, t.sip, 80, 40000, 0, 501, kTcpRst | kTcpAck});
	if (c.to_destination)
		want.push_back({t.sip, t.dip, 40000, 80, 501, 0, kTcpRst});
	for (const Want &w : want) {
		SCOPED_TRACE(at);
		const auto &[port, p] = sent[at++];
		// Resets leave on the port from the settings, although the frames came in on port 0.
		EXPECT_EQ(port, 3);
		EXPECT_EQ(Frame(p.begin(), p.begin() + 12),
			  (Frame {0x02, 0, 0, 0, 0x0c, 0x0d, 0x76, 0x72, 0, 0, 0, 0x33}));
		const ParsedFrame pf = parse_frame(p.data(), static_cast<uint32_t>(p.size()));
		ASSERT_EQ(pf.ip_proto, 6);
		EXPECT_EQ(be32(pf.src_addr), w.sip);
		EXPECT_EQ(be32(pf.dst_addr), w.dip);
		EXPECT_EQ(pf.sport, w.sport);
		EXPECT_EQ(pf.dport, w.dport);
		const uint8_t *tcp = p.data() + pf.transport_offset;
		EXPECT_EQ(be32(tcp + 4), w.seq);
		EXPECT_EQ(be32(tcp + 8), w.ack);
		EXPECT_EQ(tcp[13], w.flags);
		EXPECT_TRUE(ip_checksum_ok(p));
		EXPECT_TRUE(l4_checksum_ok(p));  // Tcpchecksum defaults to 1
	}
	const size_t delivered = records().size();
	// When the action drops, both TCP frames are missing and the UDP frame remains.
	EXPECT_EQ(delivered, c.dropped ? 1u : 3u);  // the UDP frame always passes
	const bool split = c.send == 1 || c.send == 2 || c.send == 5 || c.send == 6;
	const uint64_t block_regs[8] = {VR_REG_RULE_BLOCK1_HITS, VR_REG_RULE_BLOCK2_HITS, VR_REG_RULE_BLOCK3_HITS,
					VR_REG_RULE_BLOCK4_HITS, VR_REG_RULE_BLOCK5_HITS, VR_REG_RULE_BLOCK6_HITS,
					VR_REG_RULE_BLOCK7_HITS, VR_REG_RULE_BLOCK8_HITS};
	// With a separate SYN counter the two hits are divided one and one; otherwise both land here.
	EXPECT_EQ(rig.reg64(block_regs[c.send - 1]), split ? 1u : 2u);
	if (split) {
		EXPECT_EQ(rig.reg64(block_regs[c.send - 1] + 8), 1u);
	}
	EXPECT_EQ(rig.reg64(VR_REG_MATCH_COUNTER(4)), 2u);  // the UDP frame hits no TCP rule
}

// Actions 5 to 7 reset the same ends as 1 to 3 but drop the frame too. Action 4 drops without a
// reset, and 8 does neither and shows in the counters alone.
INSTANTIATE_TEST_SUITE_P(Actions, CardRuleResets,
			 ::testing::Values(ResetCase {1, true, false, false}, ResetCase {2, true, true, false},
					   ResetCase {3, false, true, false}, ResetCase {4, false, false, true},
					   ResetCase {5, true, false, true}, ResetCase {6, true, true, true},
					   ResetCase {7, false, true, true}, ResetCase {8, false, false, false}),
			 [](const auto &i) { return "Send" + std::to_string(i.param.send); });

TEST_F(CardRule, ResetsWithoutTheTcpChecksumWhenItIsOff)
{
	settings("Tcpchecksum=0\n");
	rig.card->start();
	masks({kSip | kProto});
	load({{1, 1, 0, 1, 0, 6, ip(10, 0, 0, 1), 0, 0, 0}});
	rig.inject(0, {frame_of({ip(10, 0, 0, 1), ip(10, 0, 0, 2), 1, 2, 6})});
	ASSERT_TRUE(wait_for([&] { return sink->sent().size() == 1; }));
	const Frame p = sink->sent()[0].second;
	// The checksum field is at bytes 16 and 17 of the TCP header. It stays 0 while the IP checksum
	// is still filled in.
	EXPECT_EQ(p[14 + 20 + 16], 0);
	EXPECT_EQ(p[14 + 20 + 17], 0);
	EXPECT_TRUE(ip_checksum_ok(p));
}

TEST_F(CardRule, AnEndedConnectionIsQueuedForTheLibraryToInvalidate)
{
	// (10.0.0.1, any port) <-> (any address, port 80), matched from either
	// side by the two masks.
	Rule r {2, 4242, 0, 0, 0, 6, ip(10, 0, 0, 1), 0, 0, 80};
	// One rule for each way of ending tested below: a FIN, a RST after traffic, and a RST as the
	// first frame.
	Rule other {2, 4343, 0, 0, 0, 6, ip(10, 0, 0, 7), 0, 0, 80};
	Rule lone {2, 4444, 0, 0, 0, 6, ip(10, 0, 0, 8), 0, 0, 80};
	masks({kSip | kDport | kProto, kDip | kSport | kProto});
	load({r, other, lone});
	// Both positions start at 0, so the three requests of this test land in entries 0, 1 and 2.
	rh->rir_read_ptr = rh->rir_write_ptr = 0;
	const FrameTuple out {ip(10, 0, 0, 1), ip(10, 0, 0, 2), 1234, 80, 6};
	const FrameTuple back {ip(10, 0, 0, 2), ip(10, 0, 0, 1), 80, 1234, 6};
	// A conversation, then the server's FIN: the request carries the first
	// hit frame's tuple.
	rig.inject(0, {frame_of(out, kTcpSyn), frame_of(back, kTcpSyn | kTcpAck), frame_of(out, kTcpAck)});
	// Frames of both directions belong to a single connection.
	EXPECT_EQ(engine->connections(), 1u);
	rig.inject(0, {frame_of(back, kTcpFin | kTcpAck)});
	// One FIN is enough; the connection does not wait for the other side to close.
	EXPECT_EQ(engine->connections(), 0u);
	// The card is not started here, so the test drives the engine by hand. The tick moves the
	// waiting request into the shared queue.
	engine->tick();
	const rule_invalid_request &q = rh->rir[0];
	// A non-zero flag means the entry is filled and the library's to handle; rule_rir clears it
	// when done.
	ASSERT_NE(q.flag, 0u);
	EXPECT_EQ(q.sip, out.sip);
	EXPECT_EQ(q.dip, out.dip);
	EXPECT_EQ(q.sport, 1234);
	EXPECT_EQ(q.dport, 80);
	EXPECT_EQ(q.proto, 6);
	EXPECT_EQ(q.rid, 4242u);
	EXPECT_EQ(q.rule_info, 0x08 | 0x10);  // dip any, sport any
	// The write pointer advances in bytes, 32 for one entry.
	EXPECT_EQ(rig.reg32(VR_REG_RULE_RIR_WRITE_PTR), 32u);
	rule_rir(&dh, 0);
	EXPECT_EQ(q.flag, 0u);
	rule_ext gone {};
	std::string text = r.line();
	ASSERT_EQ(str2rule(text.data(), &gone), 1);
	// Deleting the rule a second time fails with -2, which shows that it is really gone and not
	// merely uncounted.
	EXPECT_EQ(rule_del(rh, &gone, 0), -2);  // the library took it out
	EXPECT_EQ(rh->total_rule_count, 2);

	// The other rule, first hit from the server's side (reversed), ended by
	// a RST from the client.
	const FrameTuple rev {ip(10, 0, 0, 9), ip(10, 0, 0, 7), 80, 5555, 6};
	rig.inject(0, {frame_of(rev, kTcpAck), frame_of({ip(10, 0, 0, 7), ip(10, 0, 0, 9), 5555, 80, 6}, kTcpRst)});
	engine->tick();
	const rule_invalid_request &q2 = rh->rir[1];
	ASSERT_NE(q2.flag, 0u);
	// The request keeps the tuple of the first frame that hit, so here the server's address stands
	// as the source.
	EXPECT_EQ(q2.sip, rev.sip);
	EXPECT_EQ(q2.sport, 80);
	// Bit 0x80 marks the tuple as reversed against the rule. The wildcard bits still describe the
	// rule's own fields and are not swapped.
	EXPECT_EQ(q2.rule_info, 0x80 | 0x08 | 0x10);
	rule_rir(&dh, 0);
	EXPECT_EQ(rh->total_rule_count, 1);

	// A RST that is the first frame seen of its connection ends it at once.
	rig.inject(0, {frame_of({ip(10, 0, 0, 8), ip(10, 0, 0, 9), 999, 80, 6}, kTcpRst)});
	// The connection is already gone after inject(), yet its request is still queued, as the next
	// tick shows.
	EXPECT_EQ(engine->connections(), 0u);
	engine->tick();
	const rule_invalid_request &q3 = rh->rir[2];
	ASSERT_NE(q3.flag, 0u);
	EXPECT_EQ(q3.rid, 4444u);
	EXPECT_EQ(q3.sport, 999);
	rule_rir(&dh, 0);
	EXPECT_EQ(rh->total_rule_count, 0);
}

TEST_F(CardRule, IdleConnectionsEndAndAFullQueueWaitsForTheLibrary)
{
	RuleFilterOptions opt;
	opt.idle_timeout = std::chrono::milliseconds(50);
	auto idle = std::make_shared<RuleFilterEngine>(rig.card->engine_context(), opt);
	// The replacement works on the same card context with a shorter timeout. From here on the
	// fixture's engine pointer does not name the engine in use, so the test goes through idle.
	rig.card->set_engine(EngineSlot::rule_filter, idle);
	Rule r {1, 1, 0, 0, 0, 17, ip(10, 0, 0, 1), 0, 0, 53};
	masks({kSip | kDport | kProto});
	load({r});
	// The queue's next entry is still the library's: the request waits.
	rh->rir[0].flag = 1;
	rig.inject(0, {frame_of({ip(10, 0, 0, 1), ip(10, 0, 0, 2), 999, 53, 17})});
	EXPECT_EQ(idle->connections(), 1u);
	idle->tick();
	EXPECT_EQ(idle->connections(), 1u);  // not idle yet
	// 80 ms is past the 50 ms timeout. UDP has no FIN or RST, so idleness is what ends this
	// connection.
	std::this_thread::sleep_for(std::chrono::milliseconds(80));
	idle->tick();
	EXPECT_EQ(idle->connections(), 0u);
	// The connection leaves the table even though its request cannot be placed. The request is
	// held back, and the write pointer has not moved.
	EXPECT_EQ(idle->pending_requests(), 1u);
	EXPECT_EQ(rig.reg32(VR_REG_RULE_RIR_WRITE_PTR), 0u);
	// This frees the entry as the library would, and the next tick places the waiting request
	// there.
	rh->rir[0].flag = 0;
	idle->tick();
	EXPECT_EQ(idle->pending_requests(), 0u);
	EXPECT_EQ(rh->rir[0].rule_info, 0x08 | 0x10);
	EXPECT_EQ(rh->rir[0].proto, 17);
	rule_rir(&dh, 0);
	EXPECT_EQ(rh->total_rule_count, 0);
}

TEST_F(CardRule, RatioRulesGiveEachConnectionItsShare)
{
	// Entry 5 (rule id 0x105 under mask 0xFF): shares of 1/4 and 3/4.
	std::string p = file("ratio", "5;1:3\n");
	ASSERT_EQ(ratio_rule_load(rh, p.data(), 0), 1);
	ASSERT_EQ(enable_rule_ratio(&dh, 1), 0);
	ASSERT_EQ(set_rule_ratio_mask(&dh, 0xFF), 0);
	masks({kSip | kProto});
	// The id picks the ratio entry through the mask: 0x105 & 0xFF is 5, the entry loaded above.
	load({{1, 0x105, 0, 0, 0, 6, ip(10, 0, 0, 1), 0, 0, 0}});
	std::vector<Frame> frames;
	std::vector<unsigned> want;
	// The 100 connections differ just in the source port, which is enough to spread their hashes
	// over both shares.
	for (uint16_t port = 1000; port < 1100; port++) {
		const FrameTuple t {ip(10, 0, 0, 1), ip(10, 0, 0, 2), port, 80, 6};
		frames.push_back(frame_of(t));
		const unsigned v = compute_rule_hash_value_tuple4(t.sip, t.dip, t.sport, t.dport) & 0xFF;
		// The weights 1:3 split the 256 hash values: 0 to 63 is the first quarter and gets share
		// 1, and 64 to 255 gets share 2.
		want.push_back(v <= 63 ? 1 : 2);  // thresholds 63, 255
	}
	frames.push_back(frame_of({ip(10, 0, 0, 9), ip(10, 0, 0, 2), 1, 80, 6}));  // no rule: no share
	want.push_back(0);
	rig.inject(0, frames);
	const auto recs = records();
	ASSERT_EQ(recs.size(), frames.size());
	std::map<unsigned, int> shares;
	for (size_t i = 0; i < recs.size(); i++) {
		// The share number travels in the first reserved byte of the record header; 0 means that
		// no ratio rule applied.
		EXPECT_EQ(recs[i].first.reserved1[0], want[i]) << i;
		shares[want[i]]++;
	}
	EXPECT_GT(shares[1], 0);  // both shares are met
	EXPECT_GT(shares[2], 0);
}

}  // namespace
