// The transmit ring and the send function, with the test double of a card
// playing the card's side.
#include <unistd.h>

#include <vector>

#include <gtest/gtest.h>

#include "fake_card.h"
#include "ring_card.h"
#include "tx_utils.h"

namespace {

using vr::test::capture_stdout;
using vr::test::FakeCard;

constexpr int kSid = 3;
// 2 MiB, or 2097152 bytes, for each slot's buffer. The ring limits tested below are all offsets
// from this size.
constexpr uint32_t kBuf = 2u << 20;

// Both sides of one stream meet here: dh is the application's handle, tx_card the card's view of
// the same region. A test can therefore write through one and check through the other, while
// positions travel through the registers held by card.
class TxRingTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_TRUE(card.ok()) << card.error();
		tx_card = vr::test::add_tx_stream(card, kSid, kBuf);
		card.set_reg32(VR_REG_TX_STREAM_NUM, 9);
		ASSERT_EQ(device_open(const_cast<char *>("tovfake0"), &dh), 1);
	}
	void TearDown() override
	{
		// Tests that never attach, or have already detached, leave this pointer null, and
		// detaching then would return -1 and print an error.
		if (dh.tx[kSid] != nullptr)
			tx_detach_stream(&dh, kSid);
		device_close(&dh);
	}
	tx_app_entry *app(int slot) { return &dh.tx[kSid]->app_entries[slot]; }
	// One 4096-byte page with the slot entries comes first, then the slot buffers back to back.
	// Slot 1 thus starts at 4096 + 2097152 = 2101248.
	uint8_t *card_buf(int slot) { return reinterpret_cast<uint8_t *>(tx_card) + 4096 + slot * kBuf; }
	uint32_t write_reg(int slot) { return card.reg32(VR_REG_TX_WRITE_PTR(kSid, slot)); }
	static std::vector<uint8_t> frame(size_t len, uint8_t seed = 1)
	{
		std::vector<uint8_t> f(len);
		// Bytes count up from the seed and wrap after 255, so a copy shifted by even one byte
		// fails the comparison.
		for (size_t i = 0; i < len; i++)
			f[i] = static_cast<uint8_t>(seed + i);
		return f;
	}

	FakeCard card;
	tx_stream *tx_card = nullptr;
	// Value-initialised so that the stream pointers start as null, which TearDown tests even if
	// SetUp stopped early.
	dev_handler dh {};
};

TEST_F(TxRingTest, AttachGoesOnFromTheRegistersPositions)
{
	// Unequal, nonzero positions show that attach loads both from the registers instead of
	// resetting them or copying one into the other.
	card.set_reg32(VR_REG_TX_READ_PTR(kSid, 0), 100);
	card.set_reg32(VR_REG_TX_WRITE_PTR(kSid, 0), 2000);
	ASSERT_EQ(tx_attach_stream(&dh, kSid), 0);
	const tx_app_entry &a = *app(0);
	EXPECT_EQ(a.pid, ::getpid());
	EXPECT_EQ(a.offset, 0);
	EXPECT_EQ(a.tx_buf_size, kBuf);
	EXPECT_EQ(a.tx_buf, reinterpret_cast<__u8 *>(dh.tx[kSid]) + 4096);
	EXPECT_EQ(a.read_ptr, 100);
	EXPECT_EQ(a.write_ptr, 2000);
	EXPECT_EQ(a.stride, static_cast<int>(kBuf / 64));
	EXPECT_EQ(write_reg(0), 2000u);  // attach writes no register
	EXPECT_EQ(tx_get_stream_num(&dh), 9);

	auto f = frame(100);
	ASSERT_EQ(tx_send_pkt(app(0), f.data(), 100, 1), 1);
	// 18 header bytes and 100 frame bytes make 118, rounded up to a multiple of 16: 128.
	EXPECT_EQ(write_reg(0), 2000u + 128);  // a new owner starts where the last left off
	EXPECT_EQ(0, std::memcmp(card_buf(0) + 2000 + 18, f.data(), 100));
}

