// The receive ring through the real mapping path, with the test double of a
// card playing the card's side.
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "card_regs.h"
#include "card_wake.h"
#include "common_utils.h"
#include "fake_card.h"
#include "platform.h"
#include "private_ipc.h"
#include "ring_card.h"
#include "rx_utils.h"
#include "rx_wait_settings.h"
#include "vr_ring.h"

namespace {

using vr::test::capture_stdout;
using vr::test::FakeCard;
using vr::test::RxRecords;

constexpr int kSid = 2;
constexpr uint32_t kBuf = 1u << 20;

// Waits (up to 10 s) until cond holds.
template <typename Cond>
bool wait_for(Cond cond)
{
	for (int i = 0; i < 10000; i++) {
		if (cond())
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	return cond();
}

class RxRingTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_TRUE(card.ok()) << card.error();
		rx_card = vr::test::add_rx_stream(card, kSid, kBuf);
		ASSERT_EQ(device_open(const_cast<char *>("tovfake0"), &dh), 1);
	}
	void TearDown() override
	{
		for (int sid = 0; sid < VR_MAX_STREAMS; sid++) {
			if (dh.rx[sid] != nullptr)
				rx_detach_stream(&dh, sid);
		}
		device_close(&dh);
	}
	// Attaches, then lets the reader take every record it is given.
	int attach()
	{
		int slot = rx_attach_stream(&dh, kSid);
		if (slot >= 0)
			rx_config_app_valid_buf_size(app(slot), 1);
		return slot;
	}
	rx_app_entry *app(int slot) { return &dh.rx[kSid]->app_entries[slot]; }
	uint32_t read_reg(int slot) { return card.reg32(VR_REG_RX_READ_PTR(kSid, slot)); }

	FakeCard card;
	rx_stream *rx_card = nullptr;  // the card's view of the region
	dev_handler dh {};
};

TEST_F(RxRingTest, AttachStartsAtTheCardsWritePosition)
{
	card.set_reg32(VR_REG_RX_WRITE_PTR(kSid), 1000);
	ASSERT_EQ(rx_attach_stream(&dh, kSid), 0);
	rx_stream *rx = dh.rx[kSid];
	ASSERT_NE(rx, nullptr);
	const rx_app_entry &a = rx->app_entries[0];
	EXPECT_EQ(a.pid, ::getpid());
	EXPECT_EQ(a.offset, 0);
	EXPECT_EQ(a.pkt_buf, reinterpret_cast<__u8 *>(rx) + 4096);
	EXPECT_EQ(a.pkt_buf_size, static_cast<int>(kBuf));
	EXPECT_EQ(a.read_ptr, 1000);
	EXPECT_EQ(a.write_ptr, 1000);
	EXPECT_EQ(a.stride, static_cast<int>(kBuf / 64));
	EXPECT_EQ(a.processed_size, 0);
	EXPECT_EQ(a.valid_buf_size, 0x400000);
	EXPECT_EQ(a.safe_cpu_usage, 100);
	EXPECT_EQ(a.safe_buff_usage, 100);
	EXPECT_EQ(a.prior, 0);
	EXPECT_EQ(read_reg(0), 1000u);  // the card now sees the slot in use
	// The slot's register pointers are the card's registers.
	card.set_reg32(VR_REG_RX_WRITE_PTR(kSid), 4242);
	EXPECT_EQ(*a.hw_write_ptr, 4242u);
	*a.hw_read_ptr = 77;
	EXPECT_EQ(read_reg(0), 77u);
	EXPECT_EQ(rx_card->app_entries[0].pid, ::getpid());  // one region, two mappings
	EXPECT_EQ(rx->app_num, 0);  // attach never counts
}

TEST_F(RxRingTest, AttachTwiceGivesTheSameSlotUntouched)
{
	ASSERT_EQ(rx_attach_stream(&dh, kSid), 0);
	app(0)->read_ptr = 555;
	app(0)->rx_pkts = 9;
	EXPECT_EQ(rx_attach_stream(&dh, kSid), 0);
	EXPECT_EQ(app(0)->read_ptr, 555);
	EXPECT_EQ(app(0)->rx_pkts, 9u);
}

TEST_F(RxRingTest, AFifthReaderIsRefused)
{
	for (int i = 0; i < 4; i++)
		rx_card->app_entries[i].pid = 100000 + i;
	std::string out = capture_stdout([&] { EXPECT_EQ(rx_attach_stream(&dh, kSid), -1); });
	EXPECT_EQ(out, "\nError: too many applications attached to rx stream 2\n");
	EXPECT_NE(dh.rx[kSid], nullptr);  // the mapping stays
	// A freed slot is taken; the first free one in order.
	rx_card->app_entries[2].pid = 0;
	EXPECT_EQ(rx_attach_stream(&dh, kSid), 2);
}

TEST_F(RxRingTest, BadArgumentsAndMissingRegions)
{
	std::string out;
	out = capture_stdout([&] { EXPECT_EQ(rx_attach_stream(&dh, -1), -1); });
	EXPECT_EQ(out, "### Error: can not attach, rx stream id invalid! ###\n");
	out = capture_stdout([&] { EXPECT_EQ(rx_attach_stream(&dh, 64), -1); });
	EXPECT_EQ(out, "### Error: can not attach, rx stream id invalid! ###\n");
	out = capture_stdout([&] { EXPECT_EQ(rx_detach_stream(&dh, 64), -1); });
	EXPECT_EQ(out, "### Error: can not dettach, rx stream id invalid! ###\n");
	out = capture_stdout([&] { EXPECT_EQ(rx_detach_stream(&dh, 5), -1); });
	EXPECT_EQ(out, "### Error: detach NULL\xE3\x80\x80stream pointer! ###\n");
	dev_handler closed {};
	out = capture_stdout([&] {
		EXPECT_EQ(rx_attach_stream(&closed, kSid), -1);
		EXPECT_EQ(rx_attach_stream(nullptr, kSid), -1);
		EXPECT_EQ(rx_detach_stream(&closed, kSid), -1);
		EXPECT_EQ(rx_config_privapp_readp(&closed, kSid, 0), -1);
	});
	EXPECT_EQ(out,
		  "### Error: dev handler invalid! ###\n### Error: dev handler invalid! ###\n"
		  "### Error: dev handler invalid! ###\n### Error: dev handler invalid! ###\n");
	// Stream 5 has no region: the card answers address 0.
	out = capture_stdout([&] { EXPECT_EQ(rx_attach_stream(&dh, 5), -1); });
	EXPECT_EQ(out,
		  "Error: rx_map_mem(), ioctl return physical addr NULL\n"
		  "\nError: failed to map rx stream 5 in device tovfake0!\n");
	out = capture_stdout([&] { EXPECT_EQ(rx_get_pkt(nullptr, 0), nullptr); });
	EXPECT_EQ(out, "### Error: get pkt from NULL\xE3\x80\x80stream pointer! ###\n");
}

