// vr_tx against the test double of a card: the report, the loop that
// Ctrl-C ends, and every refusal.
#include <gtest/gtest.h>

#include "fake_card.h"
#include "ring_card.h"
#include "tool_test.h"

namespace {

using namespace vr::test;

// Runs the tool's stat command against a fake card carrying three transmit streams and compares
// its output with text the fixture builds itself. One table of senders feeds both sides:
// set_up_streams writes it into the streams' application entries, and expected_report formats the
// same rows. Hardware positions come from two small formulas shared in the same way. The report
// tests must call set_up_streams before running the tool, while the refusal tests use the card as
// SetUp leaves it.
constexpr uint32_t kBuf = 256u << 10;
constexpr int kStreams = 3;

// A sender slot as vr_tx shows it.
struct Sender {
	int sid, slot;
	unsigned long long pkts, bytes;
	uint32_t read, write, buf_size;
};

class VrTxTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		// A fatal failure here makes gtest skip the test body, so no test runs on a card that did
		// not come up.
		ASSERT_TRUE(card.ok()) << card.error();
		for (int sid = 0; sid < kStreams; sid++)
			tx[sid] = add_tx_stream(card, sid, kBuf);
		card.set_reg32(VR_REG_TX_STREAM_NUM, kStreams);
	}

	// Stream 0: slot 0 free, slot 1 owned (its positions wrapped).  Stream
	// 1: no owners.  Stream 2: both owned; the last one keeps a smaller
	// buffer size, which the hardware section then uses.
	void set_up_streams()
	{
		for (const Sender &s : senders) {
			tx_app_entry &a = tx[s.sid]->app_entries[s.slot];
			a.pid = 5000 + s.slot;
			a.tx_pkts = s.pkts;
			a.tx_bytes = s.bytes;
			a.read_ptr = static_cast<int>(s.read);
			a.write_ptr = static_cast<int>(s.write);
			a.tx_buf_size = s.buf_size;
		}
		// Free slots get positions too, because the hardware section prints both slots of each
		// stream whether owned or not.
		for (int sid = 0; sid < kStreams; sid++) {
			for (int slot = 0; slot < 2; slot++) {
				card.set_reg32(VR_REG_TX_READ_PTR(sid, slot), hw_read(sid, slot));
				card.set_reg32(VR_REG_TX_WRITE_PTR(sid, slot), hw_write(sid, slot));
			}
		}
	}
	static uint32_t hw_read(int sid, int slot) { return 0x1000u * (2 * sid + slot + 1); }
	// Falls as hw_read rises, so the pairs cover a write position ahead of the read (stream 0 slot
	// 0: 0x2800 and 0x1000), equal to it (slot 1: both 0x2000) and behind it (the rest).
	static uint32_t hw_write(int sid, int slot) { return 0x800u * (5 - 2 * sid - slot); }

	std::string expected_report() const
	{
		std::string s = "\n--tx stream status--\n"
				"[application]---tx pkts-----tx bytes-----sw_r_ptr---sw_w_ptr---filled_data_buff"
				"---sw_buf_size\n";
		unsigned long long pkts = 0, bytes = 0;
		for (int sid = 0; sid < kStreams; sid++) {
			s += strf("Stream[%d]---\n", sid);
			for (const Sender &a : senders) {
				if (a.sid != sid)
					continue;
				// Adding the size before the modulo handles a wrapped writer: read 0x3000, write
				// 0x80 and size 0x40000 give 0x3d080. Both positions must lie below the size.
				const uint32_t filled = (a.write - a.read + a.buf_size) % a.buf_size;
				s += strf("[%d]: %16llu %16llu %8x %8x %8x %8x\n", a.slot, a.pkts, a.bytes, a.read,
					  a.write, filled, a.buf_size);
				pkts += a.pkts;
				bytes += a.bytes;
			}
		}
		s += "[sum_tx_status]:-----tx_pkts----------tx_bytes\n";
		s += strf("\t\t\t%-16llu %-16llu \n", pkts, bytes);
		s += "[hardware]---------read-----------write-----filled_data_buff-----buf_size\n";
		const uint32_t size = kLastSize;
		for (int sid = 0; sid < kStreams; sid++) {
			s += strf("[s%2d]--\n", sid);
			for (int slot = 0; slot < 2; slot++) {
				const uint32_t r = hw_read(sid, slot), w = hw_write(sid, slot);
				s += strf("app[%d]: %15x %15x %15x %15x\n", slot, r, w, (w - r + size) % size, size);
			}
			s += "\n";
		}
		return s;
	}

	FakeCard card;
	tx_stream *tx[kStreams] = {};
	static constexpr uint32_t kLastSize = 128u << 10;
	// Rows stay in stream and slot order because the report prints them as they come, and the last
	// must carry kLastSize.
	const Sender senders[3] = {
		{0, 1, 10, 15140, 0x3000, 0x80, kBuf},
		{2, 0, 2000, 120000, 0x100, 0x900, kBuf},
		{2, 1, 30000, 45000000, 0x200, 0x10200, kLastSize},
	};
};

TEST_F(VrTxTest, OneReportShowsSendersAndTheCardsPositions)
{
	set_up_streams();
	ProgramResult r = run_tool({"stat", kDev});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "-------------tx stream_num = 3\n" + expected_report());
	EXPECT_EQ(r.err, "");
	// Slot 1 shows while slot 0 is free; a stream without owners has its
	// title only in the application section, both lines in the hardware one.
	EXPECT_NE(r.out.find("Stream[0]---\n[1]: "), std::string::npos);
	EXPECT_NE(r.out.find("Stream[1]---\nStream[2]---\n"), std::string::npos);
	EXPECT_NE(r.out.find("[s 1]--\napp[0]: "), std::string::npos);
}

TEST_F(VrTxTest, ReportsEveryIntervalUntilCtrlC)
{
	set_up_streams();
	expect_whole_reports(ctrl_c_while_waiting({"stat", kDev, "2"}), "-------------tx stream_num = 3\n",
			     expected_report());
}

TEST_F(VrTxTest, BadCommandLinesGiveTheUsage)
{
	const std::vector<std::vector<std::string>> cases = {
		{}, {"stat"}, {"show", kDev}, {"stat", kDev, "1", "2"},
	};
	expect_refusals(cases, stat_command_usage(), {"stat", kLongName}, false);
}

TEST_F(VrTxTest, ACardThatCannotBeOpenedOrMappedEndsTheRun)
{
	expect_open_failure(card, {"stat", kDev, "1"}, "\nError: can not open device tovfake0\n", 0);

	// The register now claims four streams but only 0 to 2 were added, so attaching fails at index
	// 3. The exit status is still 0.
	card.set_reg32(VR_REG_TX_STREAM_NUM, kStreams + 1);
	ProgramResult r = run_tool({"stat", kDev});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "-------------tx stream_num = 4\n"
			 "Error: tx_map_mem(), ioctl return physical addr NULL\n"
			 "\nError: can not attach stream[[3]!\n");
}

}  // namespace
