// vr_rx against the test double of a card: the report, the loop that
// Ctrl-C ends, and every refusal.
#include <gtest/gtest.h>

#include "fake_card.h"
#include "ring_card.h"
#include "tool_test.h"

namespace {

using namespace vr::test;

// Buffer size of a stream, 0x100000 bytes. Read and write positions are offsets below it and wrap
// there.
constexpr uint32_t kBuf = 1u << 20;
// What a card read-position register holds when its slot has no reader.
constexpr uint32_t kFree = VR_RX_SLOT_UNUSED;

// A reader as vr_rx shows it.
struct Reader {
	int sid, slot;
	unsigned long long pkts, bytes, drop_pkts, drop_bytes;
	uint32_t read, write;
};

// Fixture with two streams. The constant tables at its end are the single source of values:
// set_up_streams() writes them to the card and expected_report() works the text out from them, so
// a changed value needs no second edit, apart from the counter sums written out as numbers.
class VrRxTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_TRUE(card.ok()) << card.error();
		for (int sid = 0; sid < 2; sid++)
			rx[sid] = add_rx_stream(card, sid, kBuf);
		// Must match the number of regions made above; the last test raises it to 3 to provoke a
		// failure.
		card.set_reg32(VR_REG_RX_STREAM_NUM, 2);
	}

	// Stream 0 has readers in slots 0 and 2 (one of them wrapped round the
	// end of the buffer); stream 1 has none.  Every value is distinct.
	void set_up_streams()
	{
		for (const Reader &r : readers) {
			rx_app_entry &a = rx[r.sid]->app_entries[r.slot];
			// The non-zero pid marks the slot as used. Slots left at 0 do not appear in the
			// report.
			a.pid = 4000 + r.slot;
			a.rx_pkts = r.pkts;
			a.rx_bytes = r.bytes;
			a.drop_pkts = r.drop_pkts;
			a.drop_bytes = r.drop_bytes;
			a.read_ptr = static_cast<int>(r.read);
			a.write_ptr = static_cast<int>(r.write);
		}
		for (int sid = 0; sid < 2; sid++) {
			// The card's positions live in registers, apart from the applications' table, and are
			// set for free slots too.
			for (int slot = 0; slot < 4; slot++)
				card.set_reg32(VR_REG_RX_READ_PTR(sid, slot), hw_read[sid][slot]);
			card.set_reg32(VR_REG_RX_WRITE_PTR(sid), hw_write[sid]);
			// Adding the stream number keeps the two streams' counters apart and gives the sums
			// 2001, 400001, 61 and 8001.
			card.set_reg64(VR_REG_RX_PKTS(sid), 1000 + sid);
			card.set_reg64(VR_REG_RX_BYTES(sid), 200000 + sid);
			card.set_reg64(VR_REG_RX_DROP_PKTS(sid), 30 + sid);
			card.set_reg64(VR_REG_RX_DROP_BYTES(sid), 4000 + sid);
		}
	}

	// One report, worked out from the values set above.
	std::string expected_report() const
	{
		std::string s = "\n--rx stream status--\n"
				"[application]---rx pkts-----rx bytes-------drop pkts------drop bytes-----"
				"sw read ptr----sw write ptr---filled_data_buff\n";
		unsigned long long sum[4] = {};
		for (int sid = 0; sid < 2; sid++) {
			// The title is printed for a stream without readers too.
			s += strf("Stream[%d]--\n", sid);
			for (const Reader &r : readers) {
				if (r.sid != sid)
					continue;
				// The buffer size is added first so the unsigned difference cannot drop below
				// zero. The wrapped reader gives 0x10 + 0x100000 - 0xF0000 = 0x10010; the other
				// gives 0x100300, which the modulo brings back to 0x300.
				const uint32_t filled = (r.write + kBuf - r.read) % kBuf;
				s += strf("[%d]: %15llu %15llu %15llu %15llu %15x %15x %15x \n", r.slot, r.pkts,
					  r.bytes, r.drop_pkts, r.drop_bytes, r.read, r.write, filled);
				sum[0] += r.pkts;
				sum[1] += r.bytes;
				sum[2] += r.drop_pkts;
				sum[3] += r.drop_bytes;
			}
		}
		s += "[app_statics]:-------sum_rx pkts-----sum_rx bytes----sum_drop pkts---sum_drop bytes\n";
		// These sums run over the readers of both streams: 111 + 5555 = 5666 packets, for example.
		s += strf("\t\t%16llu %16llu %16llu %16llu\n", sum[0], sum[1], sum[2], sum[3]);
		s += "\n--hw read/write pointers status--\n"
		     "[stream]---read0------read1------read2------read3------write----filled_data_buff\n";
		for (int sid = 0; sid < 2; sid++) {
			const uint32_t *rd = hw_read[sid];
			s += strf("[%2d]: %10x %10x %10x %10x %10x %10x\n", sid, rd[0], rd[1], rd[2], rd[3],
				  hw_write[sid], hw_filled[sid]);
		}
		s += "[pcie_statics]:------rx pkts-_-------rx bytes--------drop pkts-------drop bytes\n";
		for (int sid = 0; sid < 2; sid++)
			s += strf("\t\t%12d %16d %16d %16d\n", 1000 + sid, 200000 + sid, 30 + sid, 4000 + sid);
		s += "[pcie_statics_sum]:-----sum_rx pkts-----sum_rx bytes----sum_drop pkts---sum_drop bytes\n";
		s += strf("\t\t%19d %16d %16d %16d\n", 2001, 400001, 61, 8001);
		return s;
	}

	std::string expected_header() const
	{
		// Kept apart from the report because it is printed once per run, however many reports
		// follow.
		return strf("---------------stream_num = 2,stream_buf_size = 0x%x--------\n", kBuf);
	}

	FakeCard card;
	rx_stream *rx[2] = {};
	const Reader readers[2] = {
		{0, 0, 111, 22222, 3, 444, 0x100, 0x400},
		{0, 2, 5555, 666666, 77, 8888, 0xF0000, 0x10},  // wrapped
	};
	// Slots 0 and 2 of stream 0 repeat the read positions of the two readers above.
	const uint32_t hw_read[2][4] = {{0x100, kFree, 0xF0000, kFree}, {kFree, kFree, kFree, kFree}};
	const uint32_t hw_write[2] = {0x400, 0x20};
	// Stream 0: behind the privileged reader (slot 0, the register's
	// power-on value); stream 1 has no reader.
	const uint32_t hw_filled[2] = {0x300, 0};
};

