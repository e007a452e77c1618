// tovstat against the test double of a card: every sum from registers that
// all hold different values (a wrong register shows), the upload-word rule,
// the IP section with its category-3 switch, the reset, the loop, and the
// refusals.
#include <gtest/gtest.h>

#include <map>

#include "fake_card.h"
#include "ring_card.h"
#include "tool_test.h"

namespace {

using namespace vr::test;

using ul = unsigned long;

constexpr int kRxStreams = 3;
constexpr int kTxStreams = 2;
constexpr uint32_t kTxBuf = 64u << 10;

std::string usage()
{
	return "Usage:\n    " + kTool + " -i <dev_name> [-c] [-t <interval>]\n\n"
	       "    -c : clear counters \n    -t : time interval to refresh statistics \n";
}

class TovstatTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_TRUE(card.ok()) << card.error();
		card.set_reg32(VR_REG_RX_STREAM_NUM, kRxStreams);
		card.set_reg32(VR_REG_TX_STREAM_NUM, kTxStreams);
		for (int sid = 0; sid < kTxStreams; sid++)
			tx[sid] = add_tx_stream(card, sid, kTxBuf);

		// Every counter tovstat may read gets a value of its own.  Stream 3
		// is past the stream count: its drops must not count.
		for (int p = 0; p < VR_PORTS; p++) {
			for (unsigned long off = 0; off < 0x40; off += 8)
				set(VR_REG_PORT_BASE(p) + off);
		}
		for (int k = 0; k < VR_IP_CATEGORIES; k++) {
			set(VR_REG_IP_V4_PKTS(k));
			set(VR_REG_IP_V6_PKTS(k));
			set(VR_REG_IP_V4_BYTES(k));
			set(VR_REG_IP_V6_BYTES(k));
		}
		for (unsigned long reg : {VR_REG_IP_UNKNOWN_PKTS, VR_REG_IP_UNKNOWN_BYTES, VR_REG_RX_ERROR_PKTS0,
					  VR_REG_RX_ERROR_PKTS1, VR_REG_RX_ERROR_BYTES})
			set(reg);
		for (int k = 0; k < VR_MATCH_COUNTERS; k++)
			set(VR_REG_MATCH_COUNTER(k));
		for (int sid = 0; sid <= kRxStreams; sid++)
			set(VR_REG_RX_DROP_PKTS(sid));

		// Senders: stream 0 slot 0 free (its counters must not count) and
		// slot 1 owned; stream 1 slot 0 owned.
		const struct {
			int sid, slot, pid;
		} slots[] = {{0, 0, 0}, {0, 1, 7001}, {1, 0, 7002}};
		for (const auto &s : slots) {
			tx_app_entry &a = tx[s.sid]->app_entries[s.slot];
			a.pid = s.pid;
			a.tx_pkts = 100 + 10 * s.sid + s.slot;
			a.tx_bytes = 90000 + 1000 * s.sid + s.slot;
		}
	}

	// A value of its own for one register, remembered for the expectations.
	void set(unsigned long reg)
	{
		const ul v = 1000003ul * (regs.size() + 1) + reg;
		card.set_reg64(reg, v);
		regs[reg] = v;
	}
	ul reg(unsigned long r) const { return regs.at(r); }
	ul ports(unsigned long reg0) const
	{
		ul sum = 0;
		for (int p = 0; p < VR_PORTS; p++)
			sum += reg(reg0 + 0x40ul * p);
		return sum;
	}

	// The report for an upload word and an IP section: -1 none, 0 IPv4, 1
	// IPv6; iplayer_low says whether the IP layer setting's low 32 bits
	// are non-zero.
	std::string expected(bool upload, int ip, bool iplayer_low) const
	{
		const ul rx_total_packets = ports(0x200) + ports(0x208) + ports(0x210);
		const ul rx_total_bytes = ports(0x220) + ports(0x228) + ports(0x230);
		const ul rx_errors = reg(0x1258) + reg(0x1260);
		ul rx_packets = rx_total_packets - ports(0x210);
		ul rx_bytes = rx_total_bytes - ports(0x230);
		if (upload) {
			rx_packets -= rx_errors;
			rx_bytes -= reg(0x1268);
		}
		ul match = 0;
		for (int k = 0; k < 16; k++)
			match += reg(0x3600 + 8ul * k);
		const ul rx_dropped = reg(0x10050) + reg(0x100D0) + reg(0x10150);

		std::string s = "\n-------------- NIC STATICS  --------------\n"
				"  rx_total_packets      rx_total_bytes       rx_packets            rx_bytes       "
				"tx_packets            tx_bytes\n";
		s += strf("  %16lu  %18lu  %15lu  %18lu  %15lu  %18lu\n", rx_total_packets, rx_total_bytes,
			  rx_packets, rx_bytes, ports(0x218), ports(0x238));
		s += "      port_dropped          rx_dropped        rx_errors       match_packets  "
		     "ring_tx_packets       ring_tx_bytes\n";
		s += strf("      %12lu     %15lu        %9lu     %15lu  %15lu  %18lu\n", ports(0x210), rx_dropped,
			  rx_errors, match, 101ul + 110ul, 90001ul + 91000ul);
		if (ip >= 0) {
			// IPv4 registers sit at +0, IPv6 at +8; category 3 takes its own
			// version's register when the switch is on, the other's when off.
			ul pkts = 0, bytes = 0;
			for (unsigned long k = 0; k < 8; k++) {
				const bool v6 = (ip == 1) != (k == 3 && !iplayer_low);
				pkts += reg(0x1000 + 0x10 * k + (v6 ? 8 : 0));
				bytes += reg(0x1100 + 0x10 * k + (v6 ? 8 : 0));
			}
			s += "          ip_packets            ip_bytes  rx_unknown_packets    rx_unknown_bytes\n";
			s += strf("%18lu  %18lu  %18lu  %18lu\n", pkts, bytes, reg(0x1080), reg(0x1180));
		}
		return s + "------------------------------------------\n";
	}

	FakeCard card;
	tx_stream *tx[kTxStreams] = {};
	std::map<unsigned long, ul> regs;
};

