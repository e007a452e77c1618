// The TCP engine in the card model: verdicts in the records the card
// writes, its switches (management, out-of-order handling, old data), the
// request queues served from the card thread, its counters and status
// words, idle ends on a clock of the test's own, and the reset flags.
#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "card_model_rig.h"
#include "tcp_engine.h"

namespace {

using vr::sim::card::build_frame;
using vr::sim::card::EngineSlot;
using vr::sim::card::ipv4;
using vr::sim::card::PacketSpec;
using vr::test::CardModelRig;
using vr::test::wait_for;
using Frame = std::vector<uint8_t>;
namespace fb = vr::sim::card;

constexpr uint8_t S = fb::kTcpSyn, A = fb::kTcpAck, F = fb::kTcpFin, P = fb::kTcpPsh;

// One TCP connection, both sides' sequence numbers kept as a stack keeps them.
struct Conn {
	uint16_t cport;
	uint32_t seq[2] = {100, 5000};
	Frame operator()(int side, uint8_t flags, uint32_t payload = 0, int32_t at = 0)
	{
		PacketSpec p;
		p.proto = 6;
		p.src_ip = side == 0 ? ipv4(10, 0, 0, 1) : ipv4(10, 9, 9, 9);
		p.dst_ip = side == 0 ? ipv4(10, 9, 9, 9) : ipv4(10, 0, 0, 1);
		p.sport = side == 0 ? cport : 80;
		p.dport = side == 0 ? 80 : cport;
		p.seq = seq[side] + static_cast<uint32_t>(at);
		p.ack = (flags & A) ? seq[1 - side] : 0;
		p.tcp_flags = flags;
		p.payload_len = payload;
		if (at == 0)
			seq[side] += payload + ((flags & (S | F)) ? 1 : 0);
		return build_frame(p);
	}
};

// The records of stream 0 from offset 0 to the published write position.
std::vector<pkt_header> records(const CardModelRig &rig)
{
	std::vector<pkt_header> out;
	const uint32_t w = rig.reg32(VR_REG_RX_WRITE_PTR(0));
	for (uint32_t r = 0; r < w;) {
		pkt_header h;
		std::memcpy(&h, rig.rx_buf(0) + r, sizeof(h));
		if (h.buf_total_len == 0)
			break;
		out.push_back(h);
		r += h.buf_total_len;
	}
	return out;
}

// A card with one receive stream read from 0, every port on, the TCP
// region of stream 0 set up as the module sets it up, and the TCP engine on
// (a clock of the test's own).
class CardTcpEngine : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_TRUE(rig.ok()) << rig.error();
		vr::sim::card::tcp::TcpEngineOptions o;
		o.tracker.idle_timeout_ns = 1000;
		o.clock = [this] { return now.load(); };
		rig.card->set_engine(EngineSlot::tcp, vr::sim::card::tcp::make_tcp_engine(rig.card->engine_context(), o));
		rig.setup_rx(1, 1 << 20);
		rig.write32(VR_REG_RX_READ_PTR(0, 0), 0);
		rig.enable_ports(0xF);
		region = rig.alloc(VR_TCP_REGION_PAGES * 4096);
		rig.write32(VR_REG_TCP_STREAM_NUM, 1);
		rig.write32(VR_REG_TCP_Q_PFN(0), static_cast<uint32_t>(region >> 12));
		rig.write32(VR_REG_TCP_Q_WRITE_PTR(0), 0);
		rig.write32(VR_REG_TCP_Q_SIZE, VR_TCP_Q_BYTES);
		rig.set_reg32(VR_REG_TCP_CTRL, VR_TCP_MNG_ON | VR_TCP_OOO_ON);
		rig.set_reg32(VR_REG_TCP_OLD_DATA, 1);
		rig.card->start();
	}
	void TearDown() override { rig.card->stop(); }

	// An application's request, posted as the library posts it.
	void post(uint32_t cmd, uint16_t cport)
	{
		auto *q = reinterpret_cast<tcp_invalid_request *>(rig.mem.ptr(region));
		const uint32_t w = rig.reg32(VR_REG_TCP_Q_WRITE_PTR(0));
		tcp_invalid_request &rq = q[w / 32];
		rq.sip = htonl(0x0A000001);
		rq.dip = htonl(0x0A090909);
		rq.sport = htons(cport);
		rq.dport = htons(80);
		rq.command = cmd;
		std::atomic_thread_fence(std::memory_order_release);
		rig.set_reg32(VR_REG_TCP_Q_WRITE_PTR(0), (w + 32) % VR_TCP_Q_BYTES);
	}
	// The card has taken every request posted.
	bool taken() { return rig.reg32(VR_REG_TCP_Q_READ_PTR(0)) == rig.reg32(VR_REG_TCP_Q_WRITE_PTR(0)); }

	CardModelRig rig;
	uint64_t region = 0;
	std::atomic<uint64_t> now {1000000};
};

