// The TCP engine's connection tracking: conversations as tables of packets
// (side, flags, payload, where its sequence number stands) and the verdict
// each one must get; the symmetric hash; idle connections; requests; room.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <set>

#include "frame_build.h"
#include "frame_parse.h"
#include "tcp_tracker.h"

namespace {

using vr::sim::card::build_frame;
using vr::sim::card::ipv4;
using vr::sim::card::PacketSpec;
using vr::sim::card::parse_frame;
using namespace vr::sim::card::tcp;
namespace fb = vr::sim::card;

// The single-letter flags are ORed into the mask that Conversation::packet puts into a frame. Each
// test builds its frames, parses them and hands them to a Tracker, then checks the verdict
// returned and the tracker's counts. Time is a plain nanosecond number passed in with each packet,
// so idle ends need no waiting.
constexpr uint8_t S = fb::kTcpSyn, A = fb::kTcpAck, F = fb::kTcpFin, R = fb::kTcpRst, P = fb::kTcpPsh;
constexpr uint64_t kSecond = 1000000000ull;

// Both sides of one TCP connection with their sequence numbers, as a stack
// keeps them.
class Conversation {
public:
	// The client's default port is the higher one, which the mid-stream script depends on when the
	// server is heard first.
	Conversation(uint16_t cport = 40000, uint16_t sport = 80) : cport_(cport), sport_(sport) {}

