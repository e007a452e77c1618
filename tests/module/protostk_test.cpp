// The kernel protocol-stack path.
#include <gtest/gtest.h>

#include <numeric>

#include "module_helpers.h"

namespace vr::test {
namespace {

// Exercises the module's kernel network path through the shimmed device tov0, with a scripted card
// on the far side. Transmit tests hand frames in, then read the records left in the ring and the
// card's write-position register. Receive tests place records in the ring, move the card's write
// position and advance the clock one second so that the module collects them. The fixture's tx and
// rx point at slot 0 inside the module's own regions, so a test can both set and observe the ring
// positions. The last test loads the module with this path off.
constexpr uint32_t kTxSize = 128u << 20;
constexpr uint32_t kRxSize = 256u << 20;

class ProtoStack : public ::testing::Test {
protected:
	void SetUp() override
	{
		// A fatal failure here makes gtest skip the test body, so no test runs with the pointers
		// below still null.
		ASSERT_EQ(m.load(std::string(kSmall) + " use_protostk=1 port4send=2"), 0);
		a = m.adapter();
		ASSERT_EQ(kshim_dev_open("tov0"), 0);
		tx = &region<tx_stream>(a->protostk_tx_mem)->app_entries[0];
		rx = &region<rx_stream>(a->protostk_rx_mem)->app_entries[0];
	}

	int send(size_t len, uint8_t fill = 0xAB)
	{
		std::vector<uint8_t> frame(len, fill);
		return kshim_dev_xmit("tov0", frame.data(), frame.size());
	}