TEST_F(CardTcpEngine, RecordsCarryTheVerdictsAndOneHashBothWays)
{
	Conn c {40000};
	rig.inject(0, {c(0, S), c(1, S | A), c(0, A), c(0, P | A, 30), c(1, P | A, 50, 100), c(1, P | A, 100),
		       c(0, F | A), c(1, F | A), c(0, A)});
	const auto rec = records(rig);
	ASSERT_EQ(rec.size(), 9u);
	const int states[] = {VR_TCP_SYN, VR_TCP_SYN, VR_TCP_SYN, VR_TCP_FIRST_DATA, VR_TCP_DATA,
			      VR_TCP_DATA, VR_TCP_DATA, VR_TCP_DATA, VR_TCP_FIN_CLOSE};
	const int dirs[] = {0, 1, 0, 0, 1, 1, 0, 1, 0};
	for (size_t i = 0; i < rec.size(); i++) {
		EXPECT_EQ(rec[i].tcp_state, states[i]) << i;
		EXPECT_EQ(rec[i].dir, dirs[i]) << i;
		EXPECT_EQ(rec[i].hw_hash_value, rec[0].hw_hash_value) << i;
	}
	EXPECT_GT(rec[0].hw_hash_value, 255u) << "the engine's 32-bit hash, not the 8-bit stream hash";
	// The segment 100 bytes ahead: out of order, the hole reported.
	EXPECT_EQ(rec[4].ooo_flag, 1);
	EXPECT_EQ(rec[4].hole_len, 100);
	EXPECT_EQ(rec[5].ooo_flag, 0);

	ASSERT_TRUE(wait_for([&] { return rig.reg64(VR_REG_TCP_RECV_TOTAL) == 9; }));
	EXPECT_EQ(rig.reg64(VR_REG_TCP_RECV_SYN), 1u);
	EXPECT_EQ(rig.reg64(VR_REG_TCP_RECV_SYN_ACK), 1u);
	EXPECT_EQ(rig.reg64(VR_REG_TCP_RECV_FIN), 2u);
	EXPECT_EQ(rig.reg64(VR_REG_TCP_STREAMS), 1u);
	EXPECT_EQ(rig.reg64(VR_REG_TCP_STREAMS_CLOSED), 1u);
	EXPECT_EQ(rig.reg64(VR_REG_TCP_FIN_CLOSE), 1u);
	EXPECT_EQ(rig.reg64(VR_REG_TCP_DATA_STREAMS), 1u);
	EXPECT_EQ(rig.reg64(VR_REG_TCP_DATA_CLOSED), 1u);
	EXPECT_EQ(rig.reg64(VR_REG_TCP_OOO_STREAMS), 1u);
	EXPECT_EQ(rig.reg64(VR_REG_TCP_OOO_STREAMS_CLOSED), 1u);
	EXPECT_EQ(rig.reg64(VR_REG_TCP_UPLD_TOTAL), 9u);
	EXPECT_EQ(rig.reg64(VR_REG_TCP_MNG_STATUS(0)), 0u) << "no connection left";
}

// The switches: management off leaves the headers alone (the card's 8-bit
// stream hash); out-of-order handling off reports no holes; old data off
// drops retransmissions (counted as dropped at the port).
TEST_F(CardTcpEngine, TheSwitchesDecideWhatTheEngineDoes)
{
	Conn c {40001};
	rig.set_reg32(VR_REG_TCP_CTRL, 0);
	rig.inject(0, {c(0, S)});
	rig.set_reg32(VR_REG_TCP_CTRL, VR_TCP_MNG_ON);
	rig.inject(0, {c(1, S | A), c(0, A), c(0, P | A, 20), c(0, P | A, 20, 20), c(0, P | A, 20),
		       c(0, P | A, 20, -20)});
	rig.set_reg32(VR_REG_TCP_OLD_DATA, 0);
	rig.inject(1, {c(0, P | A, 20, -40), c(1, P | A, 5)});
	const auto rec = records(rig);
	ASSERT_EQ(rec.size(), 8u);
	EXPECT_EQ(rec[0].tcp_state, 0);
	EXPECT_LE(rec[0].hw_hash_value, 255u);
	EXPECT_EQ(rec[1].tcp_state, VR_TCP_SYN);  // the engine never saw the SYN: picked up here
	EXPECT_EQ(rec[3].tcp_state, VR_TCP_FIRST_DATA_MID);
	EXPECT_EQ(rec[4].ooo_flag, 0) << "out-of-order handling is off";
	EXPECT_EQ(rec[4].hole_len, 0);
	EXPECT_EQ(rec[5].old_data_flag, 0) << "the hole filled";
	EXPECT_EQ(rec[6].old_data_flag, 1);
	EXPECT_EQ(rec[7].tcp_state, VR_TCP_DATA_MID) << "the old segment on port 1 was not delivered";
	EXPECT_EQ(rig.reg64(VR_REG_PORT_RX_DROPPED(1)), 1u);
	ASSERT_TRUE(wait_for([&] { return rig.reg64(VR_REG_TCP_DROP_OLD) == 2; }));
	EXPECT_EQ(rig.reg64(VR_REG_TCP_DROP_RETRSN), 2u);
}