	// A packet from side (0 client, 1 server); at_seq shifts its sequence
	// number from where the side stands (the side moves on only when 0).
	std::vector<uint8_t> packet(int side, uint8_t flags, uint32_t payload, int32_t at_seq = 0)
	{
		PacketSpec p;
		p.proto = 6;
		p.src_ip = side == 0 ? ipv4(10, 0, 0, 1) : ipv4(10, 0, 0, 2);
		p.dst_ip = side == 0 ? ipv4(10, 0, 0, 2) : ipv4(10, 0, 0, 1);
		p.sport = side == 0 ? cport_ : sport_;
		p.dport = side == 0 ? sport_ : cport_;
		// Taken before the side moves on: the packet carries the number of its own first byte.
		p.seq = seq_[side] + static_cast<uint32_t>(at_seq);
		p.ack = (flags & A) ? seq_[1 - side] : 0;
		p.tcp_flags = flags;
		p.payload_len = payload;
		// SYN and FIN each take up one sequence number besides the payload. A shifted packet moves
		// nothing, so a script that sends a segment early must still send the missing bytes with
		// shift 0.
		if (at_seq == 0)
			seq_[side] += payload + ((flags & S) ? 1 : 0) + ((flags & F) ? 1 : 0);
		return build_frame(p);
	}
	uint32_t seq(int side) const { return seq_[side]; }

private:
	uint16_t cport_, sport_;
	// The client starts 256 below the wrap. After its SYN it stands at 0xFFFFFF01, so 500 bytes of
	// payload take it to 245, and sending them again with shift -500 goes back across zero.
	uint32_t seq_[2] = {0xFFFFFF00u, 1000};  // the client's wraps through 0
};

// The fields after dir may be left out of a row and then expect an in-order, new, delivered
// packet. For a row with drop set, the state and the rest are placeholders that are not compared.
struct Step {
	int side;
	uint8_t flags;
	uint32_t payload;
	int32_t at_seq;  // 0: where the side stands
	int state;
	int dir;
	int ooo = 0, hole = 0, old = 0;
	bool drop = false;
};

// The two switches are handed to the tracker with each packet of the script; both are on unless
// the script's last two values say otherwise.
struct Script {
	const char *name;
	std::vector<Step> steps;
	bool reorder = true, deliver_old = true;
};

class Conversations : public ::testing::TestWithParam<Script> {};

TEST_P(Conversations, EachPacketGetsItsVerdict)
{
	const Script &s = GetParam();
	Tracker t;
	Conversation c;
	uint64_t now = kSecond;
	uint32_t hash = 0;
	for (size_t i = 0; i < s.steps.size(); i++) {
		const Step &st = s.steps[i];
		// Built exactly once per step, even for one to be dropped, because building it moves the
		// side's sequence number on.
		auto f = c.packet(st.side, st.flags, st.payload, st.at_seq);
		const PacketVerdict v = t.process(f.data(), static_cast<uint32_t>(f.size()), parse_frame(f.data(), f.size()),
						  now += 1000, s.reorder, s.deliver_old);
		SCOPED_TRACE("packet " + std::to_string(i));
		EXPECT_EQ(v.drop, st.drop);
		if (st.drop)
			continue;
		EXPECT_EQ(v.state, st.state);
		EXPECT_EQ(v.dir, st.dir);
		EXPECT_EQ(v.ooo, st.ooo);
		EXPECT_EQ(v.hole, st.hole);
		EXPECT_EQ(v.old, st.old);
		if (v.state != VR_TCP_UNTRACKED) {
			EXPECT_TRUE(v.hashed);
			// The first packet has nothing to compare with; each later one is held against the
			// hash before it.
			if (i > 0) {
				EXPECT_EQ(v.hash, hash) << "both directions, one hash";
			}
			hash = v.hash;
		}
	}
	// The closing packet itself must remove the connection; no time passes afterwards that could
	// end it.
	EXPECT_EQ(t.tcp_connections(), 0u) << "every conversation here ends";
}

constexpr int kSynV = VR_TCP_SYN, kD = VR_TCP_DATA, kDm = VR_TCP_DATA_MID;

// A close by FIN is reported on the ACK that answers the second FIN, while a reset closes at once.
// A hole is counted from the next byte expected to the start of the segment, over ranges already
// held. In out_of_order the server stands at 1001: segments at 1301 and 1601 give holes of 300 and
// 600. The 300 bytes at 1001 then join both held ranges, so 1901 is expected next; the segment
// there is in order, and the one at 1301 is old.
INSTANTIATE_TEST_SUITE_P(
	Table, Conversations,
	::testing::Values(
		Script {"client_closes",
			{{0, S, 0, 0, kSynV, 0}, {1, S | A, 0, 0, kSynV, 1}, {0, A, 0, 0, kSynV, 0},
			 {0, P | A, 100, 0, VR_TCP_FIRST_DATA, 0}, {1, A, 0, 0, kD, 1}, {1, P | A, 200, 0, kD, 1},
			 {0, F | A, 0, 0, kD, 0}, {1, F | A, 0, 0, kD, 1}, {0, A, 0, 0, VR_TCP_FIN_CLOSE, 0}}},
		Script {"server_closes_first_with_data_on_its_fin",
			{{0, S, 0, 0, kSynV, 0}, {1, S | A, 0, 0, kSynV, 1}, {0, A, 0, 0, kSynV, 0},
			 {1, P | A, 30, 0, VR_TCP_FIRST_DATA, 1}, {1, F | P | A, 10, 0, kD, 1},
			 {0, F | A, 0, 0, kD, 0}, {1, A, 0, 0, VR_TCP_FIN_CLOSE, 1}}},
		Script {"rst_after_data",
			{{0, S, 0, 0, kSynV, 0}, {1, S | A, 0, 0, kSynV, 1}, {0, A, 0, 0, kSynV, 0},
			 {0, P | A, 10, 0, VR_TCP_FIRST_DATA, 0}, {1, R | A, 0, 0, VR_TCP_RST_CLOSE, 1}}},
		Script {"refused", {{0, S, 0, 0, kSynV, 0}, {1, R | A, 0, 0, VR_TCP_CLOSE_NO_DATA, 1}}},
		Script {"closed_without_data",
			{{0, S, 0, 0, kSynV, 0}, {1, S | A, 0, 0, kSynV, 1}, {0, A, 0, 0, kSynV, 0},
			 {0, F | A, 0, 0, kSynV, 0}, {1, F | A, 0, 0, kSynV, 1},
			 {0, A, 0, 0, VR_TCP_CLOSE_NO_DATA, 0}}},
		// Picked up mid-stream: the server's packet comes first; the client
		// is the side with the higher port.
		Script {"mid_stream",
			{{1, P | A, 48, 0, kSynV, 1}, {0, P | A, 64, 0, VR_TCP_FIRST_DATA_MID, 0},
			 {1, P | A, 200, 0, kDm, 1}, {0, F | A, 0, 0, kDm, 0}, {1, F | A, 0, 0, kDm, 1},
			 {0, A, 0, 0, VR_TCP_FIN_CLOSE, 0}}},
		Script {"picked_up_at_the_syn_ack",
			{{1, S | A, 0, 0, kSynV, 1}, {0, A, 0, 0, kSynV, 0}, {1, P | A, 40, 0, VR_TCP_FIRST_DATA_MID, 1},
			 {0, P | A, 20, 0, kDm, 0}, {0, R, 0, 0, VR_TCP_RST_CLOSE, 0}}},
		// A segment sent again: old data, delivered marked, or not at all.
		Script {"retransmission_delivered",
			{{0, S, 0, 0, kSynV, 0}, {1, S | A, 0, 0, kSynV, 1}, {0, A, 0, 0, kSynV, 0},
			 {0, P | A, 500, 0, VR_TCP_FIRST_DATA, 0}, {0, P | A, 500, -500, kD, 0, 0, 0, 1},
			 {0, P | A, 300, -100, kD, 0, 0, 0, 1},  // overlaps: 100 old bytes, 200 new
			 {0, R, 0, 0, VR_TCP_RST_CLOSE, 0}}},
		Script {"retransmission_not_delivered",
			{{0, S, 0, 0, kSynV, 0}, {1, S | A, 0, 0, kSynV, 1}, {0, A, 0, 0, kSynV, 0},
			 {0, P | A, 500, 0, VR_TCP_FIRST_DATA, 0}, {0, P | A, 500, -500, 0, 0, 0, 0, 0, true},
			 {0, P | A, 300, -100, kD, 0, 0, 0, 1}, {1, R | A, 0, 0, VR_TCP_RST_CLOSE, 1}},
			true, false},
		// Out of order: 300 bytes missing, then 600, then the hole filled.
		Script {"out_of_order",
			{{0, S, 0, 0, kSynV, 0}, {1, S | A, 0, 0, kSynV, 1}, {0, A, 0, 0, kSynV, 0},
			 {1, P | A, 300, 300, VR_TCP_FIRST_DATA, 1, 1, 300}, {1, P | A, 300, 600, kD, 1, 1, 600},
			 {1, P | A, 300, 0, kD, 1}, {1, P | A, 300, 600, kD, 1},  // now in order
			 {1, P | A, 100, 0, kD, 1, 0, 0, 1},  // what the held ranges covered is old
			 {0, R | A, 0, 0, VR_TCP_RST_CLOSE, 0}}},
		Script {"out_of_order_not_reported",
			{{0, S, 0, 0, kSynV, 0}, {1, S | A, 0, 0, kSynV, 1}, {0, A, 0, 0, kSynV, 0},
			 {1, P | A, 300, 300, VR_TCP_FIRST_DATA, 1}, {1, P | A, 300, 0, kD, 1},
			 {1, P | A, 300, 300, kD, 1}, {0, R | A, 0, 0, VR_TCP_RST_CLOSE, 0}},
			false, true}),
	[](const ::testing::TestParamInfo<Script> &i) { return std::string(i.param.name); });

// Callers that only need to bring the tracker into some state ignore the verdict. Old data is
// delivered here, so a repeated segment would not come back as a drop.
PacketVerdict feed(Tracker &t, const std::vector<uint8_t> &f, uint64_t now, bool reorder = true)
{
	return t.process(f.data(), static_cast<uint32_t>(f.size()), parse_frame(f.data(), f.size()), now, reorder, true);
}

TEST(Tracker, OutOfOrderDataIsHeldUntilTheHoleFillsOrTheApplicationFreesIt)
{
	Tracker t;
	Conversation c;
	uint64_t now = kSecond;
	// A braced list is evaluated left to right, so the sequence numbers advance in handshake
	// order.
	for (auto f : {c.packet(0, S, 0), c.packet(1, S | A, 0), c.packet(0, A, 0)})
		feed(t, f, now++);
	// The server stands at 1001, so these two segments hold 1101 to 1200 and 1301 to 1400, with a
	// hole before each.
	feed(t, c.packet(1, P | A, 100, 100), now++);
	feed(t, c.packet(1, P | A, 100, 300), now++);
	EXPECT_EQ(t.held_streams(), 1u);
	EXPECT_EQ(t.held_ranges(), 2u);
	EXPECT_EQ(t.counters().get(VR_REG_TCP_OOO_STREAMS), 1u);
	EXPECT_EQ(t.counters().get(VR_REG_TCP_OOO_PKTS_TOTAL), 2u);
	EXPECT_EQ(t.counters().get(VR_REG_TCP_FIRST_DATA_OOO), 1u);
	// Covers 1001 to 1100 and so joins the first held range; the second still waits behind the
	// hole from 1201 to 1300.
	feed(t, c.packet(1, P | A, 100, 0), now++);  // fills the first hole only
	EXPECT_EQ(t.held_ranges(), 1u);
	EXPECT_EQ(t.held_streams(), 1u);

	// Addresses and ports are in network byte order, with the client as source. The same request
	// serves forget() further down with its command unchanged: the method called decides what
	// happens.
	tcp_invalid_request rq {};
	rq.sip = htonl(0x0A000001);
	rq.dip = htonl(0x0A000002);
	rq.sport = htons(40000);
	rq.dport = htons(80);
	rq.command = VR_TIR_FREE_OOO;
	EXPECT_TRUE(t.free_ooo(rq));
	EXPECT_EQ(t.held_ranges(), 0u);
	EXPECT_EQ(t.held_streams(), 0u);
	EXPECT_EQ(t.counters().get(VR_REG_TCP_OOO_STREAMS_CLOSED), 1u);
	EXPECT_FALSE(t.free_ooo(rq)) << "nothing held any more";

	// Forgetting the connection: its next packet opens it anew, mid-stream.
	EXPECT_TRUE(t.forget(rq));
	EXPECT_EQ(t.tcp_connections(), 0u);
	// A packet that opens a connection gets the SYN verdict even when it carries data; the next
	// data packet is the first to be reported as mid-stream data.
	EXPECT_EQ(feed(t, c.packet(1, P | A, 10), now++).state, VR_TCP_SYN);
	EXPECT_EQ(feed(t, c.packet(0, P | A, 10), now++).state, VR_TCP_FIRST_DATA_MID);
	// The connection is open again by now, so the refusal comes from the mismatch and not from an
	// empty table. Only the addresses change places, the ports stay.
	std::swap(rq.sip, rq.dip);  // the other order names no connection
	EXPECT_FALSE(t.forget(rq));
}

TEST(Tracker, AnIdleConnectionEndsWithItsNextPacket)
{
	TrackerConfig cfg;
	cfg.idle_timeout_ns = 5 * kSecond;
	Tracker t(cfg);
	Conversation c, quiet(40001, 80);
	uint64_t now = kSecond;
	for (auto f : {c.packet(0, S, 0), c.packet(1, S | A, 0), c.packet(0, A, 0), c.packet(0, P | A, 10)})
		feed(t, f, now);
	feed(t, quiet.packet(0, S, 0), now);
	// Exactly the timeout does not count as idle, and this packet restarts the count for c, though
	// not for quiet.
	now += 5 * kSecond;  // not longer than the timeout
	EXPECT_EQ(feed(t, c.packet(1, P | A, 10), now).state, VR_TCP_DATA);
	// One nanosecond past the timeout since c's last packet. The late packet takes the closing
	// verdict itself instead of opening a new connection.
	now += 5 * kSecond + 1;
	const PacketVerdict v = feed(t, c.packet(1, A, 0), now);
	EXPECT_EQ(v.state, VR_TCP_IDLE_CLOSE);
	EXPECT_EQ(v.dir, 1);
	// This one never carried data, so it ends with the no-data verdict. That is why two streams
	// count as closed below but only one as a data stream closed idle.
	EXPECT_EQ(feed(t, quiet.packet(1, S | A, 0), now).state, VR_TCP_CLOSE_NO_DATA);
	EXPECT_EQ(t.tcp_connections(), 0u);
	EXPECT_EQ(t.counters().get(VR_REG_TCP_DATA_CLOSED_IDLE), 1u);
	EXPECT_EQ(t.counters().get(VR_REG_TCP_STREAMS_CLOSED), 2u);
	EXPECT_EQ(feed(t, c.packet(0, A, 0), now).state, VR_TCP_SYN);  // opened anew
}

TEST(Tracker, AFullTableDropsTheLeastRecentlySeen)
{
	TrackerConfig cfg;
	cfg.max_connections = 2;
	Tracker t(cfg);
	Conversation a(40001), b(40002), c(40003);
	uint64_t now = kSecond;
	feed(t, a.packet(0, S, 0), now++);
	feed(t, b.packet(0, S, 0), now++);
	feed(t, a.packet(1, S | A, 0), now++);  // b is now the least recently seen
	feed(t, a.packet(0, A, 0), now++);
	// With data seen, a later packet of a gets the DATA verdict only if its entry survived; a
	// fresh entry would give SYN.
	feed(t, a.packet(0, P | A, 5), now++);
	EXPECT_EQ(feed(t, c.packet(0, S, 0), now++).state, VR_TCP_SYN);
	EXPECT_EQ(t.tcp_connections(), 2u);
	EXPECT_EQ(t.counters().get(VR_REG_TCP_STREAMS_DROPPED), 1u);
	// The entry pushed out, b, had carried no data.
	EXPECT_EQ(t.counters().get(VR_REG_TCP_RPLC_EMPTY), 1u);
	// This also makes a the most recently seen, leaving c as the one to go when b returns.
	EXPECT_EQ(feed(t, a.packet(1, P | A, 5), now++).state, VR_TCP_DATA) << "a kept";
	EXPECT_EQ(feed(t, b.packet(1, S | A, 0), now++).state, VR_TCP_SYN) << "b opened again";
	EXPECT_EQ(t.counters().get(VR_REG_TCP_RPLC_EMPTY), 2u) << "c made room for it";
}

TEST(Tracker, UdpFlowsAndOtherFrames)
{
	Tracker t;
	PacketSpec q;
	q.proto = 17;
	q.sport = 5353;
	q.dport = 53;
	PacketSpec r = q;
	std::swap(r.src_ip, r.dst_ip);
	std::swap(r.sport, r.dport);
	auto fq = build_frame(q), fr = build_frame(r);
	// The three are fed in the order written, so the query's sender is seen first and has
	// direction 0; the reply gets 1.
	const PacketVerdict a = feed(t, fq, 1), b = feed(t, fr, 2), c = feed(t, fq, 3);
	EXPECT_EQ(a.state, VR_TCP_UNTRACKED);
	EXPECT_EQ(a.dir, 0);
	EXPECT_EQ(b.dir, 1);
	EXPECT_EQ(c.dir, 0);
	EXPECT_TRUE(a.hashed);
	EXPECT_EQ(a.hash, b.hash);
	EXPECT_EQ(t.udp_flows(), 1u);

	// Neither ICMP nor TCP over IPv6 is tracked or given a hash.
	PacketSpec other;
	other.proto = 1;
	PacketSpec v6;
	v6.v6 = true;
	v6.proto = 6;
	v6.tcp_flags = S;
	for (const PacketSpec &p : {other, v6}) {
		const PacketVerdict v = feed(t, build_frame(p), 4);
		EXPECT_EQ(v.state, VR_TCP_UNTRACKED);
		EXPECT_FALSE(v.hashed);
	}
	// Three UDP packets and the two other frames; the IPv6 one counts as not TCP despite its SYN.
	EXPECT_EQ(t.counters().get(VR_REG_TCP_UPLD_TOTAL), 5u);
	EXPECT_EQ(t.counters().get(VR_REG_TCP_UPLD_NOTCP), 5u);
	EXPECT_EQ(t.counters().get(VR_REG_TCP_RECV_TOTAL), 0u);
}

TEST(Tracker, TheHashIsTheSameBothWaysAndSpreadsConnections)
{
	std::set<uint32_t> seen;
	for (uint32_t i = 0; i < 1000; i++) {
		// Each round changes both addresses and the client port, so the 1000 connections are
		// distinct.
		const uint32_t a = 0x0A000000 + i, b = 0x0B000000 + i * 7;
		const uint16_t pa = static_cast<uint16_t>(1024 + i), pb = 80;
		ASSERT_EQ(connection_hash(a, pa, b, pb, 6), connection_hash(b, pb, a, pa, 6));
		seen.insert(connection_hash(a, pa, b, pb, 6) % 4096);
	}
	// An even random spread would fill about 887 of the 4096 buckets, so 800 leaves room for
	// chance but catches clustering.
	EXPECT_GT(seen.size(), 800u) << "1000 connections over 4096 buckets";
	// The protocol is part of the hash: TCP and UDP between the same ends differ.
	EXPECT_NE(connection_hash(1, 2, 3, 4, 6), connection_hash(1, 2, 3, 4, 17));
}

}  // namespace
