// Rendering packets into a stream table: the state rules as a table (the
// stream's place before, the card's verdict -> the stream's list, state,
// direction mark and the counters), the limits, the requests to the card,
// the caches, and a table kept consistent under 100,000 flows.
#include <gtest/gtest.h>

#include <random>

#include "fake_card.h"
#include "tcp_records.h"

namespace {

using vr::test::capture_stdout;
using vr::test::Flow;
using vr::test::key_of;
using vr::test::MemTable;
using vr::test::Records;
using vr::test::tcp_flow;
using vr::test::udp_flow;

// Compares raw bytes, so padding would count too if the struct had any.
bool same(const pkt_tuple4 &a, const pkt_tuple4 &b)
{
	return std::memcmp(&a, &b, sizeof(pkt_tuple4)) == 0;
}

// Where X is put before the packet under test. For data, X is also pushed behind Y, so that a move
// to the head can be seen.
enum class Before { absent, syn, data, udp };
enum class Where { none, syn, data, udp };

// One packet and its outcome. For example syn_first_data: X waits in the SYN list and a TCP packet
// with state 0 and direction 1 arrives. X's node comes back, now at the head of the data list with
// tcp_state 0 and dir 1, and the counts are 0 SYN, 2 data (X and Y), 0 UDP.
struct Rule {
	const char *name;
	Before before;
	int proto;
	int state;
	int dir;
	bool returns;      // the stream's node comes back
	Where after;       // where the stream is after the packet
	bool head;         // at the head of that list
	int node_state;    // the node's tcp_state after
	int node_dir;      // its dir after (-1: not checked)
	int syn, data, udp;  // list counts after (the background stream is one data stream)
	int hw_rm;
	// GoogleTest finds this by argument lookup and prints the row's name instead of its bytes.
	friend void PrintTo(const Rule &r, std::ostream *os) { *os << r.name; }
};

// The stream X under test, and a background stream Y that has carried data.
class StateRules : public ::testing::TestWithParam<Rule> {
protected:
	// Leaves Y alone in the data list, so every row starts from a data count of 1 and a row that
	// does not touch the data list must still end with 1.
	void SetUp() override
	{
		ASSERT_TRUE(t.ok());
		y = tcp_flow(2, 7);
		t.render(rec.make(y, 0, VR_TCP_SYN));
		t.render(rec.make(y, 0, VR_TCP_FIRST_DATA, 10));
	}
	// Limits well above the two streams used here, so no stream is dropped for room and the
	// software removal counters have to stay 0.
	MemTable t {8, 8};
	Records rec;
	Flow y;
};

TEST_P(StateRules, VerdictMovesTheStream)
{
	const Rule &r = GetParam();
	Flow x = r.proto == 17 ? udp_flow(1, 7) : tcp_flow(1, 7);  // same bucket as Y
	// Rows with a protocol other than 6 or 17 start from a TCP flow and only have the protocol
	// changed here.
	x.proto = static_cast<uint8_t>(r.proto);
	switch (r.before) {
	case Before::absent:
		break;
	case Before::syn:
		t.render(rec.make(x, 0, VR_TCP_SYN));
		break;
	case Before::data:
		t.render(rec.make(x, 0, VR_TCP_SYN));
		ASSERT_NE(t.render(rec.make(x, 1, VR_TCP_FIRST_DATA, 20)), nullptr);
		ASSERT_NE(t.render(rec.make(y, 0, VR_TCP_DATA, 10)), nullptr);  // X is no longer the head
		break;
	case Before::udp:
		ASSERT_NE(t.render(rec.make(x, 0, 0)), nullptr);
		break;
	}
	pkt_header *probe = rec.make(x, 0, 0);  // finds X's node whatever happens
	// Taken before the packet under test, because a stream that the packet removes can no longer
	// be found afterwards.
	tcp_stream_node *was = t.find(probe);
	pkt_header *p = rec.make(x, r.dir, r.state, 30);

	tcp_stream_node *got = t.render(p);

	tcp_stream_node *now = t.find(probe);
	if (r.returns) {
		ASSERT_NE(got, nullptr);
		EXPECT_EQ(got->pkt_hdr, p);
		// A closing verdict returns the node although it has already left the table, as in
		// data_fin. Then there is nothing to compare it with.
		if (now != nullptr) {
			EXPECT_EQ(got, now);
		}
	} else {
		EXPECT_EQ(got, nullptr);
	}
	// Picks the node whose state is checked. For syn_no_data_close nothing is returned and nothing
	// is found any more, so the node remembered from before is read: it is back in the pool but
	// still holds state 7.
	tcp_stream_node *n = got != nullptr ? got : now != nullptr ? now : was;
	tcp_app_entry &a = t.app();
	switch (r.after) {
	case Where::none:
		EXPECT_EQ(now, nullptr);
		break;
	case Where::syn:
	case Where::data:
	case Where::udp: {
		ASSERT_NE(now, nullptr);
		const int head = r.after == Where::syn	? a.tcp_syn_nodes_head
				 : r.after == Where::data ? a.tcp_data_nodes_head
							  : a.udp_nodes_head;
		// Checked both ways: where head is false, X must have stayed behind Y. An ignored packet
		// such as data_syn must not count as activity.
		EXPECT_EQ(head == t.index(now), r.head);
		EXPECT_TRUE(same(now->t4, key_of(x)));
		EXPECT_EQ(now->ip_proto, r.proto);
		break;
	}
	}
	// A value of -1 in the row leaves this unchecked. The rows use it for streams that were never
	// entered, which have no node to read.
	if (r.node_state >= 0) {
		ASSERT_NE(n, nullptr);
		EXPECT_EQ(n->tcp_state, r.node_state);
	}
	if (r.node_dir >= 0) {
		ASSERT_NE(n, nullptr);
		EXPECT_EQ(n->dir, r.node_dir);
	}
	EXPECT_EQ(a.tcp_syn_nodes_count, r.syn);
	EXPECT_EQ(a.tcp_data_nodes_count, r.data);
	EXPECT_EQ(a.udp_nodes_count, r.udp);
	// hw_rm counts streams removed on the card's verdict, the counters below those removed to make
	// room. Only the first may move here, and since the card already knows of its own verdicts,
	// nothing is posted to it.
	EXPECT_EQ(a.hw_rm, static_cast<__u32>(r.hw_rm));
	EXPECT_EQ(a.sw_syn_rm + a.sw_data_rm, 0u);
	EXPECT_EQ(t.write, 0u) << "no request is sent to the card";
	EXPECT_EQ(t.check(), "");
}

constexpr int kSyn = VR_TCP_SYN, kMid = VR_TCP_DIR_MID;

// A mid verdict marks the node's direction as kMid whatever the packet's own direction. State 1 is
// stored as it is, while state 8 is stored as plain data, 2. State 7 ends a stream only in the SYN
// list, and states 3, 4 and 5 only in the data list; elsewhere they change nothing.
INSTANTIATE_TEST_SUITE_P(
	Table, StateRules,
	::testing::Values(
		// A stream the table does not hold: only a SYN (either way) opens it.
		Rule {"absent_syn", Before::absent, 6, kSyn, 0, false, Where::syn, true, kSyn, -1, 1, 1, 0, 0},
		Rule {"absent_syn_reverse", Before::absent, 6, kSyn, 1, false, Where::syn, true, kSyn, -1, 1, 1, 0, 0},
		Rule {"absent_first_data", Before::absent, 6, 0, 0, false, Where::none, false, -1, -1, 0, 1, 0, 0},
		Rule {"absent_first_data_mid", Before::absent, 6, 1, 0, false, Where::none, false, -1, -1, 0, 1, 0, 0},
		Rule {"absent_data", Before::absent, 6, 2, 0, false, Where::none, false, -1, -1, 0, 1, 0, 0},
		Rule {"absent_data_mid", Before::absent, 6, 8, 1, false, Where::none, false, -1, -1, 0, 1, 0, 0},
		Rule {"absent_fin", Before::absent, 6, 3, 0, false, Where::none, false, -1, -1, 0, 1, 0, 0},
		Rule {"absent_no_data_close", Before::absent, 6, 7, 0, false, Where::none, false, -1, -1, 0, 1, 0, 0},
		// In the SYN list: first data moves it to the data list.
		Rule {"syn_syn", Before::syn, 6, kSyn, 0, false, Where::syn, true, kSyn, -1, 1, 1, 0, 0},
		Rule {"syn_syn_reverse", Before::syn, 6, kSyn, 1, false, Where::syn, true, kSyn, -1, 1, 1, 0, 0},
		Rule {"syn_first_data", Before::syn, 6, 0, 1, true, Where::data, true, 0, 1, 0, 2, 0, 0},
		Rule {"syn_first_data_mid", Before::syn, 6, 1, 0, true, Where::data, true, 1, kMid, 0, 2, 0, 0},
		Rule {"syn_data", Before::syn, 6, 2, 0, false, Where::syn, true, kSyn, -1, 1, 1, 0, 0},
		Rule {"syn_data_mid", Before::syn, 6, 8, 0, false, Where::syn, true, kSyn, -1, 1, 1, 0, 0},
		Rule {"syn_fin", Before::syn, 6, 3, 0, false, Where::syn, true, kSyn, -1, 1, 1, 0, 0},
		Rule {"syn_rst", Before::syn, 6, 4, 1, false, Where::syn, true, kSyn, -1, 1, 1, 0, 0},
		Rule {"syn_idle", Before::syn, 6, 5, 0, false, Where::syn, true, kSyn, -1, 1, 1, 0, 0},
		Rule {"syn_no_data_close", Before::syn, 6, 7, 0, false, Where::none, false, 7, -1, 0, 1, 0, 1},
		Rule {"syn_state_9", Before::syn, 6, 9, 0, false, Where::syn, true, kSyn, -1, 1, 1, 0, 0},
		// In the data list: data moves it to the head; the card's ends free it.
		Rule {"data_syn", Before::data, 6, kSyn, 0, false, Where::data, false, 0, 1, 0, 2, 0, 0},
		Rule {"data_first_data", Before::data, 6, 0, 0, false, Where::data, false, 0, 1, 0, 2, 0, 0},
		Rule {"data_first_data_mid", Before::data, 6, 1, 0, false, Where::data, false, 0, 1, 0, 2, 0, 0},
		Rule {"data_data", Before::data, 6, 2, 0, true, Where::data, true, 2, 1, 0, 2, 0, 0},
		Rule {"data_data_mid", Before::data, 6, 8, 0, true, Where::data, true, 2, kMid, 0, 2, 0, 0},
		Rule {"data_fin", Before::data, 6, 3, 0, true, Where::none, false, 3, 1, 0, 1, 0, 1},
		Rule {"data_rst", Before::data, 6, 4, 1, true, Where::none, false, 4, 1, 0, 1, 0, 1},
		Rule {"data_idle", Before::data, 6, 5, 0, true, Where::none, false, 5, 1, 0, 1, 0, 1},
		Rule {"data_no_data_close", Before::data, 6, 7, 0, false, Where::data, false, 0, 1, 0, 2, 0, 0},
		Rule {"data_state_200", Before::data, 6, 200, 0, false, Where::data, false, 0, 1, 0, 2, 0, 0},
		// UDP: whatever the state, the first packet opens, later ones refresh.
		Rule {"udp_new", Before::absent, 17, kSyn, 0, true, Where::udp, true, VR_UDP_NEW, VR_UDP_DIR, 0, 1, 1, 0},
		Rule {"udp_new_any_state", Before::absent, 17, 3, 1, true, Where::udp, true, VR_UDP_NEW, VR_UDP_DIR, 0, 1, 1, 0},
		Rule {"udp_more", Before::udp, 17, 2, 0, true, Where::udp, true, VR_UDP_MORE, VR_UDP_DIR, 0, 1, 1, 0},
		// Neither TCP nor UDP: nothing.
		Rule {"icmp_syn", Before::absent, 1, kSyn, 0, false, Where::none, false, -1, -1, 0, 1, 0, 0},
		Rule {"icmp_data", Before::absent, 1, 2, 0, false, Where::none, false, -1, -1, 0, 1, 0, 0}),
	[](const ::testing::TestParamInfo<Rule> &i) { return std::string(i.param.name); });

// ---- behaviours around the rules --------------------------------------------

class Render : public ::testing::Test {
protected:
	// Nodes point at the packets made here. As a fixture member it outlives the table that each
	// test makes locally.
	Records rec;
};

// A UDP stream is keyed by the packet's own source and destination, so a reply opens a second
// stream. Both directions of a TCP connection lead to one node, with the same key even if the
// reverse direction was seen first.
TEST_F(Render, TheTwoDirectionsOfUdpAreTwoStreamsOfTcpOne)
{
	MemTable t(4, 4);
	Flow u = udp_flow(1, 5), back = u;
	std::swap(back.client_ip, back.server_ip);
	std::swap(back.client_port, back.server_port);
	tcp_stream_node *a = t.render(rec.make(u, 0, 0));
	tcp_stream_node *b = t.render(rec.make(back, 0, 0));
	ASSERT_NE(a, nullptr);
	ASSERT_NE(b, nullptr);
	EXPECT_NE(a, b);
	EXPECT_EQ(t.app().udp_nodes_count, 2);

	Flow c = tcp_flow(3, 5);
	t.render(rec.make(c, 1, VR_TCP_SYN));  // the SYN-ACK seen first
	tcp_stream_node *n = t.find(rec.make(c, 0, 0));
	ASSERT_NE(n, nullptr);
	EXPECT_EQ(t.find(rec.make(c, 1, 0)), n);
	EXPECT_TRUE(same(n->t4, key_of(c)));
	EXPECT_EQ(n->hw_hash_value, 5u);
	EXPECT_EQ(t.check(), "");
}

TEST_F(Render, DataMovesAMiddleNodeToTheHeadAndLeavesTheHead)
{
	MemTable t(8, 0);
	Flow f[3] = {tcp_flow(1, 1), tcp_flow(2, 2), tcp_flow(3, 3)};
	for (const Flow &x : f) {
		t.render(rec.make(x, 0, VR_TCP_SYN));
		t.render(rec.make(x, 0, VR_TCP_FIRST_DATA, 1));
	}
	// Node indices from the head of the data list to its end, which is marked by -1.
	auto order = [&] {
		std::vector<int> v;
		for (int i = t.app().tcp_data_nodes_head; i != -1; i = t.node(i)->busy_next)
			v.push_back(i);
		return v;
	};
	const std::vector<int> before = order();  // 3, 2, 1 by flow
	ASSERT_EQ(before.size(), 3u);
	t.render(rec.make(f[1], 1, VR_TCP_DATA, 1));  // the middle one
	EXPECT_EQ(order(), (std::vector<int> {before[1], before[0], before[2]}));
	t.render(rec.make(f[1], 0, VR_TCP_DATA, 1));  // now the head
	EXPECT_EQ(order(), (std::vector<int> {before[1], before[0], before[2]}));
	// By flow number the list went from 3, 2, 1 to 2, 3, 1 with the middle one. Flow 1 now comes
	// from the tail to the front, giving 1, 2, 3, and the tail must move on to flow 3.
	t.render(rec.make(f[0], 0, VR_TCP_DATA, 1));  // the tail
	EXPECT_EQ(order(), (std::vector<int> {before[2], before[1], before[0]}));
	EXPECT_EQ(t.app().tcp_data_nodes_tail, before[0]);
	EXPECT_EQ(t.check(), "");
}

TEST_F(Render, AFullSynListDropsItsOldestAndReusesThatNode)
{
	MemTable t(2, 0);  // SYN limit 4
	Flow f[5];
	for (int i = 0; i < 5; i++)
		f[i] = tcp_flow(static_cast<uint32_t>(i), static_cast<uint32_t>(i * 3));
	for (int i = 0; i < 4; i++)
		t.render(rec.make(f[i], 0, VR_TCP_SYN));
	// New SYNs go in at the head, so the first flow has reached the tail, the end from which a
	// full list drops.
	tcp_stream_node *oldest = t.find(rec.make(f[0], 0, 0));
	ASSERT_NE(oldest, nullptr);
	ASSERT_EQ(t.app().tcp_syn_nodes_tail, t.index(oldest));

	EXPECT_EQ(t.render(rec.make(f[4], 0, VR_TCP_SYN)), nullptr);

	EXPECT_EQ(t.find(rec.make(f[0], 0, 0)), nullptr);
	EXPECT_EQ(t.find(rec.make(f[4], 0, 0)), oldest);  // the freed node, reused at once
	EXPECT_EQ(t.app().sw_syn_rm, 1u);
	EXPECT_EQ(t.app().tcp_syn_nodes_count, 4);
	// The card tracks the dropped stream too, so it is told to forget it. The hash is 0 because
	// flow 0 was made with hash 0 * 3, and the addresses and ports must be those of the dropped
	// stream, not of the new one.
	const auto rq = t.pending();
	ASSERT_EQ(rq.size(), 1u);
	EXPECT_EQ(rq[0].command, static_cast<__u32>(VR_TIR_FORGET));
	EXPECT_EQ(rq[0].hash_value, 0u);
	const pkt_tuple4 k = key_of(f[0]);
	EXPECT_EQ(rq[0].sip, k.sip);
	EXPECT_EQ(rq[0].dip, k.dip);
	EXPECT_EQ(rq[0].sport, k.sport);
	EXPECT_EQ(rq[0].dport, k.dport);
	EXPECT_EQ(t.check(), "");
}

TEST_F(Render, AFullDataListGivesUpItsLeastRecentlyActive)
{
	MemTable t(2, 0);  // data limit 2
	Flow a = tcp_flow(1, 1), b = tcp_flow(2, 2), c = tcp_flow(3, 3);
	for (const Flow &x : {a, b, c})
		t.render(rec.make(x, 0, VR_TCP_SYN));
	t.render(rec.make(a, 0, VR_TCP_FIRST_DATA, 5));
	t.render(rec.make(b, 0, VR_TCP_FIRST_DATA, 5));
	t.render(rec.make(a, 0, VR_TCP_DATA, 5));  // b is now the least recently active
	tcp_stream_node *nb = t.find(rec.make(b, 0, 0));

	// What comes back is the node of the dropped stream b, not that of c. The caller can tell by
	// the null pkt_hdr and the idle-close state, and can finish b before its node is used again.
	tcp_stream_node *got = t.render(rec.make(c, 0, VR_TCP_FIRST_DATA, 5));

	ASSERT_EQ(got, nb);
	EXPECT_EQ(got->tcp_state, VR_TCP_IDLE_CLOSE);
	EXPECT_EQ(got->pkt_hdr, nullptr);
	EXPECT_EQ(t.find(rec.make(b, 0, 0)), nullptr);
	tcp_stream_node *nc = t.find(rec.make(c, 0, 0));
	ASSERT_NE(nc, nullptr);
	EXPECT_EQ(nc->tcp_state, VR_TCP_SYN);  // stays in the SYN list
	EXPECT_EQ(t.app().sw_data_rm, 1u);
	ASSERT_EQ(t.pending().size(), 1u);
	EXPECT_EQ(t.pending()[0].command, static_cast<__u32>(VR_TIR_FORGET));
	EXPECT_EQ(t.pending()[0].sport, key_of(b).sport);
	// Its later data finds it still waiting and is ignored.
	EXPECT_EQ(t.render(rec.make(c, 0, VR_TCP_DATA, 5)), nullptr);
	// A first-data packet of a stream the table does not hold drops nothing.
	EXPECT_EQ(t.render(rec.make(tcp_flow(9, 9), 0, VR_TCP_FIRST_DATA, 5)), nullptr);
	EXPECT_EQ(t.app().sw_data_rm, 1u);
	// Only a is left: b was dropped, and c did not take the free place because its packet was
	// spent on making room.
	EXPECT_EQ(t.app().tcp_data_nodes_count, 1);
	EXPECT_EQ(t.check(), "");
}

TEST_F(Render, AFullUdpListGivesUpItsOldestAndSendsNothing)
{
	MemTable t(0, 2);
	Flow u[3] = {udp_flow(1, 1), udp_flow(2, 2), udp_flow(3, 3)};
	tcp_stream_node *first = t.render(rec.make(u[0], 0, 0));
	t.render(rec.make(u[1], 0, 0));
	t.render(rec.make(u[0], 0, 0));  // a later packet does not make it younger

	// Unlike TCP data, UDP packets do not move their stream forward, so the first stream is
	// dropped although it was active last. As with TCP data, the caller gets the dropped node and
	// the new stream has to wait for its next packet.
	tcp_stream_node *got = t.render(rec.make(u[2], 0, 0));

	ASSERT_EQ(got, first);
	EXPECT_EQ(got->tcp_state, VR_UDP_DROPPED);
	EXPECT_EQ(got->pkt_hdr, nullptr);
	EXPECT_EQ(t.find(rec.make(u[2], 0, 0)), nullptr);  // not entered
	EXPECT_EQ(t.app().udp_nodes_count, 1);
	EXPECT_EQ(t.write, 0u);
	// The next packet of that stream finds room.
	ASSERT_NE(t.render(rec.make(u[2], 0, 0)), nullptr);
	EXPECT_EQ(t.app().udp_nodes_count, 2);
	EXPECT_EQ(t.check(), "");
}

// Limits of 0 leave nothing to drop, and a raised limit can empty the
// pool: the stream is not entered, no_room_count says so, the table holds.
struct NoRoom {
	const char *name;
	int tcp_num, udp_num;
	void (*raise)(tcp_app_entry &);  // what the application changed after attach
	int proto;
	int opened;  // streams entered before the one refused
};

class NoRoomCases : public ::testing::TestWithParam<NoRoom> {};

TEST_P(NoRoomCases, TheStreamIsNotEnteredAndTheTableHolds)
{
	// Opens as many streams as must fit, then one more. The number 1000 differs from those used in
	// the loop, so the last stream is a new one.
	const NoRoom &c = GetParam();
	MemTable t(c.tcp_num, c.udp_num);
	Records rec;
	if (c.raise)
		c.raise(t.app());
	auto open = [&](uint32_t i) {
		Flow f = c.proto == 6 ? tcp_flow(i, i) : udp_flow(i, i);
		return t.render(rec.make(f, 0, c.proto == 6 ? VR_TCP_SYN : 0));
	};
	for (int i = 0; i < c.opened; i++)
		open(static_cast<uint32_t>(i));
	EXPECT_EQ(t.app().no_room_count, 0u);
	EXPECT_EQ(open(1000), nullptr);
	// This is what shows the refusal for TCP: render returns null for a SYN that was entered as
	// well.
	EXPECT_EQ(t.app().no_room_count, 1u);
	EXPECT_EQ(t.write, 0u);
	EXPECT_EQ(t.check(), "");
	EXPECT_TRUE(t.guards_intact());
}

// The pool holds 3 * tcp_num + udp_num nodes. With tcp_num 1 that is 3, so after the SYN limit is
// raised to 10 the fourth SYN is still below the limit but finds no free node. With udp_num 2 and
// the limit raised to 5, the third stream meets the same end.
INSTANTIATE_TEST_SUITE_P(
	Cases, NoRoomCases,
	::testing::Values(NoRoom {"udp_limit_0", 2, 0, nullptr, 17, 0}, NoRoom {"syn_limit_0", 0, 3, nullptr, 6, 0},
			  NoRoom {"pool_empty_after_raised_syn_limit", 1, 0,
				  [](tcp_app_entry &a) { a.max_tcp_syn_num = 10; }, 6, 3},
			  NoRoom {"pool_empty_after_raised_udp_limit", 0, 2,
				  [](tcp_app_entry &a) { a.max_udp_num = 5; }, 17, 2}),
	[](const ::testing::TestParamInfo<NoRoom> &i) { return std::string(i.param.name); });

TEST_F(Render, ADataLimitOf0LeavesTheStreamWaiting)
{
	MemTable t(2, 0);
	// Set after the table was made, so the SYN is still accepted. Its first data then finds a data
	// list that is both full and empty, with nothing to drop for it.
	t.app().max_tcp_data_num = 0;
	Flow a = tcp_flow(1, 1);
	t.render(rec.make(a, 0, VR_TCP_SYN));
	EXPECT_EQ(t.render(rec.make(a, 0, VR_TCP_FIRST_DATA, 3)), nullptr);
	EXPECT_EQ(t.find(rec.make(a, 0, 0))->tcp_state, VR_TCP_SYN);
	EXPECT_EQ(t.app().no_room_count, 1u);
	EXPECT_EQ(t.check(), "");
}

// Records the library cannot key are not rendered: nothing changes.
TEST_F(Render, RecordsWithoutAWholeTcpOrUdpHeaderAreIgnored)
{
	MemTable t(4, 4);
	Flow f = tcp_flow(1, 1), u = udp_flow(2, 2);
	// The IP header starts at byte 14 of the frame. 0x44 claims a header of 4 * 4 = 16 bytes and
	// 0x4F one of 60, which pushes the ports out of the record. Bytes 6 and 7 hold the fragment
	// offset, so both halves have to be looked at: 0x01 in byte 6 alone is already offset 256.
	const std::vector<std::pair<const char *, std::function<void(pkt_header *)>>> spoil = {
		{"ip header past the record", [](pkt_header *h) { h->nl_offset = 255; }},
		{"ip header inside the pkt_header", [](pkt_header *h) { h->nl_offset = 2; }},
		{"ipv6", [](pkt_header *h) { Records::frame(h)[14] = 0x60; }},
		{"ip header length below 20", [](pkt_header *h) { Records::frame(h)[14] = 0x44; }},
		{"ports past the record", [](pkt_header *h) { Records::frame(h)[14] = 0x4F; }},
		{"later fragment", [](pkt_header *h) { Records::frame(h)[14 + 7] = 0x10; }},
		{"later fragment, offset above 255", [](pkt_header *h) { Records::frame(h)[14 + 6] = 0x01; }},
		{"neither tcp nor udp", [](pkt_header *h) { Records::frame(h)[14 + 9] = 1; }},
		{"data_len past the record", [](pkt_header *h) { h->data_len = h->buf_total_len + 8; }},
		{"data_len below the header", [](pkt_header *h) { h->data_len = 20; }},
	};
	for (const auto &[what, change] : spoil) {
		// A new record for each attempt, because the change damages it. Both protocols are tried,
		// as a check made for only one of them would let the other through.
		for (const Flow &x : {f, u}) {
			pkt_header *h = rec.make(x, 0, x.proto == 6 ? VR_TCP_SYN : 0);
			change(h);
			EXPECT_EQ(t.render(h), nullptr) << what;
			EXPECT_EQ(t.find(h), nullptr) << what;
			// Called directly as well, since it must refuse such a record by itself and not rely
			// on render having checked it.
			EXPECT_EQ(tcp_add_node(t.th(), h, t.slot()), nullptr) << what;
		}
	}
	EXPECT_EQ(t.app().tcp_syn_nodes_count + t.app().udp_nodes_count, 0);
	EXPECT_EQ(t.check(), "");
}

// ---- the request queue -------------------------------------------------------

TEST_F(Render, RequestsAdvanceByOneRecordAndWrapAtTheQueueEnd)
{
	MemTable t(1, 0);
	Flow f = tcp_flow(1, 0xABCD);
	t.render(rec.make(f, 0, VR_TCP_SYN));
	tcp_stream_node *n = t.find(rec.make(f, 0, 0));
	const uint32_t size = vr::tcp::kQueueBytes;
	// Positions are byte offsets and a record takes 32 bytes, so this is two records before the
	// end. The posts below take the write position to size - 32, then to 0 and then to 32. Equal
	// read and write positions mean an empty queue.
	t.write = size - 64;
	t.card_read = size - 64;
	t.th()->tir_queue[(size - 64) / 32].reserved[0] = 0xEE;
	tcp_invalid_hw_stream(&t.app(), n, 1);
	EXPECT_EQ(t.write, size - 32);
	EXPECT_EQ(t.app().tir_write_ptr, size - 32);
	const tcp_invalid_request &rq = t.th()->tir_queue[(size - 64) / 32];
	EXPECT_EQ(rq.hash_value, 0xABCDu);
	EXPECT_EQ(rq.command, 1u);
	EXPECT_EQ(rq.reserved[0], 0xEE) << "the reserved bytes are not written";
	t.card_takes_all();
	tcp_invalid_hw_stream(&t.app(), n, 2);
	EXPECT_EQ(t.write, 0u);
	EXPECT_EQ(t.th()->tir_queue[size / 32 - 1].command, 2u);
	tcp_invalid_hw_stream(&t.app(), n, 1);
	EXPECT_EQ(t.write, 32u);
	EXPECT_EQ(t.app().tir_unposted, 0u);
}

TEST_F(Render, AFullQueueOverwritesNothingAndCountsWhatItCouldNotPost)
{
	MemTable t(1, 0);
	Flow f = tcp_flow(1, 1), g = tcp_flow(2, 2);
	t.render(rec.make(f, 0, VR_TCP_SYN));
	t.render(rec.make(g, 0, VR_TCP_SYN));
	tcp_stream_node *nf = t.find(rec.make(f, 0, 0)), *ng = t.find(rec.make(g, 0, 0));
	const uint32_t size = vr::tcp::kQueueBytes;
	// The card has taken nothing since position 96: the queue holds
	// every record but one.
	t.card_read = 96;
	// The next write position would be 96, equal to the read position, which would make the full
	// queue look empty. That is why one record is kept free and this post has to fail. Record 2 is
	// the one at byte 64.
	t.write = 64;
	t.th()->tir_queue[2].command = 77;  // untaken
	tcp_invalid_hw_stream(&t.app(), nf, 1);
	EXPECT_EQ(t.write, 64u);
	EXPECT_EQ(t.th()->tir_queue[2].command, 77u);
	EXPECT_EQ(t.app().tir_unposted, 1u);
	// The card takes one: one more fits.
	t.card_read = 128;
	tcp_invalid_hw_stream(&t.app(), ng, 1);
	// The failed post left the position at 64, so this one goes into record 2 and moves on to 96.
	EXPECT_EQ(t.write, 96u);
	EXPECT_EQ(t.th()->tir_queue[2].sport, key_of(g).sport);
	EXPECT_EQ(t.app().tir_read_ptr, 128u);
	// Positions the card could not have given are not trusted.
	for (uint32_t bad : {size, size + 32, 33u}) {
		t.card_read = bad;
		tcp_invalid_hw_stream(&t.app(), ng, 1);
		EXPECT_EQ(t.write, 96u) << bad;
	}
	// One from the full queue and three from the unusable positions: two not inside the queue, and
	// 33, which is not a multiple of 32.
	EXPECT_EQ(t.app().tir_unposted, 4u);
}

TEST_F(Render, FreeingOutOfOrderDataAsksTheCardOnceAndUnlinksTheNode)
{
	MemTable t(4, 2);
	Flow f[3] = {tcp_flow(1, 1), tcp_flow(2, 2), tcp_flow(3, 3)};
	int idx[3];
	tcp_app_entry &a = t.app();
	for (int i = 0; i < 3; i++) {
		t.render(rec.make(f[i], 0, VR_TCP_SYN));
		tcp_stream_node *n = t.render(rec.make(f[i], 0, VR_TCP_FIRST_DATA, 4));
		idx[i] = t.index(n);
	}
	// The application links the three into its out-of-order list.
	for (int i = 0; i < 3; i++) {
		// Linked by hand into 0, 1, 2, with -1 at both ends.
		tcp_stream_node *n = t.node(idx[i]);
		n->ooo_count = 1;
		n->ooo_prev = i > 0 ? idx[i - 1] : -1;
		n->ooo_next = i < 2 ? idx[i + 1] : -1;
	}
	a.tcp_ooo_nodes_head = idx[0];
	a.tcp_ooo_nodes_tail = idx[2];
	a.tcp_ooo_nodes_count = 3;

	// Middle, tail and last node are the separate cases of unlinking: neighbours joined, tail
	// moved back, and both ends set to -1 once the list is empty.
	tcp_free_ooo_buf(t.th(), t.node(idx[1]), t.slot());  // the middle
	EXPECT_EQ(t.node(idx[0])->ooo_next, idx[2]);
	EXPECT_EQ(t.node(idx[2])->ooo_prev, idx[0]);
	tcp_free_ooo_buf(t.th(), t.node(idx[2]), t.slot());  // the tail
	EXPECT_EQ(a.tcp_ooo_nodes_tail, idx[0]);
	tcp_free_ooo_buf(t.th(), t.node(idx[0]), t.slot());  // the last one
	EXPECT_EQ(a.tcp_ooo_nodes_head, -1);
	EXPECT_EQ(a.tcp_ooo_nodes_tail, -1);
	EXPECT_EQ(a.tcp_ooo_nodes_count, 0);
	// One request for each node freed, in the order of freeing, so the middle stream comes first.
	auto rq = t.pending();
	ASSERT_EQ(rq.size(), 3u);
	for (const auto &r : rq)
		EXPECT_EQ(r.command, static_cast<__u32>(VR_TIR_FREE_OOO));
	EXPECT_EQ(rq[0].sport, key_of(f[1]).sport);

	// Nothing for a node without out-of-order data, nor for UDP.
	tcp_free_ooo_buf(t.th(), t.node(idx[1]), t.slot());
	tcp_stream_node *u = t.render(rec.make(udp_flow(5, 5), 0, 0));
	// A nonzero count alone is not enough: for a UDP node nothing is unlinked, counted or posted.
	u->ooo_count = 1;
	tcp_free_ooo_buf(t.th(), u, t.slot());
	EXPECT_EQ(t.pending().size(), 3u);
	EXPECT_EQ(a.tcp_ooo_nodes_count, 0);
}

// ---- the caches --------------------------------------------------------------

TEST_F(Render, CachesKeepTheLastBytesOfEachSide)
{
	MemTable t(2, 0);
	Flow f = tcp_flow(1, 1);
	t.render(rec.make(f, 0, VR_TCP_SYN));
	pkt_header *p = rec.make(f, 0, VR_TCP_FIRST_DATA, 100);
	uint8_t *frame = Records::frame(p);
	// data_len also counts the pkt_header in front of the frame, so that is taken off first.
	const int frame_len = p->data_len - VR_PKT_HEADER_LEN;
	// Starts after the Ethernet, IP and TCP headers. Each byte holds the low bits of its own
	// offset in the frame, so the checks below can tell where a cached byte came from.
	for (int i = 14 + 20 + 20; i < frame_len; i++)  // the payload
		frame[i] = static_cast<uint8_t>(i);
	tcp_stream_node *n = t.render(p);
	ASSERT_NE(n, nullptr);

	// Direction 0 fills the server's cache and direction 1 the client's.
	tcp_cache_data(n, 100);  // more than fits: the last 64 bytes
	ASSERT_EQ(n->server_cache.len, 64);
	EXPECT_EQ(n->client_cache.len, 0);
	for (int i = 0; i < 64; i++)
		EXPECT_EQ(static_cast<uint8_t>(n->server_cache.data[i]), static_cast<uint8_t>(frame_len - 64 + i));

	// 60 held and 10 more: the first 54 stay, the 10 new follow.
	n->server_cache.len = 60;
	// 60 and 10 are 6 more than the 64 that fit, so held bytes 54 to 59 are overwritten.
	const std::vector<char> kept(n->server_cache.data, n->server_cache.data + 54);
	tcp_cache_data(n, 10);
	EXPECT_EQ(n->server_cache.len, 64);
	EXPECT_EQ(std::vector<char>(n->server_cache.data, n->server_cache.data + 54), kept);
	for (int i = 0; i < 10; i++)
		EXPECT_EQ(static_cast<uint8_t>(n->server_cache.data[54 + i]), static_cast<uint8_t>(frame_len - 10 + i));

	// The other side, and a length past the frame: never more than the frame.
	pkt_header *q = rec.make(f, 1, VR_TCP_DATA, 0);
	// Without payload the frame is little more than headers. Asking for 64 bytes must not reach
	// back in front of it, so the cache gets the whole frame from its first byte.
	ASSERT_EQ(t.render(q), n);
	tcp_cache_data(n, 64);
	EXPECT_EQ(n->client_cache.len, q->data_len - VR_PKT_HEADER_LEN);
	EXPECT_EQ(0, std::memcmp(n->client_cache.data, Records::frame(q), static_cast<size_t>(n->client_cache.len)));
}

// ---- deletion and corrupted tables -------------------------------------------

TEST_F(Render, DeletingANodeNotInItsChainOrListsSaysSo)
{
	MemTable t(2, 0);
	Flow f = tcp_flow(1, 1);
	t.render(rec.make(f, 0, VR_TCP_SYN));
	tcp_stream_node *n = t.find(rec.make(f, 0, 0));
	// Still on the free list, so it is in no chain and deleting it must leave the table alone.
	tcp_stream_node *spare = t.node(t.app().free_nodes_head);

	std::string out = capture_stdout([&] { EXPECT_EQ(tcp_del_node(t.th(), spare, t.slot(), 0), nullptr); });
	EXPECT_EQ(out, "\nError: delete hash node not exist\n");

	// In its chain but named by neither end of the SYN or data list.
	t.app().tcp_syn_nodes_head = t.app().tcp_syn_nodes_tail = -1;
	out = capture_stdout([&] { EXPECT_EQ(tcp_del_node(t.th(), n, t.slot(), 0), n); });
	// The only node of a list is both its head and its tail. With both cleared the message comes
	// twice, and the node is still taken out of its chain.
	EXPECT_EQ(out, "\nError: tcp node is not in syn or data list\n"
		       "\nError: tcp node is not in syn or data list\n");
	EXPECT_EQ(t.find(rec.make(f, 0, 0)), nullptr);
}

// A corrupted table gives an error, never a write outside it.
struct Corruption {
	const char *name;
	// Damages a table that holds one stream in the data list, in bucket 3.
	void (*spoil)(MemTable &);
	int state;  // the verdict of the packet rendered afterwards
	const char *message;
};

class Corrupted : public ::testing::TestWithParam<Corruption> {};

TEST_P(Corrupted, RenderingStopsWithAnError)
{
	const Corruption &c = GetParam();
	MemTable t(4, 0);
	Records rec;
	Flow f = tcp_flow(1, 3);
	t.render(rec.make(f, 0, VR_TCP_SYN));
	t.render(rec.make(f, 0, VR_TCP_FIRST_DATA, 1));
	c.spoil(t);
	std::string out = capture_stdout([&] {
		// After the verdict that should meet the damage, data, a close and a SYN follow, so that
		// finding, deleting and adding all run on the spoilt table. The flow rendered after them
		// has the same hash and walks the same chain.
		for (int s : {c.state, VR_TCP_DATA, VR_TCP_FIN_CLOSE, VR_TCP_SYN})
			t.render(rec.make(f, 0, s, 1));
		t.render(rec.make(tcp_flow(2, 3), 0, VR_TCP_SYN));
	});
	EXPECT_NE(out.find(c.message), std::string::npos) << out;
	EXPECT_TRUE(t.guards_intact());
}

// Each message names the bad value where it is known beforehand: 1 << 20 is 1048576 and 1 << 30 is
// 1073741824. The verdict is chosen to reach the damage, for example a close for the links that
// only a removal follows.
INSTANTIATE_TEST_SUITE_P(
	Cases, Corrupted,
	::testing::Values(
		Corruption {"free_head_past_the_pool", [](MemTable &t) { t.app().free_nodes_head = t.nodes() + 5; },
			    VR_TCP_SYN, "corrupted: free list head"},
		Corruption {"chain_link_past_the_pool",
			    [](MemTable &t) { t.node(t.app().tcp_data_nodes_head)->next = 1 << 20; }, VR_TCP_DATA,
			    "corrupted: chain link 1048576"},
		Corruption {"chain_cycle",
			    [](MemTable &t) {
				    const int i = t.app().tcp_data_nodes_head;
				    // The walk never meets the -1 that ends a chain, so it has to stop by itself
				    // or this test would hang.
				    t.node(i)->next = i;
				    t.node(i)->ip_proto = 99;  // never matches: the walk goes round
			    },
			    VR_TCP_DATA, "corrupted: chain link"},
		Corruption {"bucket_head_negative", [](MemTable &t) { t.app().tht_entries[3].nodes_list = -7; },
			    VR_TCP_DATA, "corrupted: chain link -7"},
		Corruption {"node_bucket_past_the_table",
			    [](MemTable &t) { t.node(t.app().tcp_data_nodes_head)->hash_index = 1 << 30; },
			    VR_TCP_FIN_CLOSE, "corrupted: bucket 1073741824"},
		Corruption {"list_link_past_the_pool",
			    [](MemTable &t) { t.node(t.app().tcp_data_nodes_head)->busy_next = 12345; },
			    VR_TCP_FIN_CLOSE, "corrupted: list link 12345"},
		Corruption {"free_node_index_changed",
			    [](MemTable &t) { t.node(t.app().free_nodes_head)->node_index = 0; }, VR_TCP_SYN,
			    "corrupted: node index 0"}),
	[](const ::testing::TestParamInfo<Corruption> &i) { return std::string(i.param.name); });

TEST_F(Render, ASlotThisProcessDoesNotHoldIsRefused)
{
	MemTable t(2, 0);
	pkt_header *p = rec.make(tcp_flow(1, 1), 0, VR_TCP_SYN);
	const std::string refused = "### Error: tcp slot holds no stream table of this process! ###\n";
	// Slot 1 exists but was not attached by this process, and slot 4 is past the four that a
	// stream has.
	EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(tcp_render_pkt2stream(t.th(), p, 1), nullptr); }), refused);
	EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(tcp_render_pkt2stream(t.th(), p, 4), nullptr); }), refused);
	// An address this process never mapped for the table. It has to be refused before it is
	// followed, as reading there would crash.
	t.app().tht_entries = reinterpret_cast<tcp_hash_entry *>(0x1000);
	EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(t.render(p), nullptr); }), refused);
}