TEST_F(RxRingTest, MapFailsWhenTheRequestFails)
{
	card.fail_requests(EOPNOTSUPP);
	std::string out = capture_stdout([&] { EXPECT_EQ(rx_map_mem(const_cast<char *>("tovfake0"), kSid), nullptr); });
	EXPECT_EQ(out,
		  "Error: rx_map_mem(), ioctl failed! \n"
		  "<Please make sure device tovfake0 is the right device>\n");
}

TEST(RxStride, FollowsTheBufferSize)
{
	struct Case {
		uint32_t buf;
		int stride;
	};
	for (Case c : {Case {128u << 10, 4096}, Case {256u << 10, 4096}, Case {64u << 20, 1 << 20},
		       Case {(256u << 10) + 64 * 10, 4106}}) {
		FakeCard card;
		ASSERT_TRUE(card.ok());
		vr::test::add_rx_stream(card, 0, c.buf);
		dev_handler dh {};
		ASSERT_EQ(device_open(const_cast<char *>("tovfake0"), &dh), 1);
		ASSERT_EQ(rx_attach_stream(&dh, 0), 0);
		EXPECT_EQ(dh.rx[0]->app_entries[0].stride, c.stride) << c.buf;
		rx_detach_stream(&dh, 0);
		device_close(&dh);
	}
}

TEST_F(RxRingTest, ANewReaderGetsNothingWrittenBeforeIt)
{
	RxRecords r(card, rx_card, kSid, kBuf);
	r.put(128);
	r.put(128);
	r.publish();
	const int slot = attach();
	ASSERT_EQ(slot, 0);
	EXPECT_EQ(rx_get_pkt(dh.rx[kSid], slot), nullptr);
	r.put(200, 7);
	r.publish();
	auto *h = static_cast<pkt_header *>(rx_get_pkt(dh.rx[kSid], slot));
	ASSERT_NE(h, nullptr);
	EXPECT_EQ(h->buf_total_len, 200);
	EXPECT_EQ(rx_get_pkt(dh.rx[kSid], slot), nullptr);  // caught up
}

TEST_F(RxRingTest, DeliversRecordsOf70And4160InPlace)
{
	const int slot = attach();
	RxRecords r(card, rx_card, kSid, kBuf);
	const uint32_t a = r.put(70, 1);
	const uint32_t b = r.put(4160, 2, 4150);
	r.publish();
	rx_stream *rx = dh.rx[kSid];
	auto *h1 = static_cast<uint8_t *>(rx_get_pkt(rx, slot));
	auto *h2 = static_cast<uint8_t *>(rx_get_pkt(rx, slot));
	EXPECT_EQ(h1, app(slot)->pkt_buf + a);
	EXPECT_EQ(h2, app(slot)->pkt_buf + b);
	ASSERT_NE(h2, nullptr);
	EXPECT_EQ(h2[VR_PKT_HEADER_LEN], static_cast<uint8_t>(2 + VR_PKT_HEADER_LEN));
	EXPECT_EQ(app(slot)->rx_pkts, 2u);
	EXPECT_EQ(app(slot)->rx_bytes, (70u - 50) + (4150u - 50));
	EXPECT_EQ(app(slot)->read_ptr, static_cast<int>(70 + 4160));
	EXPECT_EQ(app(slot)->processed_size, 70 + 4160);
}

struct BadLength {
	uint16_t len;
	friend void PrintTo(const BadLength &b, std::ostream *os) { *os << b.len; }
};

class RxBadRecord : public RxRingTest, public ::testing::WithParamInterface<BadLength> {};

TEST_P(RxBadRecord, DropsWhatIsPendingAndResynchronises)
{
	const int slot = attach();
	RxRecords r(card, rx_card, kSid, kBuf);
	r.put(GetParam().len);
	r.seek(5000);  // the card says 5000 bytes are pending
	r.publish();
	rx_stream *rx = dh.rx[kSid];
	EXPECT_EQ(rx_get_pkt(rx, slot), nullptr);
	EXPECT_EQ(app(slot)->drop_bytes, 5000u);
	EXPECT_EQ(app(slot)->drop_pkts, 4u);  // one per KiB, rounded down
	EXPECT_EQ(app(slot)->read_ptr, 5000);
	EXPECT_EQ(app(slot)->rx_pkts, 0u);
	// The next call exchanges and publishes the new position.
	EXPECT_EQ(rx_get_pkt(rx, slot), nullptr);
	EXPECT_EQ(read_reg(slot), 5000u);
	r.put(100, 3);
	r.publish();
	auto *h = static_cast<pkt_header *>(rx_get_pkt(rx, slot));
	ASSERT_NE(h, nullptr);
	EXPECT_EQ(h->buf_total_len, 100);
}

INSTANTIATE_TEST_SUITE_P(Lengths, RxBadRecord,
			 ::testing::Values(BadLength {69}, BadLength {4161}, BadLength {0}),
			 [](const auto &info) { return std::to_string(info.param.len); });

TEST_F(RxRingTest, ARecordEndingAtTheBufferEndIsFollowedByOneAtZero)
{
	RxRecords r(card, rx_card, kSid, kBuf);
	r.seek(kBuf - 4000);
	r.publish();
	const int slot = attach();
	rx_config_app_stride(app(slot), 1 << 30);
	const uint32_t last = r.put(4000, 5);  // ends exactly at the end
	const uint32_t first = r.put(80, 6);
	EXPECT_EQ(last, kBuf - 4000);
	EXPECT_EQ(first, 0u);
	r.publish();
	rx_stream *rx = dh.rx[kSid];
	EXPECT_EQ(rx_get_pkt(rx, slot), app(slot)->pkt_buf + last);
	EXPECT_EQ(app(slot)->read_ptr, 0);
	EXPECT_EQ(rx_get_pkt(rx, slot), app(slot)->pkt_buf + first);
	EXPECT_EQ(app(slot)->read_ptr, 80);
}