// Requests: the card takes them from host memory, acts and advances its
// read position; a forgotten connection is picked up again by its next
// packet.
TEST_F(CardTcpEngine, TheCardTakesRequestsAndForgets)
{
	Conn c {40002}, other {40003};
	rig.inject(0, {c(0, S), c(1, S | A), c(0, A), c(0, P | A, 10), other(0, S)});
	post(VR_TIR_FORGET, 40002);
	post(VR_TIR_FORGET, 41000);  // names no connection
	post(VR_TIR_FREE_OOO, 40003);
	ASSERT_TRUE(wait_for([&] { return taken(); }));
	ASSERT_TRUE(wait_for([&] { return rig.reg64(VR_REG_TCP_Q_DMA_STATUS) == 3; }));
	EXPECT_EQ(rig.reg32(VR_REG_TCP_Q_READ_PTR(0)), 96u);
	EXPECT_EQ(rig.reg64(VR_REG_TCP_HOST_DEL), 2u);
	EXPECT_EQ(rig.reg64(VR_REG_TCP_HOST_DONE), 1u);
	EXPECT_EQ(rig.reg64(VR_REG_TCP_HOST_OOO_FREE), 1u);
	EXPECT_EQ(rig.reg64(VR_REG_TCP_HOST_OOO_DONE), 0u);
	rig.inject(0, {c(1, P | A, 10), c(0, P | A, 10), other(1, S | A)});
	const auto rec = records(rig);
	ASSERT_EQ(rec.size(), 8u);
	EXPECT_EQ(rec[5].tcp_state, VR_TCP_SYN) << "opened anew";
	EXPECT_EQ(rec[6].tcp_state, VR_TCP_FIRST_DATA_MID);
	EXPECT_EQ(rec[7].tcp_state, VR_TCP_SYN) << "the other one is still known";

	// The queue wraps at its size; positions outside it are left alone.
	rig.set_reg32(VR_REG_TCP_Q_READ_PTR(0), VR_TCP_Q_BYTES - 32);
	rig.set_reg32(VR_REG_TCP_Q_WRITE_PTR(0), VR_TCP_Q_BYTES - 32);
	post(VR_TIR_FORGET, 40003);
	ASSERT_TRUE(wait_for([&] { return rig.reg32(VR_REG_TCP_Q_READ_PTR(0)) == 0; }));
	rig.set_reg32(VR_REG_TCP_Q_WRITE_PTR(0), VR_TCP_Q_BYTES + 32);
	ASSERT_TRUE(wait_for([&] { return rig.reg64(VR_REG_TCP_Q_DMA_STATUS) == 4; }));
	const uint64_t polls = rig.card->card_thread_sleeps();
	ASSERT_TRUE(wait_for([&] { return rig.card->card_thread_sleeps() > polls + 2; }));
	EXPECT_EQ(rig.reg32(VR_REG_TCP_Q_READ_PTR(0)), 0u);
	EXPECT_EQ(rig.reg64(VR_REG_TCP_Q_DMA_STATUS), 4u);
}

TEST_F(CardTcpEngine, IdleConnectionsEndWithTheirNextPacket)
{
	Conn c {40004}, quiet {40005};
	rig.inject(0, {c(0, S), c(1, S | A), c(0, A), c(0, P | A, 10), quiet(0, S)});
	now += 1001;
	rig.inject(0, {c(1, A), quiet(1, S | A), c(0, A)});
	const auto rec = records(rig);
	ASSERT_EQ(rec.size(), 8u);
	EXPECT_EQ(rec[5].tcp_state, VR_TCP_IDLE_CLOSE);
	EXPECT_EQ(rec[6].tcp_state, VR_TCP_CLOSE_NO_DATA);
	EXPECT_EQ(rec[7].tcp_state, VR_TCP_SYN);
	ASSERT_TRUE(wait_for([&] { return rig.reg64(VR_REG_TCP_DATA_CLOSED_IDLE) == 1; }));
}

TEST_F(CardTcpEngine, ResetFlagsClearCountersAndForgetConnections)
{
	Conn c {40006};
	rig.inject(0, {c(0, S), c(1, S | A)});
	ASSERT_TRUE(wait_for([&] { return rig.reg64(VR_REG_TCP_MNG_STATUS(0)) == 1; }));
	rig.write32(VR_REG_RESET, VR_RESET_COUNTERS);
	EXPECT_EQ(rig.reg64(VR_REG_TCP_RECV_TOTAL), 0u);
	EXPECT_EQ(rig.reg64(VR_REG_TCP_MNG_STATUS(0)), 1u) << "still tracked";
	rig.write32(VR_REG_RESET, VR_RESET_ENGINES);
	rig.inject(0, {c(0, A)});
	const auto rec = records(rig);
	ASSERT_EQ(rec.size(), 3u);
	EXPECT_EQ(rec[2].tcp_state, VR_TCP_SYN) << "forgotten: picked up again";
}

}  // namespace