	const uint8_t *txbuf(uint32_t off) { return tx->tx_buf + off; }
	static uint16_t word(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

	// A receive record at the module's read position; returns its length.
	uint32_t put_record(uint32_t off, uint16_t total, uint16_t frame_len, uint8_t tag)
	{
		// data_len counts the header as well as the frame. The total is stored unchecked, which
		// lets BadRecord write a length the module must refuse; for a record at offset 0 the
		// returned total is also the next write position.
		pkt_header h {};
		h.buf_total_len = total;
		h.data_len = static_cast<uint16_t>(VR_PKT_HEADER_LEN + frame_len);
		memcpy(rx->pkt_buf + off, &h, sizeof(h));
		memset(rx->pkt_buf + off + VR_PKT_HEADER_LEN, tag, frame_len);
		return total;
	}

	// The value is an absolute offset into the ring, not an increment, and it has to be set before
	// the tick that should see the records.
	void card_wrote_to(uint32_t w) { m.card().set_reg32(VR_REG_RX_WRITE_PTR(2), w); }
	void tick() { kshim_clock_advance(1000); }

	KMachine m;
	vr_adapter *a = nullptr;
	tx_app_entry *tx = nullptr;
	rx_app_entry *rx = nullptr;
};

TEST_F(ProtoStack, SlotsAreSetUpOnTheStreamsAfterTheLast)
{
	EXPECT_EQ(tx->tx_buf_size, kTxSize);
	EXPECT_EQ(rx->pkt_buf_size, static_cast<int>(kRxSize));
	EXPECT_EQ(rx->valid_buf_size, 0x400000);
	EXPECT_EQ(rx->stride, static_cast<int>(kRxSize / 64));
	// The card is given page numbers of the buffers, which start 4096 bytes into each region, past
	// the stream structure at its head.
	EXPECT_EQ(m.card().reg32(VR_REG_RX_PFN(2)), (phys_of(a->protostk_rx_mem) + 4096) >> 12);
	EXPECT_EQ(m.card().reg32(VR_REG_TX_PFN(2, 0)), (phys_of(a->protostk_tx_mem) + 4096) >> 12);
	// Sizes come in steps of 4 MiB: 256 MiB + 4096 bytes take 260 MiB, which is 66560 pages, and
	// 128 MiB + 4096 bytes take 132 MiB, which is 33792 pages.
	EXPECT_EQ(a->drv_info->protostk_rx_mem_size, 66560 * 4096);
	EXPECT_EQ(a->drv_info->protostk_tx_mem_size, 33792 * 4096);
	EXPECT_FALSE(netif_queue_stopped(a->netdev));
}

TEST_F(ProtoStack, ShortFrameIsPaddedToSixtyBytes)
{
	std::vector<uint8_t> frame(42);
	std::iota(frame.begin(), frame.end(), 1);
	ASSERT_EQ(kshim_dev_xmit("tov0", frame.data(), frame.size()), 0);
	const uint8_t *rec = txbuf(0);
	// A 16-byte header, a 2-byte word and 60 frame bytes make 78, rounded up to 80. The 1514-byte
	// frame further down makes 1532, rounded up to 1536.
	EXPECT_EQ(word(rec) & 0xFFF, 80);           // total_len
	EXPECT_EQ((word(rec) >> 12) & 3, 0);        // pad_flag
	EXPECT_EQ(word(rec) >> 14, 1);              // no_ipv4
	EXPECT_EQ(word(rec + 16) & 0x3FFF, 60);     // pkt_len
	EXPECT_EQ(word(rec + 16) >> 14, 2);         // port4send
	EXPECT_EQ(0, memcmp(rec + 18, frame.data(), 42));
	// The frame's own bytes end at 18 + 42 = 60 and the padding at 18 + 60 = 78; unless it is
	// zeroed, old ring contents would be sent.
	EXPECT_EQ(std::vector<uint8_t>(rec + 60, rec + 78), std::vector<uint8_t>(18, 0));
	EXPECT_EQ(m.card().reg32(VR_REG_TX_WRITE_PTR(2, 0)), 80u);

	ASSERT_EQ(send(1514), 0);
	EXPECT_EQ(word(txbuf(80)) & 0xFFF, 1536);
	EXPECT_EQ(m.card().reg32(VR_REG_TX_WRITE_PTR(2, 0)), 80u + 1536u);
}

TEST_F(ProtoStack, FillRecordNearTheEnd)
{
	// 4095 bytes left: a fill record takes them, the frame goes to 0
	tx->write_ptr = tx->read_ptr = static_cast<int>(kTxSize - 4095);
	// Equal positions mean an empty ring. total_len has 12 bits, so 4095 is the longest gap that
	// one fill record can describe.
	ASSERT_EQ(send(60), 0);
	const uint8_t *fill = txbuf(kTxSize - 4095);
	EXPECT_EQ(word(fill) & 0xFFF, 4095);
	EXPECT_EQ((word(fill) >> 12) & 3, 1);
	EXPECT_EQ(word(fill) >> 14, 0);
	EXPECT_EQ(word(txbuf(0)) & 0xFFF, 80);
	EXPECT_EQ(m.card().reg32(VR_REG_TX_WRITE_PTR(2, 0)), 80u);

	// 4096 left: the frame still goes there
	tx->write_ptr = tx->read_ptr = static_cast<int>(kTxSize - 4096);
	ASSERT_EQ(send(60, 0x11), 0);
	EXPECT_EQ(word(txbuf(kTxSize - 4096)) & 0xFFF, 80);
	EXPECT_EQ(txbuf(kTxSize - 4096)[18], 0x11);
	EXPECT_EQ(m.card().reg32(VR_REG_TX_WRITE_PTR(2, 0)), kTxSize - 4096 + 80);
}

TEST_F(ProtoStack, RingKeeps8192BytesFree)
{
	// the card's read position as the register reports it
	tx->write_ptr = 0;
	m.card().set_reg32(VR_REG_TX_READ_PTR(2, 0), 8192);
	// Read minus write leaves 1 byte free, so the module rereads the register, finds 8192 and
	// stores it in read_ptr.
	tx->read_ptr = 1;  // stale: refreshed once the ring looks full
	EXPECT_EQ(send(60), 0) << "8192 bytes free: still usable";
	EXPECT_EQ(tx->read_ptr, 8192);

	tx->write_ptr = 0;
	m.card().set_reg32(VR_REG_TX_READ_PTR(2, 0), 8191);
	tx->read_ptr = 8191;
	EXPECT_EQ(send(60), NETDEV_TX_BUSY) << "8191 bytes free: full";
	// After a busy answer the stack offers the same frame again, so the refused attempt must not
	// have moved the write position.
	EXPECT_EQ(tx->write_ptr, 0);
}

TEST_F(ProtoStack, QuietLinkReachesTheStackAtTheNextTick)
{
	uint32_t w = put_record(0, 112, 60, 0x42);
	card_wrote_to(w);
	tick();
	auto got = m.received();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0], std::vector<uint8_t>(60, 0x42));
	EXPECT_EQ(rx->read_ptr, 112);
	// A second tick with no new records must not deliver the first one again.
	tick();
	EXPECT_EQ(m.card().reg32(VR_REG_RX_READ_PTR(2, 0)), 112u);
	EXPECT_EQ(m.received().size(), 1u);
}

TEST_F(ProtoStack, AtMostTheBatchPerTick)
{
	// 5 MiB of 2048-byte records: 4 MiB at the first tick, the rest next
	const uint32_t n = (5u << 20) / 2048;
	for (uint32_t i = 0; i < n; i++)
		put_record(i * 2048, 2048, 1514, static_cast<uint8_t>(i));
	card_wrote_to(n * 2048);
	// Of the 2560 records, 2048 fill the 4 MiB batch and 512 remain. received() accumulates over
	// ticks, so the second count is the total.
	tick();
	EXPECT_EQ(m.received().size(), (4u << 20) / 2048);
	EXPECT_EQ(m.card().reg32(VR_REG_RX_READ_PTR(2, 0)), 4u << 20);
	tick();
	EXPECT_EQ(m.received().size(), n);
	EXPECT_EQ(m.received().back()[0], static_cast<uint8_t>(n - 1));
}

class BadRecord : public ProtoStack, public ::testing::WithParamInterface<uint16_t> {};

TEST_P(BadRecord, DropsEverythingPending)
{
	put_record(0, 112, 60, 1);
	// The broken length hides where the next record starts, so the good record at 312 is given up
	// too and the read position jumps to the write position, 112 + 200 + 112 = 424.
	put_record(112, GetParam(), 60, 2);
	put_record(112 + 200, 112, 60, 3);
	card_wrote_to(112 + 200 + 112);
	tick();
	EXPECT_EQ(m.received().size(), 1u);
	EXPECT_EQ(rx->read_ptr, 424);
	tick();
	EXPECT_EQ(m.received().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Lengths, BadRecord, ::testing::Values(69, 4097));

TEST_F(ProtoStack, NoSocketBufferLeavesTheRecordForTheNextTick)
{
	card_wrote_to(put_record(0, 112, 60, 7));
	// Just one allocation fails. The read position stays at 0, so the frame is delayed by a tick
	// instead of lost.
	kshim_skb_fail_next(1);
	tick();
	EXPECT_TRUE(m.received().empty());
	EXPECT_EQ(rx->read_ptr, 0);
	tick();
	EXPECT_EQ(m.received().size(), 1u);
}

TEST(ProtoStackOff, FramesAreDroppedAndNothingIsSetUp)
{
	KMachine m;
	ASSERT_EQ(m.load(kSmall), 0);
	ASSERT_EQ(kshim_dev_open("tov0"), 0);
	vr_adapter *a = m.adapter();
	m.card().set_reg64(VR_REG_PORT_TX_PKTS(0), 9);
	// Loading and opening write registers as well; clearing the list leaves just what the transmit
	// call itself would write.
	m.card().clear_writes();
	std::vector<uint8_t> frame(100, 1);
	EXPECT_EQ(kshim_dev_xmit("tov0", frame.data(), frame.size()), 0);
	EXPECT_TRUE(m.card().writes().empty());
	kshim_clock_advance(1000);
	// The statistics still follow the port counters when the protocol-stack path is off.
	EXPECT_EQ(a->stats.tx_packets, 9u);
	EXPECT_EQ(a->protostk_rx_mem.laddr, 0u);
	EXPECT_EQ(a->drv_info->protostk_tx_mem_size, 0);
	EXPECT_TRUE(m.received().empty());
}

}  // namespace
}  // namespace vr::test