TEST_F(RxRingTest, ARecordRunningIntoTheSlackWrapsToo)
{
	RxRecords r(card, rx_card, kSid, kBuf);
	r.seek(kBuf - 100);
	r.publish();
	const int slot = attach();
	r.put(1000, 1);  // starts before the end, runs into the slack
	r.put(80, 2);
	r.publish();
	rx_stream *rx = dh.rx[kSid];
	auto *h = static_cast<pkt_header *>(rx_get_pkt(rx, slot));
	ASSERT_NE(h, nullptr);
	EXPECT_EQ(h->buf_total_len, 1000);
	EXPECT_EQ(rx_get_pkt(rx, slot), app(slot)->pkt_buf);
}

TEST_F(RxRingTest, PutBackReturnsTheSamePacketAndCountsNothing)
{
	const int slot = attach();
	RxRecords r(card, rx_card, kSid, kBuf);
	r.put(100);
	r.put(100);
	r.publish();
	rx_stream *rx = dh.rx[kSid];
	void *p = rx_get_pkt(rx, slot);
	ASSERT_NE(p, nullptr);
	const rx_app_entry before = *app(slot);
	rx_putback_pkt(rx, p, slot);
	EXPECT_EQ(rx_get_pkt(rx, slot), p);
	EXPECT_EQ(app(slot)->rx_pkts, before.rx_pkts);
	EXPECT_EQ(app(slot)->read_ptr, before.read_ptr);
	EXPECT_EQ(app(slot)->tmp_pkt, nullptr);
	EXPECT_NE(rx_get_pkt(rx, slot), p);
}

// A slave's copy of a record is trusted only when the header is one the
// card writes and the card cannot have come round to the record since the
// slave learnt its write position.  Positions alone cannot tell (they
// wrap): the stream's record count says how far the card can have gone.
// The slave is handed the 1024-byte record at 0 with the card at 2048 (two
// records written); then the card does what the case says.
struct LapCase {
	friend void PrintTo(const LapCase &c, std::ostream *os) { *os << c.name; }
	const char *name;
	void (*card)(RxRecords &r, uint8_t *record);
	int intact;
};

class SlaveCopy : public RxRingTest, public ::testing::WithParamInterface<LapCase> {};

TEST_P(SlaveCopy, IsTrustedOnlyIfTheCardCannotHaveReachedIt)
{
	RxRecords r(card, rx_card, kSid, kBuf);
	r.publish();
	const int slot = attach();
	ASSERT_EQ(slot, 0);
	rx_config_app_prior(app(slot), 1);
	rx_stream *rx = dh.rx[kSid];
	const uint32_t at = r.put(1024, 3);
	r.put(1024, 4);
	r.publish();
	void *p = rx_get_pkt(rx, slot);
	ASSERT_EQ(p, app(slot)->pkt_buf + at);
	GetParam().card(r, r.at(at));
	EXPECT_EQ(rx_pkt_intact(rx, p, slot), GetParam().intact);
}

// 1024-byte records: 1024 of them are one lap of the 1 MiB ring.
void write_records(RxRecords &r, int n, bool publish)
{
	for (int i = 0; i < n; i++)
		r.put(1024, static_cast<uint8_t>(i));
	if (publish)
		r.publish();
}

INSTANTIATE_TEST_SUITE_P(
	Cases, SlaveCopy,
	::testing::Values(
		LapCase {"CardDidNothing", [](RxRecords &, uint8_t *) {}, 1},
		// 150 records more: even at the largest record size they end
		// far short of the record.
		LapCase {"CardWroteFarFromIt", [](RxRecords &r, uint8_t *) { write_records(r, 150, true); }, 1},
		// Still short of it in fact, but records of the largest size,
		// and those the card has not published yet, could reach it.
		LapCase {"CardMayHaveReachedIt", [](RxRecords &r, uint8_t *) { write_records(r, 220, true); }, 0},
		// A whole lap: the record at 0 is a newer, well-formed one of
		// the same length; only the count tells.
		LapCase {"CardLappedOntoTheSameBoundary", [](RxRecords &r, uint8_t *) { write_records(r, 1024, true); }, 0},
		LapCase {"CardLappedManyTimes", [](RxRecords &r, uint8_t *) { write_records(r, 5 * 1024 + 300, true); }, 0},
		// The card is rewriting the record and has not published yet.
		LapCase {"LengthChanged", [](RxRecords &, uint8_t *h) { reinterpret_cast<pkt_header *>(h)->buf_total_len = 1600; }, 0},
		// A frame's bytes read as a header (the slave's position fell
		// inside a frame).
		LapCase {"FrameLongerThanItsRecord", [](RxRecords &, uint8_t *h) { reinterpret_cast<pkt_header *>(h)->data_len = 1798; }, 0},
		LapCase {"NoFrame", [](RxRecords &, uint8_t *h) { reinterpret_cast<pkt_header *>(h)->data_len = VR_PKT_HEADER_LEN; }, 0},
		LapCase {"NoSuchPort", [](RxRecords &, uint8_t *h) { reinterpret_cast<pkt_header *>(h)->port_no = 0x42; }, 0},
		// The card's counters were cleared: nothing can be judged.
		LapCase {"CountCleared", [](RxRecords &r, uint8_t *) { r.publish(); r.card_records(0); }, 0}),
	[](const ::testing::TestParamInfo<LapCase> &i) { return i.param.name; });

// A slave that sleeps while the card goes round: at its next exchange the
// bytes at its read position may be a newer record, or lie inside one, and
// nothing it reads from there on can be trusted until it starts again at
// the card.  The slave (stride 1: every call exchanges) has had the first
// of two 1024-byte records, or both; then the card writes the case's
// number of 1024-byte records (whole laps leave a newer, well-formed record
// exactly where the slave stands).
struct SleepCase {
	friend void PrintTo(const SleepCase &c, std::ostream *os) { *os << c.name; }
	const char *name;
	bool caught_up;  // the slave had both records
	int written;     // records the card writes while it sleeps
	int intact;
};

class SleepingSlave : public RxRingTest, public ::testing::WithParamInterface<SleepCase> {};