TEST_F(TovstatTest, OneReportAddsUpEveryCounter)
{
	struct Case {
		std::vector<std::string> args;
		uint64_t upload, iplayer;
		int ip;
		bool iplayer_low;
	};
	const Case cases[] = {
		{{"-i", kDev}, 0, 0, -1, false},
		{{"-i", kDev}, 1, 0, -1, false},               // the upload word takes the errors off
		{{"-i", kDev, "-t", "0"}, 0, 0, -1, false},    // an interval of 0 or below: once
		{{"-i", kDev, "-t", "-1"}, 0, 0, -1, false},
		{{"-i", kDev, "-4"}, 0, 0, 0, false},          // category 3 from its IPv6 registers
		{{"-i", kDev, "-4"}, 0, 5, 0, true},           // ... from its IPv4 registers
		{{"-4", "-i", kDev}, 0, 1ull << 32, 0, false}, // only the low 32 bits switch
		{{"-i", kDev, "-6"}, 2, 0, 1, false},
		{{"-i", kDev, "-6"}, 0, 7, 1, true},
		{{"-6", "-i", kDev, "-4"}, 0, 7, 0, true},     // the last of -4/-6 wins
	};
	for (const Case &c : cases) {
		card.set_reg64(VR_REG_PKT_UPLOAD, c.upload);
		card.set_reg64(VR_REG_IPLAYER, c.iplayer);
		ProgramResult r = run_tool(c.args);
		EXPECT_EQ(r.status, 0) << testing::PrintToString(c.args);
		EXPECT_EQ(r.out, expected(c.upload != 0, c.ip, c.iplayer_low)) << testing::PrintToString(c.args);
		EXPECT_EQ(r.err, "");
	}
}

TEST_F(TovstatTest, ClearResetsTheCardWithFlagTwoFirst)
{
	card.set_reg32(VR_REG_MAC_CTRL, 0x3F);
	ProgramResult r = run_tool({"-i", kDev, "-c"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, expected(false, -1, false));
	EXPECT_EQ(card.reg32(VR_REG_RESET), 2u);
	EXPECT_EQ(card.reg32(VR_REG_MAC_CTRL), 0x3Fu);  // the ports are back on
	EXPECT_EQ(card.reg64(VR_REG_TX_CTRL) & VR_TX_ON, VR_TX_ON);
}

TEST_F(TovstatTest, ReportsEveryIntervalUntilCtrlC)
{
	expect_whole_reports(ctrl_c_while_waiting({"-i", kDev, "-t", "1"}), "", expected(false, -1, false));
}

TEST_F(TovstatTest, BadCommandLinesGiveTheUsage)
{
	expect_refusals({{},
			 {"-i"},
			 {"-t", "1"},
			 {"-x", "-i", kDev},
			 {"-i", kDev, "-c", "-t", "1", "-4"},
			 {"-i", kDev, "-t"},
			 {"-i", kDev, "-t", "abc"},
			 {"-i", kDev, "-t", "1s"}},
			usage(), {"-i", kLongName}, true);
}

TEST_F(TovstatTest, ACardThatCannotBeOpenedOrMappedEndsTheRun)
{
	expect_open_failure(card, {"-i", kDev}, "\nError: can not open device tovfake0\n", 255);

	card.set_reg32(VR_REG_TX_STREAM_NUM, kTxStreams + 1);
	ProgramResult r = run_tool({"-i", kDev, "-t", "1"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, "Error: tx_map_mem(), ioctl return physical addr NULL\n"
			 "\nError: can not attach stream[[2]!\n");
}

}  // namespace
