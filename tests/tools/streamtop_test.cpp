// streamtop against the test double of a card: free-buffer ratios, totals
// and rates from two samples (the counters move while it waits), the drop
// source by role, one stream with -s, the loop, and the refusals.
#include <gtest/gtest.h>

#include <cctype>

#include "fake_card.h"
#include "ring_card.h"
#include "tool_test.h"

namespace {

using namespace vr::test;

using ul = unsigned long;

constexpr uint32_t kRxBuf = 4u << 20;
constexpr uint32_t kTxBuf = 1u << 20;
constexpr ul kMbit = 1ul << 17;  // streamtop's megabit: bytes >> 17

std::string usage()
{
	return "Usage :\n    " + kTool + " -i <dev_name> [-t time_of_refresh_interal] [-s stream_id]\n\n"
	       "    -- used to get rx stream, tx stream and applications status\n\n";
}

const std::string kRxTitle =
	"SId AppId FreeBuf(Rx)Ratio\t TotalRx  \t\tTotalDrop   Rx(pps)\t Rx(Mbps) Drop(pps) Drop(Mbps)\n";
const std::string kTxTitle = "\tSId AppId FreeBuf(Tx)Ratio\t TotalTx\t\t Tx(pps)    Tx(Mbps)\n";

std::string rx_row(int sid, int app_id, double ratio, ul total, ul drop, ul pps, ul mbps, ul drop_pps,
		   ul drop_mbps)
{
	return strf("%d %6d  ", sid, app_id) +
	       strf("%9.5f  %20lu  %20lu  %10lu  %9lu  %10lu  %9lu \n", ratio, total, drop, pps, mbps,
		    drop_pps, drop_mbps);
}

std::string tx_row(int sid, int slot, double ratio, ul total, ul pps, ul mbps)
{
	return strf("%d %6d  ", sid, slot) + strf("%9.5f  %20lu  %20lu  %10lu\n", ratio, total, pps, mbps);
}

// Whether text is a time in asctime's form, "Www Mmm dd hh:mm:ss yyyy".
bool asctime_form(const std::string &text)
{
	// A: capital, a: small letter, 9: digit, _: blank or digit.
	const std::string form = "Aaa Aaa _9 99:99:99 9999";
	if (text.size() != form.size())
		return false;
	for (size_t i = 0; i < form.size(); i++) {
		const unsigned char c = static_cast<unsigned char>(text[i]);
		const bool ok = form[i] == 'A'   ? std::isupper(c)
				: form[i] == 'a' ? std::islower(c)
				: form[i] == '9' ? std::isdigit(c)
				: form[i] == '_' ? (c == ' ' || std::isdigit(c))
						 : c == static_cast<unsigned char>(form[i]);
		if (!ok)
			return false;
	}
	return true;
}

// The reports of a run, each without its time line (which is checked for
// its asctime form and dropped).
std::vector<std::string> reports_of(const std::string &out)
{
	const std::string mark = "\nTime : ";
	std::vector<std::string> reports;
	for (size_t at = 0; at < out.size();) {
		const size_t eol = out.find('\n', at + mark.size());
		if (out.compare(at, mark.size(), mark) != 0 || eol == std::string::npos ||
		    !asctime_form(out.substr(at + mark.size(), eol - at - mark.size()))) {
			ADD_FAILURE() << "no time line at:\n" << out.substr(at);
			break;
		}
		size_t next = out.find(mark, eol);
		if (next == std::string::npos)
			next = out.size();
		reports.push_back(out.substr(eol + 1, next - eol - 1));
		at = next;
	}
	return reports;
}

class StreamtopTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_TRUE(card.ok()) << card.error();
		for (int sid = 0; sid < 2; sid++) {
			rx[sid] = add_rx_stream(card, sid, kRxBuf);
			tx[sid] = add_tx_stream(card, sid, kTxBuf);
		}
		card.set_reg32(VR_REG_RX_STREAM_NUM, 2);
		card.set_reg32(VR_REG_TX_STREAM_NUM, 2);

		// Stream 0: the privileged reader, 1 MiB unread in its 4 MiB.
		put(Reader {0, 0, 7, 0, 100, 5000, 3000000, 0, 0});
		card.set_reg32(VR_REG_RX_WRITE_PTR(0), 1u << 20);
		card.set_reg64(VR_REG_RX_DROP_PKTS(0), 40);
		card.set_reg64(VR_REG_RX_DROP_BYTES(0), 50000);
		// Stream 1, CPU at 80%: slaves that stand 50% (their own drops
		// count) and one that stands 90% (its own drops do not).
		card.drv_info()->cpu_usage[1][0] = 80;
		put(Reader {1, 1, 9, 1, 50, 700, 0, 0, 0});
		put(Reader {1, 2, 11, 1, 90, 10, 1000, 500, 6000});
		put(Reader {1, 3, 13, 1, 50, 0, 0, 0, 0});  // has seen nothing: 0/0