TEST_P(SleepingSlave, IsTrustedOnlyIfTheCardCannotHaveLappedIt)
{
	const SleepCase &c = GetParam();
	RxRecords r(card, rx_card, kSid, kBuf);
	r.publish();
	const int slot = attach();
	ASSERT_EQ(slot, 0);
	rx_config_app_prior(app(slot), 1);
	rx_config_app_stride(app(slot), 1);
	rx_config_app_valid_buf_size(app(slot), 1);
	rx_stream *rx = dh.rx[kSid];
	r.put(1024, 1);
	const uint32_t second = r.put(1024, 2);
	r.publish();
	ASSERT_NE(rx_get_pkt(rx, slot), nullptr);
	if (c.caught_up) {
		ASSERT_NE(rx_get_pkt(rx, slot), nullptr);
	}
	const uint32_t at = c.caught_up ? r.position() : second;
	write_records(r, c.written, true);
	void *p = rx_get_pkt(rx, slot);
	ASSERT_EQ(p, app(slot)->pkt_buf + at);
	EXPECT_EQ(rx_pkt_intact(rx, p, slot), c.intact);
	if (c.intact == 0 && c.caught_up) {
		// Out of step it stays so at the next exchange, whatever the
		// card does meanwhile.
		p = rx_get_pkt(rx, slot);
		ASSERT_EQ(p, app(slot)->pkt_buf + at + 1024);
		EXPECT_EQ(rx_pkt_intact(rx, p, slot), 0);
	}

	// Starting again at the card, the slave is in step again, and has
	// counted as dropped every record of the card's it was not handed
	// intact: of the 2 + written, it had 1 (or 2), and the one it was
	// handed last if that was intact.
	EXPECT_EQ(rx_resync(rx, slot), 1);
	const __u64 dropped = static_cast<__u64>(1 + c.written - (c.caught_up ? 1 : 0) - c.intact);
	EXPECT_EQ(app(slot)->drop_pkts, dropped);
	const uint32_t next = r.put(1024, 9);
	r.publish();
	p = rx_get_pkt(rx, slot);
	ASSERT_EQ(p, app(slot)->pkt_buf + next);
	EXPECT_EQ(rx_pkt_intact(rx, p, slot), 1);
	EXPECT_EQ(rx_resync(rx, slot), 1);
	EXPECT_EQ(app(slot)->drop_pkts, dropped);
}

INSTANTIATE_TEST_SUITE_P(Cases, SleepingSlave,
			 ::testing::Values(SleepCase {"CaughtUpCardWroteLittle", true, 100, 1},
					   SleepCase {"CaughtUpLappedOntoTheSameBoundary", true, 1024 + 5, 0},
					   SleepCase {"CaughtUpLappedManyTimes", true, 3 * 1024 + 7, 0},
					   SleepCase {"BehindCardWroteLittle", false, 100, 1},
					   SleepCase {"BehindCardCameRoundToIt", false, 1024, 0}),
			 [](const ::testing::TestParamInfo<SleepCase> &i) { return i.param.name; });

// A reader the card lapped so that its position falls inside a frame
// reads a length no record has: it skips to the card's position.  The
// privileged reader counts the skipped bytes' estimate (one record per
// KiB); a slave, whose laps are expected, counts the records it skipped,
// from the card's count.  It had the 1024-byte record at 0; then 1170
// records of 900 bytes go round the ring, and the one at 900 holds its
// position (1024).
struct InsideFrameCase {
	friend void PrintTo(const InsideFrameCase &c, std::ostream *os) { *os << c.name; }
	const char *name;
	int prior;
	__u64 dropped;
};

class LappedInsideAFrame : public RxRingTest, public ::testing::WithParamInterface<InsideFrameCase> {};

TEST_P(LappedInsideAFrame, CountsWhatItSkipped)
{
	RxRecords r(card, rx_card, kSid, kBuf);
	r.publish();
	const int slot = attach();
	ASSERT_EQ(slot, 0);
	rx_config_app_prior(app(slot), GetParam().prior);
	rx_stream *rx = dh.rx[kSid];
	r.put(1024, 1);
	r.publish();
	ASSERT_NE(rx_get_pkt(rx, slot), nullptr);
	for (int i = 0; i < 1170; i++)
		r.put(900, 0x40);
	r.publish();
	EXPECT_EQ(rx_get_pkt(rx, slot), nullptr);
	const __u64 pending = r.position() - 1024;
	EXPECT_EQ(app(slot)->drop_bytes, pending);
	EXPECT_EQ(app(slot)->drop_pkts, GetParam().dropped == 0 ? pending >> 10 : GetParam().dropped);
	EXPECT_EQ(app(slot)->read_ptr, static_cast<int>(r.position()));
}

INSTANTIATE_TEST_SUITE_P(Readers, LappedInsideAFrame,
			 ::testing::Values(InsideFrameCase {"Privileged", 0, 0}, InsideFrameCase {"Slave", 1, 1170}),
			 [](const ::testing::TestParamInfo<InsideFrameCase> &i) { return i.param.name; });

// Starting again: everything pending is skipped and counted as dropped,
// with the record found not intact (once, however often it is asked
// about); the next record is the card's next one, and it is judged from
// there.
TEST_F(RxRingTest, ASlaveStartsAgainWhereTheCardIs)
{
	RxRecords r(card, rx_card, kSid, kBuf);
	r.publish();
	const int slot = attach();
	rx_stream *rx = dh.rx[kSid];
	r.put(1024, 1);
	r.publish();
	void *p = rx_get_pkt(rx, slot);
	ASSERT_NE(p, nullptr);
	write_records(r, 2000, true);  // lapped
	EXPECT_EQ(rx_pkt_intact(rx, p, slot), 0);
	EXPECT_EQ(rx_pkt_intact(rx, p, slot), 0);

	const rx_app_entry before = *app(slot);
	EXPECT_EQ(rx_resync(rx, slot), 1);
	EXPECT_EQ(app(slot)->read_ptr, static_cast<int>(r.position()));
	EXPECT_EQ(app(slot)->write_ptr, static_cast<int>(r.position()));
	EXPECT_EQ(app(slot)->rx_pkts, before.rx_pkts);
	EXPECT_EQ(app(slot)->drop_pkts, 2001u);
	EXPECT_EQ(rx_get_pkt(rx, slot), nullptr);
	const uint32_t next = r.put(1024, 9);
	r.publish();
	p = rx_get_pkt(rx, slot);
	ASSERT_EQ(p, app(slot)->pkt_buf + next);
	EXPECT_EQ(rx_pkt_intact(rx, p, slot), 1);

	// Neither call works on a free slot or without a stream.
	EXPECT_EQ(rx_pkt_intact(nullptr, p, slot), -1);
	EXPECT_EQ(rx_pkt_intact(rx, nullptr, slot), -1);
	EXPECT_EQ(rx_pkt_intact(rx, p, 3), -1);
	EXPECT_EQ(rx_resync(nullptr, slot), -1);
	EXPECT_EQ(rx_resync(rx, 3), -1);
}