TEST_F(VrRxTest, OneReportShowsReadersCardPositionsAndCounters)
{
	set_up_streams();
	ProgramResult r = run_tool({"stat", kDev});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, expected_header() + expected_report());
	EXPECT_EQ(r.err, "");
	// The free slots show as ffffffff and the stream without readers shows
	// only its title line.
	EXPECT_NE(r.out.find("[ 1]:   ffffffff   ffffffff   ffffffff   ffffffff         20          0\n"),
		  std::string::npos);
	// The sums follow the title directly, with no reader line between.
	EXPECT_NE(r.out.find("Stream[1]--\n[app_statics]"), std::string::npos);
}

// The card-position section's filled amount follows the reader the card
// protects, whichever slot it holds, not slot 0.
TEST_F(VrRxTest, TheCardsFilledAmountIsThePrivilegedReadersOrTheFurthestBehind)
{
	struct Case {
		const char *label;
		uint64_t priv_slot;
		uint32_t read[4];
		uint32_t write, filled;
	};
	// Row 1 gives 0x400 - 0x200 although slot 2 lags more; row 2 gives 0x10010 across the wrap.
	// Rows 3 and 4 name a free slot and a slot beyond 3, so the largest lag counts: 0x400 - 0x100
	// = 0x300 and 0x400 - 0x3F0 = 0x10. Without readers the amount is 0.
	const Case cases[] = {
		{"privileged reader in slot 1", 1, {kFree, 0x200, 0x100, kFree}, 0x400, 0x200},
		{"privileged reader wrapped, in slot 3", 3, {0x380, kFree, kFree, 0xF0000}, 0x10, kBuf - 0xF0000 + 0x10},
		{"privileged slot free: the reader furthest behind", 0, {kFree, 0x300, 0x100, kFree}, 0x400, 0x300},
		{"privileged slot out of range", 7, {0x3F0, kFree, kFree, kFree}, 0x400, 0x10},
		{"no reader", 2, {kFree, kFree, kFree, kFree}, 0x400, 0},
	};
	// Each case rewrites the privileged slot, the four read positions and the write position of
	// stream 1, so nothing carries over from the case before.
	for (const Case &c : cases) {
		SCOPED_TRACE(c.label);
		card.set_reg64(VR_REG_RX_PRIV_SLOT(1), c.priv_slot);
		for (int slot = 0; slot < 4; slot++)
			card.set_reg32(VR_REG_RX_READ_PTR(1, slot), c.read[slot]);
		card.set_reg32(VR_REG_RX_WRITE_PTR(1), c.write);
		ProgramResult r = run_tool({"stat", kDev});
		EXPECT_EQ(r.status, 0);
		const std::string row = strf("[ 1]: %10x %10x %10x %10x %10x %10x\n", c.read[0], c.read[1], c.read[2],
					     c.read[3], c.write, c.filled);
		// Only this row is searched for, since the rest of the report does not depend on the case.
		EXPECT_NE(r.out.find(row), std::string::npos) << row << r.out;
	}
}

TEST_F(VrRxTest, ReportsEveryIntervalUntilCtrlC)
{
	set_up_streams();
	expect_whole_reports(ctrl_c_while_waiting({"stat", kDev, "1"}), expected_header(),
			     expected_report());
}

TEST_F(VrRxTest, BadCommandLinesGiveTheUsage)
{
	const std::vector<std::vector<std::string>> cases = {
		{}, {"stat"}, {"show", kDev}, {"stat", kDev, "1", "2"}, {"STAT", kDev},
	};
	expect_refusals(cases, stat_command_usage(), {"stat", kLongName}, false);
}

TEST_F(VrRxTest, ACardThatCannotBeOpenedOrMappedEndsTheRun)
{
	expect_open_failure(card, {"stat", kDev}, "\nError: can not open device tovfake0\n", 0);

	// Stream 2 has no region: the card answers address 0.
	card.set_reg32(VR_REG_RX_STREAM_NUM, 3);
	ProgramResult r = run_tool({"stat", kDev});
	EXPECT_EQ(r.status, 0);
	// The header is out before the streams are mapped. Streams 0 and 1 have regions, so the first
	// complaint is about stream 2, and no report follows.
	EXPECT_EQ(r.out, strf("---------------stream_num = 3,stream_buf_size = 0x%x--------\n", kBuf) +
				 "Error: rx_map_mem(), ioctl return physical addr NULL\n"
				 "\nError: can not attach stream[[2]!\n");
}

}  // namespace