TEST_F(TxRingTest, SlotsLimitsAndDetach)
{
	ASSERT_EQ(tx_attach_stream(&dh, kSid), 0);
	// Another process now holds slot 1, but slot 0 still carries our pid, so attaching again
	// returns 0 rather than failing for lack of a free slot.
	tx_card->app_entries[1].pid = 99999;
	std::string out = capture_stdout([&] { EXPECT_EQ(tx_attach_stream(&dh, kSid), 0); });
	EXPECT_EQ(out, "");  // the caller's own slot again
	tx_card->app_entries[0].pid = 99998;
	out = capture_stdout([&] { EXPECT_EQ(tx_attach_stream(&dh, kSid), -1); });
	EXPECT_EQ(out, "\nError: too many applications attached to tx stream 3\n");

	// Slot 1 ours, slot 0 someone else's: detach clears only slot 1.
	tx_card->app_entries[1].pid = ::getpid();
	tx_card->app_entries[1].tx_pkts = 5;
	// The refused attach above left the existing mapping in place, so there is still a region to
	// detach. The slot is found by its pid.
	EXPECT_EQ(tx_detach_stream(&dh, kSid), 1);
	EXPECT_EQ(dh.tx[kSid], nullptr);
	EXPECT_EQ(tx_card->app_entries[1].pid, 0);
	EXPECT_EQ(tx_card->app_entries[1].tx_pkts, 0u);
	EXPECT_EQ(tx_card->app_entries[0].pid, 99998);

	// Holding no slot: both slots untouched, the region unmapped.
	dh.tx[kSid] = static_cast<tx_stream *>(tx_map_mem(dh.dev_name, kSid));
	ASSERT_NE(dh.tx[kSid], nullptr);
	EXPECT_EQ(tx_detach_stream(&dh, kSid), 1);
	EXPECT_EQ(tx_card->app_entries[0].pid, 99998);
	EXPECT_EQ(dh.tx[kSid], nullptr);
}

TEST_F(TxRingTest, BadArgumentsAndMissingRegions)
{
	std::string out;
	out = capture_stdout([&] { EXPECT_EQ(tx_attach_stream(&dh, 64), -1); });
	EXPECT_EQ(out, "### Error: can not attach, tx stream id invalid! ###\n");
	out = capture_stdout([&] { EXPECT_EQ(tx_detach_stream(&dh, -1), -1); });
	EXPECT_EQ(out, "### Error: can not dettach, tx stream id invalid! ###\n");
	out = capture_stdout([&] { EXPECT_EQ(tx_detach_stream(&dh, kSid), -1); });
	// The three escaped bytes between the words belong to the expected message; an ordinary space
	// there would fail the comparison.
	EXPECT_EQ(out, "### Error: detach NULL\xE3\x80\x80stream pointer! ###\n");
	out = capture_stdout([&] { EXPECT_EQ(tx_attach_stream(nullptr, kSid), -1); });
	EXPECT_EQ(out, "### Error: dev handler invalid! ###\n");
	// No stream 7 was added to the card, so the mapping fails and two messages appear in order:
	// first from tx_map_mem, then from attach.
	out = capture_stdout([&] { EXPECT_EQ(tx_attach_stream(&dh, 7), -1); });
	EXPECT_EQ(out,
		  "Error: tx_map_mem(), ioctl return physical addr NULL\n"
		  "\nError: failed to map tx stream 7 in device tovfake0!\n");
	card.fail_requests(EOPNOTSUPP);
	out = capture_stdout([&] { EXPECT_EQ(tx_map_mem(dh.dev_name, kSid), nullptr); });
	EXPECT_EQ(out,
		  "Error: tx_map_mem(), ioctl failed! \n"
		  "<Please make sure device tovfake0 is the right device>\n");
}