		// Senders: stream 0 slot 1 (slot 0 free), stream 1 slot 0 caught up.
		put(Sender {0, 1, 0x1000, 0x3000, 100, 0});
		put(Sender {1, 0, 0x500, 0x500, 50, 5000});
	}

	struct Reader {
		int sid, slot, app_id, prior, safe_cpu;
		ul pkts, bytes, drop_pkts, drop_bytes;
	};
	void put(const Reader &r)
	{
		rx_app_entry &a = rx[r.sid]->app_entries[r.slot];
		a.pid = 6000 + 4 * r.sid + r.slot;
		a.app_id = r.app_id;
		a.prior = r.prior;
		a.safe_cpu_usage = r.safe_cpu;
		a.pkt_buf_size = static_cast<int>(kRxBuf);
		a.rx_pkts = r.pkts;
		a.rx_bytes = r.bytes;
		a.drop_pkts = r.drop_pkts;
		a.drop_bytes = r.drop_bytes;
	}
	struct Sender {
		int sid, slot;
		uint32_t read, write_reg;
		ul pkts, bytes;
	};
	void put(const Sender &s)
	{
		tx_app_entry &a = tx[s.sid]->app_entries[s.slot];
		a.pid = 6100 + 2 * s.sid + s.slot;
		a.tx_buf_size = kTxBuf;
		a.read_ptr = static_cast<int>(s.read);
		a.tx_pkts = s.pkts;
		a.tx_bytes = s.bytes;
		card.set_reg32(VR_REG_TX_WRITE_PTR(s.sid, s.slot), s.write_reg);
	}

	FakeCard card;
	rx_stream *rx[2] = {};
	tx_stream *tx[2] = {};
};

// Without -t: one report 2 seconds after start, its rates from the counters
// at start and at the report.  The counters move once streamtop waits.
TEST_F(StreamtopTest, OneReportWithRatesFromTwoSamples)
{
	Program p(tool_argv({"-i", kDev}));
	ASSERT_TRUE(p.wait_in_syscall(SYS_ppoll));  // the first sample is taken
	put(Reader {0, 0, 7, 0, 100, 7000, 3000000 + 6 * kMbit, 0, 0});
	card.set_reg64(VR_REG_RX_DROP_PKTS(0), 440);
	card.set_reg64(VR_REG_RX_DROP_BYTES(0), 50000 + 2 * kMbit);
	put(Reader {1, 1, 9, 1, 50, 900, 4 * kMbit, 100, 100000});
	put(Reader {1, 2, 11, 1, 90, 30, 1000 + 2 * kMbit, 900, 9000});
	put(Reader {0, 3, 15, 1, 100, 400, 2 * kMbit, 3, 300});  // attached after the start
	put(Sender {0, 1, 0x1000, 0x3000, 700, 8 * kMbit});
	ProgramResult r = p.finish();

	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	const std::vector<std::string> reports = reports_of(r.out);
	ASSERT_EQ(reports.size(), 1u);
	EXPECT_EQ(reports[0], kRxTitle +
				      rx_row(0, 7, 75.0, 7000, 440, 1000, 3, 200, 1) +
				      rx_row(0, 15, 100.0, 400, 0, 200, 1, 0, 0) +  // rates against 0
				      rx_row(1, 9, 90.0, 900, 100, 100, 2, 50, 0) +
				      rx_row(1, 11, 100.0, 30, 0, 10, 1, 0, 0) +  // own drops not counted
				      rx_row(1, 13, 0.0, 0, 0, 0, 0, 0, 0) +
				      kTxTitle +
				      tx_row(0, 1, 99.21875, 700, 300, 4) +  // 8 KiB of 1 MiB in use
				      tx_row(1, 0, 0.0, 50, 0, 0));
}

// -t 1 -s 1: every second, stream 1 only, until Ctrl-C.
TEST_F(StreamtopTest, OneStreamEverySecondUntilCtrlC)
{
	ProgramResult r = ctrl_c_while_waiting({"-i", kDev, "-t", "1", "-s", "1"}, kTxTitle);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.signal, 0);
	const std::vector<std::string> reports = reports_of(r.out);
	ASSERT_GE(reports.size(), 1u);
	for (const std::string &one : reports) {
		EXPECT_EQ(one, kRxTitle +
				       rx_row(1, 9, 100.0, 700, 0, 0, 0, 0, 0) +
				       rx_row(1, 11, 100.0, 10, 0, 0, 0, 0, 0) +
				       rx_row(1, 13, 0.0, 0, 0, 0, 0, 0, 0) +
				       kTxTitle +
				       tx_row(1, 0, 0.0, 50, 0, 0));
	}
}

TEST_F(StreamtopTest, BadCommandLinesGiveTheUsage)
{
	expect_refusals({{},
			 {"-i"},
			 {"-t", "1"},
			 {"-i", kDev, "x"},
			 {"-i", kDev, "-t"},
			 {"-i", kDev, "-x", "1"},
			 {"-i", kDev, "-s", "64"},
			 {"-i", kDev, "-s", "-2"},
			 {"-i", kDev, "-t", "abc"},
			 {"-i", kDev, "-t", "1s"},
			 {"-i", kDev, "-t", "1", "-s", "1", "-t"}},
			usage(), {"-i", kLongName}, true);
}

TEST_F(StreamtopTest, ACardThatCannotBeOpenedOrMappedEndsTheRun)
{
	expect_open_failure(card, {"-i", kDev}, "\nError: can not open device tovfake0\n", 255);

	card.set_reg32(VR_REG_RX_STREAM_NUM, 3);
	ProgramResult r = run_tool({"-i", kDev});
	EXPECT_EQ(r.status, 255);
	EXPECT_EQ(r.out, "Error: rx_map_mem(), ioctl return physical addr NULL\n"
			 "\n Error: failed to map rx stream 2 in device tovfake0!\n");

	card.set_reg32(VR_REG_RX_STREAM_NUM, 2);
	r = run_tool({"-i", kDev, "-s", "5"});
	EXPECT_EQ(r.status, 255);
	EXPECT_EQ(r.out, "Error: rx_map_mem(), ioctl return physical addr NULL\n"
			 "\n Error: failed to map rx stream 5 in device tovfake0!\n");
}

}  // namespace