// ---- 100,000 flows through a small table ---------------------------------------

TEST(RenderPressure, HundredThousandFlowsKeepTheTableConsistent)
{
	// 3 * 64 + 32 nodes: 128 for SYNs, 64 for data and 32 for UDP.
	MemTable t(64, 32);  // 224 nodes
	ASSERT_TRUE(t.ok());
	Records rec;
	// A fixed seed, so a failure comes back at the same packet.
	std::mt19937 rng(12345);
	struct Live {
		Flow f;
		int step;  // 0 SYN, 1 first data, 2.. data, then the end
		int len;
	};
	std::vector<Live> live;
	uint32_t next_flow = 0, rendered = 0;
	const int verdicts_end[] = {VR_TCP_FIN_CLOSE, VR_TCP_RST_CLOSE, VR_TCP_IDLE_CLOSE, VR_TCP_CLOSE_NO_DATA};
	while (next_flow < 100000 || !live.empty()) {
		// Keep about 400 flows going at once: more than the table holds.
		if (next_flow < 100000 && (live.size() < 400 || rng() % 4 == 0)) {
			const uint32_t n = next_flow++;
			const bool udp = n % 5 == 0;
			Flow f = udp ? udp_flow(n, rng()) : tcp_flow(n, rng());
			// From 2 to 7, which gives a flow 3 to 8 packets. With 2 it is SYN, first data and the
			// end.
			live.push_back({f, 0, static_cast<int>(2 + rng() % 6)});
		}
		// live cannot be empty here: while flows remain, an empty list has just been given one,
		// and after that the loop condition guards it.
		const size_t k = rng() % live.size();
		Live &l = live[k];
		int state;
		// For UDP a random direction means that one flow can take up two streams, which adds to
		// the pressure on that list.
		int dir = static_cast<int>(rng() % 2);
		if (l.f.proto == 17)
			state = 0;
		else if (l.step == 0)
			state = VR_TCP_SYN;
		else if (l.step == 1)
			state = rng() % 3 == 0 ? VR_TCP_FIRST_DATA_MID : VR_TCP_FIRST_DATA;
		else if (l.step < l.len)
			state = rng() % 4 == 0 ? VR_TCP_DATA_MID : VR_TCP_DATA;
		else
			state = verdicts_end[rng() % 4];
		tcp_stream_node *n = t.render(rec.make(l.f, dir, state, rng() % 64));
		// A node without a packet is a stream dropped for room, not the one just rendered, and
		// must say so in its state.
		if (n != nullptr && n->pkt_hdr == nullptr) {
			EXPECT_TRUE(n->tcp_state == VR_TCP_IDLE_CLOSE || n->tcp_state == VR_UDP_DROPPED);
		}
		if (++l.step > l.len) {
			// The last flow takes the place of the finished one, as order does not matter here.
			// After this l no longer refers to the finished flow and must not be used.
			live[k] = live.back();
			live.pop_back();
		}
		if (++rendered % 4096 == 0) {
			ASSERT_EQ(t.check(), "") << "after " << rendered << " packets";
			// Takes the requests and clears the records in the same step as the check, so that
			// neither pile up over the whole run.
			t.card_takes_all();
			rec.clear();
		}
	}
	EXPECT_EQ(t.check(), "");
	EXPECT_TRUE(t.guards_intact());
	tcp_app_entry &a = t.app();
	// Every kind of room-making happened.
	EXPECT_GT(a.sw_syn_rm, 0u);
	EXPECT_GT(a.sw_data_rm, 0u);
	EXPECT_GT(a.hw_rm, 0u);
	// The three limits add up to exactly the 224 nodes of the pool, so a list reaches its limit
	// and drops a stream before the pool can run dry.
	EXPECT_EQ(a.no_room_count, 0u);
}

}  // namespace