TEST_F(RxRingTest, OneNullAfterAnExchangeBelowTheThreshold)
{
	const int slot = attach();
	rx_config_app_valid_buf_size(app(slot), 1000);
	RxRecords r(card, rx_card, kSid, kBuf);
	for (int i = 0; i < 5; i++)
		r.put(100);
	r.publish();
	rx_stream *rx = dh.rx[kSid];
	EXPECT_EQ(rx_get_pkt(rx, slot), nullptr);  // 500 pending < 1000
	for (int i = 0; i < 5; i++)
		EXPECT_NE(rx_get_pkt(rx, slot), nullptr) << i;  // the window already learnt
	EXPECT_EQ(rx_get_pkt(rx, slot), nullptr);
}

TEST_F(RxRingTest, PositionsAreExchangedOncePerStride)
{
	const int slot = attach();
	rx_config_app_stride(app(slot), 300);
	RxRecords r(card, rx_card, kSid, kBuf);
	for (int i = 0; i < 8; i++)
		r.put(100);
	r.publish();
	rx_stream *rx = dh.rx[kSid];
	ASSERT_NE(rx_get_pkt(rx, slot), nullptr);  // exchange: read register = 0
	EXPECT_EQ(read_reg(slot), 0u);
	ASSERT_NE(rx_get_pkt(rx, slot), nullptr);
	ASSERT_NE(rx_get_pkt(rx, slot), nullptr);
	EXPECT_EQ(read_reg(slot), 0u);  // 300 consumed, not yet exchanged
	ASSERT_NE(rx_get_pkt(rx, slot), nullptr);  // exchanges first
	EXPECT_EQ(read_reg(slot), 300u);
	EXPECT_EQ(app(slot)->processed_size, 100);
}

TEST_F(RxRingTest, DetachFreesTheSlotOrJustUnmaps)
{
	ASSERT_EQ(rx_attach_stream(&dh, kSid), 0);
	rx_card->app_entries[1].pid = 99999;
	EXPECT_EQ(rx_detach_stream(&dh, kSid), 1);
	EXPECT_EQ(dh.rx[kSid], nullptr);
	EXPECT_EQ(read_reg(0), VR_RX_SLOT_UNUSED);
	EXPECT_EQ(rx_card->app_entries[0].pid, 0);
	EXPECT_EQ(rx_card->app_entries[0].pkt_buf, nullptr);
	EXPECT_EQ(rx_card->app_entries[1].pid, 99999);

	// Mapped, but holding no slot.
	card.set_reg32(VR_REG_RX_READ_PTR(kSid, 1), 1234);
	dh.rx[kSid] = static_cast<rx_stream *>(rx_map_mem(dh.dev_name, kSid));
	ASSERT_NE(dh.rx[kSid], nullptr);
	EXPECT_EQ(rx_detach_stream(&dh, kSid), 1);
	EXPECT_EQ(dh.rx[kSid], nullptr);
	EXPECT_EQ(rx_card->app_entries[1].pid, 99999);
	EXPECT_EQ(read_reg(1), 1234u);
}

TEST_F(RxRingTest, SettersCheckTheirPointers)
{
	std::string out = capture_stdout([] {
		EXPECT_EQ(rx_config_app_prior(nullptr, 1), -1);
		EXPECT_EQ(rx_config_app_stride(nullptr, 1), -1);
		EXPECT_EQ(rx_config_app_valid_buf_size(nullptr, 1), -1);
		EXPECT_EQ(rx_config_app_safe_cpu_usage(nullptr, 1), -1);
		EXPECT_EQ(rx_config_privapp_stat(nullptr, 1), -1);
	});
	EXPECT_EQ(out,
		  "### Error: NULL app pointer! ###\n### Error: NULL app pointer! ###\n"
		  "### Error: NULL app pointer! ###\n### Error: NULL app pointer! ###\n"
		  "### Error: config privapp state form NULL stream pointer! ###\n");
	ASSERT_EQ(rx_attach_stream(&dh, kSid), 0);
	EXPECT_EQ(rx_config_app_safe_cpu_usage(app(0), 80), 1);
	EXPECT_EQ(app(0)->safe_cpu_usage, 80);
	EXPECT_EQ(rx_config_privapp_readp(&dh, kSid, -1), 1);
	EXPECT_EQ(card.reg64(VR_REG_RX_PRIV_SLOT(kSid)), ~0ull);  // sign-extended
}

// The election runs on the stream's SysV semaphore, whose key is a name
// every process of the host shares: these tests run in an IPC namespace of
// their own.
class RxElection : public RxRingTest {
protected:
	static constexpr int kElSid = 61;
	static constexpr int kKey = 10000 + kElSid;  // card 0's key of the stream
	void SetUp() override
	{
		if (!vr::test::private_ipc_namespace())
			GTEST_SKIP() << "needs an IPC namespace of its own (root)";
		RxRingTest::SetUp();
		el_card = vr::test::add_rx_stream(card, kElSid, kBuf);
	}
	// The stream's semaphore: its id and value, or -1.
	static int sem_id() { return ::semget(kKey, 0, 0); }
	static int sem_value() { return ::semctl(sem_id(), 0, GETVAL); }
	int elect(int flag) { return rx_config_privapp_sgllmp(&dh, kElSid, 0, flag); }
	rx_stream *el_card = nullptr;
};

TEST_F(RxElection, AloneBecomesPrivilegedThenStops)
{
	ASSERT_EQ(rx_attach_stream(&dh, kElSid), 0);
	el_card->app_num = 1;         // the watchdog's count
	el_card->is_privapp_on = 1;   // left by a reader that died
	card.set_reg64(VR_REG_RX_PRIV_SLOT(kElSid), 3);
	const int stale = ::semget(kKey, 1, IPC_CREAT | 0644);  // left at 0 by a dead creator
	ASSERT_GE(stale, 0);
	std::string out = capture_stdout([&] { EXPECT_EQ(elect(1), 1); });
	EXPECT_EQ(out, "");
	EXPECT_EQ(el_card->is_privapp_on, 1);
	EXPECT_EQ(card.reg64(VR_REG_RX_PRIV_SLOT(kElSid)), 0u);
	EXPECT_EQ(el_card->app_entries[0].prior, 0);
	EXPECT_NE(sem_id(), stale);  // made afresh
	EXPECT_EQ(sem_value(), 1);   // released after the election

	out = capture_stdout([&] { EXPECT_EQ(elect(0), 1); });
	EXPECT_EQ(out, "");
	EXPECT_EQ(el_card->is_privapp_on, 0);
	EXPECT_EQ(card.reg64(VR_REG_RX_PRIV_SLOT(kElSid)), 0u);  // kept
	EXPECT_EQ(sem_value(), 1);
}

