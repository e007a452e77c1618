// The rule filter end to end on a virtual card: the test process is the
// serving application (the library attaches, loads masks, settings and
// rules into the card), traffic is replayed into a port, and then
//   - the frames arrive, or not, with the rule fields an independent
//     brute-force matcher predicts, and the counters agree;
//   - log and reset packets leave the configured ports and tcpdump reads
//     them;
//   - a connection that ends comes back as an invalidation that rule_rir
//     consumes, taking the rule out of the table.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frame_build.h"
#include "rule_oracle.h"
#include "rule_utils.h"
#include "sim_e2e.h"

namespace {

using namespace std::chrono_literals;
using namespace vr::test::rules;
using vr::sim::card::build_frame;
using vr::sim::card::ipv4;
using vr::sim::card::kTcpAck;
using vr::sim::card::kTcpFin;
using vr::sim::card::kTcpPsh;
using vr::sim::card::kTcpSyn;
using vr::sim::card::PacketSpec;
using vr::test::e2e::Frame;
using vr::test::e2e::has;
using vr::test::e2e::tcpdump_frames;
using vr::test::e2e::wait_until;
using vr::test::Program;

Frame frame_of(const FrameTuple &t, uint8_t flags, uint32_t seq, uint32_t ack, uint32_t payload, uint32_t id)
{
	PacketSpec s;
	s.src_ip = ipv4(t.sip >> 24, t.sip >> 16, t.sip >> 8, t.sip);
	s.dst_ip = ipv4(t.dip >> 24, t.dip >> 16, t.dip >> 8, t.dip);
	s.proto = t.proto;
	s.sport = t.sport;
	s.dport = t.dport;
	s.tcp_flags = flags;
	s.seq = seq;
	s.ack = ack;
	s.payload_len = payload;
	s.payload_seed = static_cast<uint8_t>(id);
	Frame f = build_frame(s);
	// The frame's number in the IP identification field.
	f[18] = static_cast<uint8_t>(id >> 8);
	f[19] = static_cast<uint8_t>(id);
	uint32_t sum = 0;
	f[24] = f[25] = 0;
	for (int k = 14; k < 34; k += 2)
		sum += static_cast<uint32_t>(f[k] << 8 | f[k + 1]);
	while (sum >> 16)
		sum = (sum & 0xFFFF) + (sum >> 16);
	f[24] = static_cast<uint8_t>(~sum >> 8);
	f[25] = static_cast<uint8_t>(~sum);
	return f;
}

uint32_t id_of(const uint8_t *f) { return static_cast<uint32_t>(f[18] << 8 | f[19]); }

class SimRule : public vr::test::e2e::SimCard {
protected:
	void TearDown() override
	{
		if (dh.rule_hdlr != nullptr)
			rule_dettach_handler(&dh);
		SimCard::TearDown();
	}
	std::string file(const std::string &name, const std::string &content)
	{
		const std::string p = tmp(name);
		std::ofstream(p) << content;
		return p;
	}
};

TEST_F(SimRule, RulesFilterLogResetAndComeBackWhenTheirConnectionEnds)
{
	start({"rx_stream_num=1"});
	ASSERT_EQ(machine->sim({"port", "1:capture:" + tmp("resets.pcap")}).status, 0);
	ASSERT_EQ(machine->sim({"port", "2:capture:" + tmp("logs.pcap")}).status, 0);

	// The serving application's set-up, through the library.
	// Both orientations of each shape, the most specific first.
	const std::vector<unsigned> masks = {kExact,
					     kSip | kDport | kProto, kDip | kSport | kProto,
					     kSip | kSport | kProto, kDip | kDport | kProto,
					     kSip | kDip | kProto,
					     kSip, kDip};
	std::string mask_text = "# masks, most specific first\n";
	for (unsigned m : masks)
		mask_text += mask_line(m) + "\n";
	rule_config_hash_calcnt(&dh, static_cast<int>(masks.size()));
	std::string mask_file = file("masks", mask_text);
	ASSERT_EQ(rule_config_hash_masktbl(&dh, mask_file.data()), 0);
	const int slot = rule_attach_handler(&dh);
	ASSERT_GE(slot, 0);
	rule_handler *rh = dh.rule_hdlr;
	std::string settings = file("settings",
				    "LocalHostIPDevice=lo\nLogSendDevice=tov0:2\nRstSendDevice=tov0:1\n"
				    "LogDestMacAddr=02:00:00:00:0a:0b\nRstDestMacAddr=02:00:00:00:0c:0d\n"
				    "Device1SrcMacAddr=76:72:00:00:00:11\nDevice2SrcMacAddr=76:72:00:00:00:22\n"
				    "Srcport=6000\nServerPort=5140\nServerIP=10.9.0.1\nServerIP=10.9.0.2\n");
	ASSERT_EQ(rule_config_sendlog(&dh, settings.data()), 1);

	const std::vector<Rule> rules = {
		// (10.0.0.1, any port) <-> (any, 80): logged with its headers.
		{2, 4242, 0, 0, 1, 6, ip(10, 0, 0, 1), 0, 0, 80},
		// 10.0.0.3 <-> 192.168.1.1, TCP: dropped.
		{3, 77, 1, 0, 0, 6, ip(10, 0, 0, 3), ip(192, 168, 1, 1), 0, 0},
		// (10.0.0.4, port 22) <-> anything: reset to both ends, dropped.
		{4, 22, 0, 6, 0, 6, ip(10, 0, 0, 4), 0, 22, 0},
		// An exact UDP flow: logged whole.
		{5, 53, 0, 0, 2, 17, ip(10, 0, 0, 5), ip(10, 0, 0, 53), 3333, 53},
		// Anything to or from 10.0.0.6, any protocol: counted.
		{1, 6, 0, 0, 0, 0, ip(10, 0, 0, 6), 0, 0, 0},
	};
	std::string rule_text = "# rules\n";
	for (const Rule &r : rules)
		rule_text += r.line() + "\n";
	std::string rule_file = file("rules", rule_text);
	ASSERT_EQ(rule_load(rh, rule_file.data(), slot), static_cast<int>(rules.size()));
	config_rule_enable(&dh, 1);
	const int rx_slot = attach_privileged(0);
	ASSERT_GE(rx_slot, 0);

	// Traffic: random frames over the rules' addresses, and one whole
	// conversation that hits the first rule and ends with FINs.
	std::mt19937 rng(5);
	const uint32_t addrs[] = {ip(10, 0, 0, 1), ip(10, 0, 0, 3), ip(10, 0, 0, 4), ip(10, 0, 0, 5), ip(10, 0, 0, 6),
				  ip(10, 0, 0, 53), ip(192, 168, 1, 1), ip(172, 16, 0, 1)};
	const uint16_t ports[] = {53, 80, 3333, 40000};  // port 22 only below
	std::vector<Frame> frames;
	std::vector<FrameTuple> tuples;
	for (uint32_t i = 0; i < 400; i++) {
		FrameTuple t {addrs[rng() % 8], addrs[rng() % 8], ports[rng() % 4], ports[rng() % 4],
			      static_cast<uint8_t>(rng() % 2 ? 6 : 17)};
		// No FIN or RST here: the only connection that ends is below.
		frames.push_back(frame_of(t, t.proto == 6 ? kTcpAck : 0, 1000 + i, 5000, 20, i));
		tuples.push_back(t);
	}
	const FrameTuple client {ip(10, 0, 0, 1), ip(10, 0, 0, 200), 41000, 80, 6};
	const FrameTuple server {ip(10, 0, 0, 200), ip(10, 0, 0, 1), 80, 41000, 6};
	const uint8_t conv_flags[] = {kTcpSyn, kTcpSyn | kTcpAck, kTcpAck, kTcpAck | kTcpPsh, kTcpFin | kTcpAck,
				      kTcpFin | kTcpAck, kTcpAck};
	for (int k = 0; k < 7; k++) {
		const FrameTuple &t = k % 2 == 0 ? client : server;
		const uint32_t id = 400 + static_cast<uint32_t>(k);
		frames.push_back(frame_of(t, conv_flags[k], 100 + k, 200 + k, k == 3 ? 100 : 0, id));
		tuples.push_back(t);
	}
	// A SYN to the blocked port 22 of 10.0.0.4: reset both ways.
	const FrameTuple ssh {ip(172, 16, 0, 1), ip(10, 0, 0, 4), 50000, 22, 6};
	frames.push_back(frame_of(ssh, kTcpSyn, 9000, 0, 0, 407));
	tuples.push_back(ssh);

	ASSERT_TRUE(vr::test::write_pcap(tmp("in.pcap"), frames));
	replay(0, tmp("in.pcap"), frames.size());

	// What arrives, against the brute-force matcher.
	std::vector<std::pair<pkt_header, Frame>> got;
	size_t want_delivered = 0, want_dropped = 0;
	uint64_t type_hits[16] = {}, filter_hits = 0, log_hits[2] = {};
	for (const FrameTuple &t : tuples) {
		const Rule *r = brute_force(rules, masks, t);
		if (r != nullptr) {
			type_hits[r->type - 1]++;
			filter_hits += r->filt == 1;
			if (r->log != 0)
				log_hits[r->log - 1]++;
		}
		(r != nullptr && r->drops() ? want_dropped : want_delivered)++;
	}
	EXPECT_TRUE(wait_until([&] {
		while (auto *h = static_cast<pkt_header *>(rx_get_pkt(dh.rx[0], rx_slot))) {
			const uint8_t *f = reinterpret_cast<uint8_t *>(h) + VR_PKT_HEADER_LEN;
			got.push_back({*h, Frame(f, f + h->data_len - VR_PKT_HEADER_LEN)});
		}
		return got.size() >= want_delivered;
	}));
	ASSERT_EQ(got.size(), want_delivered);
	size_t next = 0;
	for (size_t i = 0; i < frames.size(); i++) {
		const Rule *r = brute_force(rules, masks, tuples[i]);
		if (r != nullptr && r->drops())
			continue;
		SCOPED_TRACE(i);
		const auto &[h, f] = got[next++];
		ASSERT_EQ(id_of(f.data()), i);
		EXPECT_EQ(f, frames[i]);
		EXPECT_EQ(h.rule_type, r ? r->type : 0u);
		EXPECT_EQ(h.rule_action, r ? r->action() : 0u);
		EXPECT_EQ(h.rule_id, r ? r->rid : 0u);
	}
	EXPECT_EQ(reg64(VR_REG_PORT_RX_DROPPED(0)), want_dropped);
	EXPECT_GT(want_dropped, 0u);
	for (int t = 0; t < 16; t++)
		EXPECT_EQ(reg64(VR_REG_MATCH_COUNTER(t)), type_hits[t]) << "type " << t + 1;
	EXPECT_EQ(reg64(VR_REG_RULE_FILTER_HITS), filter_hits);
	EXPECT_EQ(reg64(VR_REG_RULE_LOG_HITS(1)), log_hits[0]);
	EXPECT_EQ(reg64(VR_REG_RULE_LOG_HITS(2)), log_hits[1]);

	// The ended conversation: one invalidation request; rule_rir takes the
	// rule out of the table and the card's copy.
	EXPECT_TRUE(wait_until([&] { return static_cast<int>(reg32(VR_REG_RULE_RIR_WRITE_PTR)) != rh->rir_read_ptr; }));
	rule_rir(&dh, slot);
	const std::string dump = tmp("dump");
	ASSERT_EQ(rule_dump(rh, 16, const_cast<char *>(dump.c_str())), 1);
	std::ifstream in(dump);
	std::string dumped((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	EXPECT_FALSE(has(dumped, rules[0].line())) << dumped;
	EXPECT_TRUE(has(dumped, rules[1].line())) << dumped;
	EXPECT_EQ(rh->total_rule_count, static_cast<int>(rules.size()) - 1);

	// Log and reset packets, as tcpdump reads them.
	EXPECT_TRUE(wait_until([&] {
		return reg64(VR_REG_PORT_TX_PKTS(2)) >= log_hits[0] + log_hits[1] && reg64(VR_REG_PORT_TX_PKTS(1)) >= 2;
	}));
	ASSERT_EQ(machine->sim({"port", "--detach", "1"}).status, 0);
	ASSERT_EQ(machine->sim({"port", "--detach", "2"}).status, 0);
	const auto logs = tcpdump_frames(tmp("logs.pcap"));
	EXPECT_EQ(logs.size(), log_hits[0] + log_hits[1]);
	for (const std::string &l : logs) {
		EXPECT_TRUE(has(l, "0x0000:  0200 0000 0a0b 7672 0000 0022 0800")) << l;
		EXPECT_TRUE(has(l, "IP 127.0.0.1.6000 > 10.9.0.1.5140: UDP, length ") ||
			    has(l, "IP 127.0.0.1.6000 > 10.9.0.2.5140: UDP, length "))
			<< l;
	}
	const auto resets = tcpdump_frames(tmp("resets.pcap"));
	ASSERT_EQ(resets.size(), 2u);
	for (const std::string &r : resets)
		EXPECT_TRUE(has(r, "0x0000:  0200 0000 0c0d 7672 0000 0011 0800")) << r;
	EXPECT_TRUE(has(resets[0], "IP 10.0.0.4.22 > 172.16.0.1.50000: Flags [R.], seq 0, ack 9001, win 0, length 0"))
		<< resets[0];
	EXPECT_TRUE(has(resets[1], "IP 172.16.0.1.50000 > 10.0.0.4.22: Flags [R], seq 9001, win 0, length 0"))
		<< resets[1];
}

// The example serving application holds the handler; the test posts the
// requests the tools post, in the rule region, and each one is served.
TEST_F(SimRule, TheExampleServerServesRequestsPostedInTheRegion)
{
	start({"rx_stream_num=1"});
	std::string masks = file("masks", mask_line(kSip | kDport | kProto) + "\n" + mask_line(kExact) + "\n");
	const Rule first {1, 1, 1, 0, 0, 6, ip(10, 0, 0, 1), 0, 0, 80};
	const Rule second {7, 2, 0, 0, 0, 17, ip(10, 0, 0, 2), ip(10, 0, 0, 3), 53, 53};
	std::string rules = file("rules", first.line() + "\n");
	Program server({vr::test::bin("examples/vr_rule_server"), "-i", "tov0", "-m", "2:" + masks, "-r", rules, "-e"});
	ASSERT_TRUE(server.wait_for_out([](const std::string &out) { return has(out, "serving the rule handler"); }))
		<< server.out();
	EXPECT_TRUE(has(server.out(), "1 rules loaded, 1 in the table")) << server.out();
	EXPECT_EQ(reg32(VR_REG_FILTER_CTRL) & VR_FILTER_RULE_ON, VR_FILTER_RULE_ON);
	EXPECT_EQ(reg64(VR_REG_RULE_MASK(1)), kExact);

	// A status display's view: the region mapped, no slot taken.
	auto *rh = static_cast<rule_handler *>(rule_map_mem(const_cast<char *>("tov0")));
	ASSERT_NE(rh, nullptr);
	auto post = [&](int *field, int value) {
		__atomic_store_n(field, value, __ATOMIC_RELEASE);
		return wait_until([&] { return __atomic_load_n(field, __ATOMIC_ACQUIRE) == 0; }, 3s);
	};
	const std::string more = file("more", second.line() + "\n");
	std::snprintf(rh->load_file_path, sizeof(rh->load_file_path), "%s", more.c_str());
	EXPECT_TRUE(post(&rh->load_rule_flag, 1));
	EXPECT_EQ(rh->total_rule_count, 2);
	const std::string dump = tmp("dump");
	std::snprintf(rh->dump_file_path, sizeof(rh->dump_file_path), "%s", dump.c_str());
	EXPECT_TRUE(post(&rh->dump_rule_type, 17));
	std::ifstream in(dump);
	std::string dumped((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	EXPECT_TRUE(has(dumped, first.line() + "\n")) << dumped;
	EXPECT_TRUE(has(dumped, second.line() + "\n")) << dumped;
	EXPECT_TRUE(post(&rh->clear_rule_type, 1));  // type 1 only
	EXPECT_EQ(rh->total_rule_count, 1);
	EXPECT_EQ(rh->rule_count[6], 1);
	unmap_vaddr(rh, dh.drv_info->rule_mem_size);

	server.send_signal(SIGINT);
	const auto r = server.finish();
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_TRUE(has(r.out, "1 rules in the table")) << r.out;
}

}  // namespace