TEST_F(TxRingTest, RecordLayoutAndPadding)
{
	ASSERT_EQ(tx_attach_stream(&dh, kSid), 0);
	// What earlier records left in the buffer: every header bit and
	// padding byte must be written, not assumed zero.
	std::memset(card_buf(0), 0xFF, 16384);
	struct Case {
		int len;
		int sent;
		uint32_t record;
	};
	uint32_t at = 0;
	// Record size is 18 plus the sent length, rounded up to 16. A 42-byte frame is padded to 60,
	// giving 78 and then 80. 4062 gives exactly 4080; one byte more would need 4096, which the
	// 12-bit length field cannot hold.
	for (Case c : {Case {60, 60, 80}, Case {1514, 1514, 1536}, Case {42, 60, 80}, Case {4062, 4062, 4080}}) {
		auto f = frame(static_cast<size_t>(c.len), static_cast<uint8_t>(c.len));
		ASSERT_EQ(tx_send_pkt(app(0), f.data(), c.len, 2), 1) << c.len;
		const uint8_t *rec = card_buf(0) + at;
		// Header words are little-endian. For the first case this word is 80 | 1 << 14 = 0x4050,
		// and the one at byte 16 is 60 | 2 << 14 = 0x803C.
		const uint16_t w0 = static_cast<uint16_t>(rec[0] | rec[1] << 8);
		const uint16_t w16 = static_cast<uint16_t>(rec[16] | rec[17] << 8);
		EXPECT_EQ(w0 & 0xFFF, c.record) << c.len;
		EXPECT_EQ((w0 >> 12) & 3, 0) << "pad_flag";
		EXPECT_EQ(w0 >> 14, 1) << "no_ipv4";
		EXPECT_EQ(w16 & 0x3FFF, c.sent) << c.len;
		EXPECT_EQ(w16 >> 14, 2) << "port";
		for (int i = 2; i < 16; i++)
			EXPECT_EQ(rec[i], 0) << "byte " << i;
		EXPECT_EQ(0, std::memcmp(rec + 18, f.data(), static_cast<size_t>(c.len)));
		// Runs only for the 42-byte frame, whose bytes 42 to 59 must be zero despite the 0xFF
		// written beforehand.
		for (int i = c.len; i < c.sent; i++)
			EXPECT_EQ(rec[18 + i], 0) << "padding byte " << i;
		at += c.record;
		EXPECT_EQ(write_reg(0), at);
		EXPECT_EQ(static_cast<uint32_t>(app(0)->write_ptr), at);
	}
	EXPECT_EQ(app(0)->tx_pkts, 4u);
	// The byte counter takes the padded length, so the 42-byte frame counts as 60.
	EXPECT_EQ(app(0)->tx_bytes, 60u + 1514 + 60 + 4062);
}

TEST_F(TxRingTest, AFillRecordTakesTheTail)
{
	// Only 4000 bytes remain before the end, fewer than 4096. Although an 80-byte record would
	// fit, the tail is given up and the frame goes to offset 0. Equal read and write positions
	// mean an empty ring.
	card.set_reg32(VR_REG_TX_READ_PTR(kSid, 0), kBuf - 4000);
	card.set_reg32(VR_REG_TX_WRITE_PTR(kSid, 0), kBuf - 4000);
	ASSERT_EQ(tx_attach_stream(&dh, kSid), 0);
	auto f = frame(60);
	ASSERT_EQ(tx_send_pkt(app(0), f.data(), 60, 0), 1);
	const uint8_t *fill = card_buf(0) + kBuf - 4000;
	const uint16_t w0 = static_cast<uint16_t>(fill[0] | fill[1] << 8);
	EXPECT_EQ(w0 & 0xFFF, 4000);
	EXPECT_EQ((w0 >> 12) & 3, 1);
	EXPECT_EQ(w0 >> 14, 0);
	for (int i = 2; i < 18; i++)
		EXPECT_EQ(fill[i], 0) << "fill byte " << i;
	EXPECT_EQ(0, std::memcmp(card_buf(0) + 18, f.data(), 60));
	EXPECT_EQ(write_reg(0), 80u);

	// With 4096 bytes left, the record still goes at the write position.
	card.set_reg32(VR_REG_TX_READ_PTR(kSid, 1), kBuf - 4096);
	card.set_reg32(VR_REG_TX_WRITE_PTR(kSid, 1), kBuf - 4096);
	// With slot 0 held by another pid, attach has to take slot 1, whose registers were just set.
	tx_card->app_entries[0].pid = 99999;
	ASSERT_EQ(tx_attach_stream(&dh, kSid), 1);
	ASSERT_EQ(tx_send_pkt(app(1), f.data(), 60, 0), 1);
	EXPECT_EQ(card.reg32(VR_REG_TX_WRITE_PTR(kSid, 1)), kBuf - 4096 + 80);
}