// A candidate that is not alone and finds no semaphore (a capture attached
// first, or the first candidates of a fresh machine) makes it, silently,
// and the election runs locked.
TEST_F(RxElection, TheFirstCandidateMakesTheLock)
{
	ASSERT_EQ(rx_attach_stream(&dh, kElSid), 0);
	el_card->app_num = 2;
	ASSERT_LT(sem_id(), 0);
	std::string out = capture_stdout([&] { EXPECT_EQ(elect(1), 1); });
	EXPECT_EQ(out, "");
	EXPECT_EQ(el_card->is_privapp_on, 1);
	EXPECT_EQ(card.reg64(VR_REG_RX_PRIV_SLOT(kElSid)), 0u);
	EXPECT_EQ(sem_value(), 1);
	out = capture_stdout([&] { EXPECT_EQ(elect(0), 1); });
	EXPECT_EQ(out, "");
	EXPECT_EQ(el_card->is_privapp_on, 0);
}

// Two candidates at once on a stream without a semaphore: one is
// privileged, the other a slave, and neither prints a semaphore error.
TEST_F(RxElection, TwoCandidatesAtOnceOneWins)
{
	el_card->app_num = 2;
	int child_slot = -1;
	std::string out = capture_stdout([&] {
		const pid_t child = ::fork();
		if (child == 0) {
			const int slot = rx_attach_stream(&dh, kElSid);
			rx_config_app_valid_buf_size(&dh.rx[kElSid]->app_entries[slot], 1);
			const int rc = rx_config_privapp_sgllmp(&dh, kElSid, slot, 1);
			std::fflush(stdout);
			::_exit(rc == 1 ? slot : 100);
		}
		// Both claim a slot before either election reads the flag.
		ASSERT_TRUE(wait_for([&] { return el_card->app_entries[0].pid == child; }));
		ASSERT_EQ(rx_attach_stream(&dh, kElSid), 1);
		EXPECT_EQ(rx_config_privapp_sgllmp(&dh, kElSid, 1, 1), 1);
		int status = 0;
		ASSERT_EQ(::waitpid(child, &status, 0), child);
		ASSERT_TRUE(WIFEXITED(status));
		child_slot = WEXITSTATUS(status);
	});
	EXPECT_EQ(child_slot, 0);
	EXPECT_EQ(out, "### WARNING: priv app is running, you only running as a slave app.\n");
	EXPECT_EQ(el_card->is_privapp_on, 1);
	const uint64_t winner = card.reg64(VR_REG_RX_PRIV_SLOT(kElSid));
	ASSERT_LT(winner, 2u);
	EXPECT_EQ(el_card->app_entries[winner].prior, 0);
	EXPECT_EQ(el_card->app_entries[1 - winner].prior, 1);
	EXPECT_EQ(sem_value(), 1);
}

TEST_F(RxElection, ASecondCandidateRunsAsASlave)
{
	ASSERT_EQ(rx_attach_stream(&dh, kElSid), 0);
	el_card->app_num = 2;
	el_card->is_privapp_on = 1;
	el_card->app_entries[3].pid = ::getppid();  // the live privileged reader
	card.set_reg64(VR_REG_RX_PRIV_SLOT(kElSid), 3);
	std::string out = capture_stdout([&] { EXPECT_EQ(elect(1), 1); });
	EXPECT_EQ(out, "### WARNING: priv app is running, you only running as a slave app.\n");
	EXPECT_EQ(el_card->app_entries[0].prior, 1);
	EXPECT_EQ(card.reg64(VR_REG_RX_PRIV_SLOT(kElSid)), 3u);
	// A slave that stops leaves the privileged flag alone.
	EXPECT_EQ(elect(0), 1);
	EXPECT_EQ(el_card->is_privapp_on, 1);
}

// A privileged flag whose owner has gone, before the watchdog has dropped
// it: the candidate takes the privilege.  The register names slot 3.
struct GoneOwner {
	friend void PrintTo(const GoneOwner &c, std::ostream *os) { *os << c.name; }
	const char *name;
	void (*owner)(rx_app_entry *slot3);
	uint64_t priv_slot;
};

class RxElectionGoneOwner : public RxElection, public ::testing::WithParamInterface<GoneOwner> {};

TEST_P(RxElectionGoneOwner, TheCandidateTakesThePrivilege)
{
	ASSERT_EQ(rx_attach_stream(&dh, kElSid), 0);
	el_card->app_num = 2;
	el_card->is_privapp_on = 1;
	GetParam().owner(&el_card->app_entries[3]);
	card.set_reg64(VR_REG_RX_PRIV_SLOT(kElSid), GetParam().priv_slot);
	std::string out = capture_stdout([&] { EXPECT_EQ(elect(1), 1); });
	EXPECT_EQ(out, "");
	EXPECT_EQ(el_card->is_privapp_on, 1);
	EXPECT_EQ(card.reg64(VR_REG_RX_PRIV_SLOT(kElSid)), 0u);
	EXPECT_EQ(el_card->app_entries[0].prior, 0);
}

pid_t exited_pid()
{
	const pid_t pid = ::fork();
	if (pid == 0)
		::_exit(0);
	int status;
	::waitpid(pid, &status, 0);
	return pid;
}

INSTANTIATE_TEST_SUITE_P(
	Cases, RxElectionGoneOwner,
	::testing::Values(GoneOwner {"SlotFree", [](rx_app_entry *) {}, 3},
			  GoneOwner {"OwnerExited", [](rx_app_entry *a) { a->pid = exited_pid(); }, 3},
			  GoneOwner {"ASlaveTookTheSlot", [](rx_app_entry *a) { a->pid = ::getppid(); a->prior = 1; }, 3},
			  GoneOwner {"TheCandidatesOwnSlot", [](rx_app_entry *) {}, 0},
			  GoneOwner {"NoSlot", [](rx_app_entry *a) { a->pid = ::getppid(); }, VR_RX_NO_PRIV_SLOT}),
	[](const ::testing::TestParamInfo<GoneOwner> &i) { return i.param.name; });