TEST_F(TxRingTest, EightKiBStayFree)
{
	ASSERT_EQ(tx_attach_stream(&dh, kSid), 0);
	auto f = frame(1000);
	// Fill until the buffer refuses: it then has less than 8192 + one
	// record's worth free, never less than 8192.
	int sent = 0;
	// Room is judged by the bytes in use before the record is added. Each record takes 1024 bytes,
	// so the send at kBuf - 8192 still succeeds and the loop ends with 7168 bytes free.
	while (tx_send_pkt(app(0), f.data(), 1000, 0) == 1)
		sent++;
	const uint32_t used = app(0)->write_ptr;  // read position still 0
	EXPECT_GT(used, kBuf - 8192);
	EXPECT_LE(used, kBuf - 8192 + 1024);
	EXPECT_EQ(write_reg(0), used);
	// The card takes some records: room again.
	card.set_reg32(VR_REG_TX_READ_PTR(kSid, 0), 1024 * 10);
	EXPECT_EQ(tx_send_pkt(app(0), f.data(), 1000, 0), 1);
	// The entry's read position follows the register, which is how the sender learns that space
	// was released.
	EXPECT_EQ(app(0)->read_ptr, 1024 * 10);
	EXPECT_GT(sent, 0);
}

TEST_F(TxRingTest, FreeSpaceBoundary)
{
	// used = S - 8192 exactly: still room; one byte more: full.
	struct Case {
		uint32_t write;
		int result;
	};
	// The first send brings the bytes used to kBuf - 8192 or to one more than that, and the second
	// send then meets the limit from either side.
	for (Case c : {Case {kBuf - 8192 - 80, 1}, Case {kBuf - 8192 - 79, 0}}) {
		card.set_reg32(VR_REG_TX_READ_PTR(kSid, 0), 0);
		card.set_reg32(VR_REG_TX_WRITE_PTR(kSid, 0), c.write);
		// Clearing the entry frees the slot, so the second case attaches as a new owner with the
		// positions just set.
		tx_card->app_entries[0] = {};
		ASSERT_EQ(tx_attach_stream(&dh, kSid), 0);
		auto f = frame(60);
		ASSERT_EQ(tx_send_pkt(app(0), f.data(), 60, 0), 1);  // used becomes write + 80
		EXPECT_EQ(tx_send_pkt(app(0), f.data(), 60, 0), c.result) << c.write;
	}
}

TEST_F(TxRingTest, PutWithoutFlushIsNotSeenByTheCard)
{
	ASSERT_EQ(tx_attach_stream(&dh, kSid), 0);
	auto f = frame(60);
	ASSERT_EQ(tx_put_pkt(app(0), f.data(), 60, 0), 1);
	ASSERT_EQ(tx_put_pkt(app(0), f.data(), 60, 0), 1);
	EXPECT_EQ(write_reg(0), 0u);
	// Two 80-byte records have moved the position in the shared entry, while the register stays at
	// 0 until the flush publishes both at once.
	EXPECT_EQ(app(0)->write_ptr, 160);
	tx_flush(app(0));
	EXPECT_EQ(write_reg(0), 160u);
}

TEST_F(TxRingTest, RefusesFramesAndPortsOutOfRange)
{
	ASSERT_EQ(tx_attach_stream(&dh, kSid), 0);
	// Longer than any length tried, so the refusal depends on the arguments alone.
	auto f = frame(5000);
	for (auto [len, port] : {std::pair {4063, 0}, std::pair {-1, 0}, std::pair {60, 4}, std::pair {60, -1}}) {
		std::string out = capture_stdout([&] { EXPECT_EQ(tx_send_pkt(app(0), f.data(), len, port), -1); });
		EXPECT_EQ(out, "### Error: tx_put_pkt(), frame length " + std::to_string(len) +
				       " (0..4062) or port " + std::to_string(port) + " (0..3) invalid! ###\n");
	}
	// A refused frame must leave no trace: neither the position nor the packet counter moves.
	EXPECT_EQ(app(0)->write_ptr, 0);
	EXPECT_EQ(app(0)->tx_pkts, 0u);
}

}  // namespace