// A semaphore at the stream's key that another user made or owns is never
// used, and the candidate does not wait on it: it says which key and runs
// as a slave.  (Any local user can create a set at a known key.)
struct ForeignSem {
	friend void PrintTo(const ForeignSem &c, std::ostream *os) { *os << c.name; }
	const char *name;
	bool foreign_creator;  // made by the user (else made by root, given to the user)
	int app_num;           // 1: alone on the stream
};

class RxElectionForeignLock : public RxElection, public ::testing::WithParamInterface<ForeignSem> {};

TEST_P(RxElectionForeignLock, IsRefused)
{
	constexpr uid_t kOther = 65534;
	if (GetParam().foreign_creator) {
		const pid_t child = ::fork();
		if (child == 0)
			::_exit(::setresuid(kOther, kOther, kOther) == 0 && ::semget(kKey, 1, IPC_CREAT | 0666) >= 0 ? 0 : 1);
		int status = 0;
		::waitpid(child, &status, 0);
		ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	} else {
		const int id = ::semget(kKey, 1, IPC_CREAT | 0666);
		struct semid_ds ds {};
		ASSERT_EQ(::semctl(id, 0, IPC_STAT, &ds), 0);
		ds.sem_perm.uid = kOther;
		ASSERT_EQ(::semctl(id, 0, IPC_SET, &ds), 0);
	}
	const int planted = sem_id();
	ASSERT_GE(planted, 0);  // value 0: a P on it would wait for ever

	ASSERT_EQ(rx_attach_stream(&dh, kElSid), 0);
	el_card->app_num = GetParam().app_num;
	std::string out = capture_stdout([&] { EXPECT_EQ(elect(1), -1); });
	EXPECT_EQ(out, "### Error: semaphore key 10061 belongs to user 65534, neither root nor you: "
		       "not used (ipcrm -S 10061 removes it) ###\n");
	EXPECT_EQ(el_card->is_privapp_on, 0);
	EXPECT_EQ(el_card->app_entries[0].prior, 1);  // a slave, never privileged
	EXPECT_EQ(card.reg64(VR_REG_RX_PRIV_SLOT(kElSid)), 0u);  // untouched
	EXPECT_EQ(sem_id(), planted);
	// Stopping a slave changes nothing either.
	capture_stdout([&] { EXPECT_EQ(elect(0), 1); });
	EXPECT_EQ(el_card->is_privapp_on, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, RxElectionForeignLock,
			 ::testing::Values(ForeignSem {"MadeByAnother", true, 2}, ForeignSem {"GivenToAnother", false, 2},
					   ForeignSem {"MadeByAnotherAlone", true, 1}),
			 [](const ::testing::TestParamInfo<ForeignSem> &i) { return i.param.name; });

// A lone reader of another card's stream with the same id leaves card 0's
// semaphore alone: each card has its own keys (card 0's as they always
// were).
TEST(RxElectionKeys, ALoneReaderOfCard1LeavesCard0sLockAlone)
{
	if (!vr::test::private_ipc_namespace())
		GTEST_SKIP() << "needs an IPC namespace of its own (root)";
	FakeCard card1("tov1");
	ASSERT_TRUE(card1.ok()) << card1.error();
	rx_stream *rx1 = vr::test::add_rx_stream(card1, 5, kBuf);
	dev_handler dh1 {};
	ASSERT_EQ(device_open(const_cast<char *>("tov1"), &dh1), 1);
	const int card0 = ::semget(10005, 1, IPC_CREAT | IPC_EXCL | 0644);  // held by a tov0 reader
	ASSERT_GE(card0, 0);

	ASSERT_EQ(rx_attach_stream(&dh1, 5), 0);
	rx1->app_num = 1;
	std::string out = capture_stdout([&] { EXPECT_EQ(rx_config_privapp_sgllmp(&dh1, 5, 0, 1), 1); });
	EXPECT_EQ(out, "");
	EXPECT_EQ(rx1->is_privapp_on, 1);
	EXPECT_EQ(::semget(10005, 0, 0), card0);  // not destroyed and made again
	EXPECT_EQ(::semctl(card0, 0, GETVAL), 0);
	const int own = ::semget(10000 + 64 + 5, 0, 0);
	ASSERT_GE(own, 0);
	EXPECT_EQ(::semctl(own, 0, GETVAL), 1);
	EXPECT_EQ(rx_config_privapp_sgllmp(&dh1, 5, 0, 0), 1);
	rx_detach_stream(&dh1, 5);
	device_close(&dh1);
}

// ---- waiting for records ----------------------------------------------------

TEST_F(RxRingTest, WaitingGivesUpWhenNothingComesInTime)
{
	const int slot = attach();
	ASSERT_GE(slot, 0);
	rx_stream *rx = dh.rx[kSid];
	for (int timeout_ms : {0, 1, 30})
		EXPECT_EQ(rx_wait_pkt(rx, slot, timeout_ms), nullptr) << timeout_ms;
	// A stream pointer that is no stream: said, and nothing waited for.
	std::string out = capture_stdout([&] { EXPECT_EQ(rx_wait_pkt(nullptr, slot, -1), nullptr); });
	EXPECT_NE(out.find("### Error: get pkt from NULL"), std::string::npos) << out;
}

TEST_F(RxRingTest, AWaitingReaderGetsARecordPublishedWhileItSleeps)
{
	const int slot = attach();
	ASSERT_GE(slot, 0);
	RxRecords r(card, rx_card, kSid, kBuf);
	// The record comes once the reader has waited long enough to be in its
	// longest naps.
	std::thread card_side([&] {
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
		r.put(200, 7);
		std::atomic_thread_fence(std::memory_order_release);
		r.publish();
	});
	auto *h = static_cast<pkt_header *>(rx_wait_pkt(dh.rx[kSid], slot, 10000));
	card_side.join();
	ASSERT_NE(h, nullptr);
	EXPECT_EQ(h->buf_total_len, 200);
	EXPECT_EQ(reinterpret_cast<uint8_t *>(h)[VR_PKT_HEADER_LEN], static_cast<uint8_t>(7 + VR_PKT_HEADER_LEN));
	EXPECT_EQ(rx_wait_pkt(dh.rx[kSid], slot, 0), nullptr);
}

// A card thread writes records of many sizes as fast as the reader's
// published position lets it, in batches, now and then pausing so that
// the reader goes to sleep; the reader takes every one, in order.
TEST_F(RxRingTest, AWaitingReaderLosesNothing)
{
	const int slot = attach();
	ASSERT_GE(slot, 0);
	RxRecords r(card, rx_card, kSid, kBuf);
	constexpr int kRecords = 50000;
	std::thread card_side([&] {
		for (int i = 0; i < kRecords; i++) {
			const uint16_t total = static_cast<uint16_t>(72 + 8 * (i % 120));
			const uint32_t w = r.position();
			while (vr_ring_room(w, card.reg32(VR_REG_RX_READ_PTR(kSid, slot)), kBuf) <
			       vr_rx_record_span(w, total, kBuf))
				std::this_thread::yield();
			// The record's first frame byte carries its number.
			const uint32_t at = r.put(total);
			*r.at(at + VR_PKT_HEADER_LEN) = static_cast<uint8_t>(i);
			if (i % 32 == 31 || i == kRecords - 1) {
				std::atomic_thread_fence(std::memory_order_release);
				r.publish();
			}
			if (i % 5000 == 4999)
				std::this_thread::sleep_for(std::chrono::milliseconds(20));
		}
	});
	int got = 0;
	for (; got < kRecords; got++) {
		auto *h = static_cast<pkt_header *>(rx_wait_pkt(dh.rx[kSid], slot, 10000));
		ASSERT_NE(h, nullptr) << "record " << got;
		ASSERT_EQ(h->buf_total_len, 72 + 8 * (got % 120)) << "record " << got;
		ASSERT_EQ(reinterpret_cast<uint8_t *>(h)[VR_PKT_HEADER_LEN], static_cast<uint8_t>(got)) << "record " << got;
	}
	card_side.join();
	EXPECT_EQ(rx_wait_pkt(dh.rx[kSid], slot, 0), nullptr);
	EXPECT_EQ(app(slot)->rx_pkts, static_cast<__u64>(kRecords));
	EXPECT_EQ(app(slot)->drop_pkts, 0u);
}

// No spinning, no yielding, naps of an hour: a waiting reader of the test
// card's stream (a virtual card's window) comes back at once only because
// the publication wakes it; its 20 s timeout is the safety net should the
// wake be lost.
class RxRingLongNaps : public RxRingTest {
protected:
	static constexpr long kHourNs = 3600L * 1000000000L;
	void SetUp() override
	{
		RxRingTest::SetUp();
		saved_ = vr::rx_wait_settings();
		vr::set_rx_wait_settings({0, 0, kHourNs, kHourNs, true});
	}
	void TearDown() override
	{
		vr::set_rx_wait_settings(saved_);
		RxRingTest::TearDown();
	}
	uint32_t napping() const { return card.reg32(VR_REG_RX_NAPPING(kSid)); }

private:
	vr::RxWaitSettings saved_ {};
};

TEST_F(RxRingLongNaps, ANappingReaderIsWokenByThePublication)
{
	const int slot = attach();
	ASSERT_GE(slot, 0);
	RxRecords r(card, rx_card, kSid, kBuf);
	for (int round = 0; round < 3; round++) {
		std::atomic<pkt_header *> got {nullptr};
		std::atomic<bool> back {false};
		std::thread reader([&] {
			got = static_cast<pkt_header *>(rx_wait_pkt(dh.rx[kSid], slot, 20000));
			back = true;
		});
		// The reader has said it naps: what comes now comes during its nap.
		const bool napping_seen = wait_for([&] { return napping() == 1; });
		r.put(static_cast<uint16_t>(200 + 8 * round), static_cast<uint8_t>(round));
		std::atomic_thread_fence(std::memory_order_release);
		r.publish();
		const bool woken = wait_for([&] { return back.load(); });
		reader.join();
		ASSERT_TRUE(napping_seen) << "round " << round;
		ASSERT_TRUE(woken) << "round " << round << ": the reader slept through the publication";
		ASSERT_NE(got.load(), nullptr) << "round " << round;
		EXPECT_EQ(got.load()->buf_total_len, 200 + 8 * round);
		EXPECT_EQ(reinterpret_cast<uint8_t *>(got.load())[VR_PKT_HEADER_LEN],
			  static_cast<uint8_t>(round + VR_PKT_HEADER_LEN));
		EXPECT_EQ(napping(), 0u) << "the card clears the word it woke";
	}
	EXPECT_EQ(rx_wait_pkt(dh.rx[kSid], slot, 0), nullptr);
}

// The timeout ends a wait whose nap would last an hour, on a virtual card's
// window (the reader naps on the stream's word and leaves it set for the
// card to clear) and on a real card's (the word is never written).
struct NapWindowCase {
	const char *label;
	friend void PrintTo(const NapWindowCase &c, std::ostream *os) { *os << c.label; }
	bool virtual_window;
	uint32_t word_after;
};

class RxRingNapWindow : public RxRingLongNaps, public ::testing::WithParamInterface<NapWindowCase> {};

TEST_P(RxRingNapWindow, TheTimeoutEndsTheWait)
{
	const NapWindowCase &c = GetParam();
	const int slot = attach();
	ASSERT_GE(slot, 0);
	if (!c.virtual_window)
		vr::platform::forget_window(dh.hw_vaddr);
	for (int timeout_ms : {1, 30})
		EXPECT_EQ(rx_wait_pkt(dh.rx[kSid], slot, timeout_ms), nullptr) << timeout_ms;
	EXPECT_EQ(napping(), c.word_after);
	// A record published now is found by the next wait on either card.
	RxRecords r(card, rx_card, kSid, kBuf);
	r.put(96, 3);
	std::atomic_thread_fence(std::memory_order_release);
	r.publish();
	auto *h = static_cast<pkt_header *>(rx_wait_pkt(dh.rx[kSid], slot, 30));
	ASSERT_NE(h, nullptr);
	EXPECT_EQ(h->buf_total_len, 96);
	if (!c.virtual_window)
		vr::platform::note_virtual_window(dh.hw_vaddr);
}

INSTANTIATE_TEST_SUITE_P(Windows, RxRingNapWindow,
			 ::testing::Values(NapWindowCase {"virtual_card", true, 1}, NapWindowCase {"real_card", false, 0}),
			 [](const auto &info) { return std::string(info.param.label); });

}  // namespace
