// vr_tcp against the test double of a card: the report (applications'
// tables, the engine's status and counters), the loop that Ctrl-C ends, the
// switches with their warnings, and every refusal.
#include <gtest/gtest.h>

#include "fake_card.h"
#include "tool_test.h"

namespace {

using namespace vr::test;

// Size of one stream's TCP region, used both to make it and to announce it in tcp_mem_size.
constexpr uint32_t kRegion = VR_TCP_REGION_PAGES * 4096;

// Expected ahead of a command's own output when the control word is 0 before the command acts.
const std::string kWarn = "*****************************************\n"
			  "WARNING: tcp ressambly function disable.\n"
			  "*****************************************\n";
// Expected as the last output when the control word is 0 once the command is done. The whole word
// counts: 0x100 gives no warning although both switch bits are off.
const std::string kWarnAgain = "**********************************************\n"
			       "WARNING again: tcp ressambly function disable.\n"
			       "**********************************************\n";

std::string usage()
{
	return "Usage:\n    " + kTool +
	       " <cmd> ...\n\n    -- cmd --: \n       <stat> <device> [interval]\n"
	       "       <enable> <device> [mng|all]\n       <disable> <device> [ooo|all]\n"
	       "stat -show current device running status in optional interval\n"
	       "enable -enable tcp management or all, default:all\n"
	       "disable -disable out of order or all, default:all\n\n";
}

// Fixture with a TCP region for each of two streams and the control word left alone, which means
// the engine is off until a test sets it. The expected report is built from the same rule by which
// set_up_card() fills tables and registers.
class VrTcpTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_TRUE(card.ok()) << card.error();
		for (int sid = 0; sid < 2; sid++) {
			const uint64_t paddr = card.add_region(VR_CMD_TCP, sid, kRegion);
			// A pointer into the card's memory, through which the tests fill in the application
			// tables the tool then reads.
			th[sid] = static_cast<tcp_handler *>(card.phys(paddr));
		}
		card.drv_info()->tcp_mem_size = static_cast<int>(kRegion);
		card.set_reg32(VR_REG_RX_STREAM_NUM, 2);
	}

	// Stream 0 has applications in slots 1 and 3, stream 1 none; every
	// value differs, and the engine's registers each hold their own.
	void set_up_card()
	{
		for (int slot : {1, 3}) {
			tcp_app_entry &a = th[0]->app_entries[slot];
			// Slot 1 counts up from 100 and slot 3 from 300, so a column printed in the wrong
			// place or from the wrong slot shows at once.
			const int b = slot * 100;
			a.pid = 5000 + slot;
			// Listed in the order of the report's columns, which is what lets expected_report()
			// write them as b, b + 1 and so on. The three removal counters are unsigned and are
			// set separately below.
			int *fields[] = {&a.tcp_enable, &a.udp_enable, &a.tht_len, &a.busy_entries_count,
					 &a.max_tcp_syn_num, &a.max_tcp_data_num, &a.max_tcp_ooo_num, &a.max_udp_num,
					 &a.tcp_syn_nodes_count, &a.tcp_data_nodes_count, &a.tcp_ooo_nodes_count,
					 &a.udp_nodes_count};
			// The bound must equal the number of pointers in fields.
			for (int i = 0; i < 12; i++)
				*fields[i] = b + i;
			a.sw_syn_rm = static_cast<__u32>(b + 12);
			a.sw_data_rm = static_cast<__u32>(b + 13);
			a.hw_rm = static_cast<__u32>(b + 14);
		}
		// Non-zero, so that neither warning is mixed into the report.
		card.set_reg32(VR_REG_TCP_CTRL, 3);
		// Five status registers whose upper half is filled too, so reading or printing just 32
		// bits would be noticed.
		for (unsigned long off = 0x4100; off <= 0x4120; off += 8)
			card.set_reg64(off, 0x1111000000000000ull + off);
		// A value shorter than 64 bits, to show the padding to 16 digits.
		card.set_reg64(VR_REG_TCP_Q_DMA_STATUS, 0xABCDEF0123ull);
		// Gives each counter 1000 plus its own offset, so a printed number tells which register it
		// came from: 0x4400 holds 18408.
		for (unsigned long off = 0x4400; off <= 0x4588; off += 8)
			card.set_reg64(off, 1000 + off);
		// Closes above opens: "current" goes negative, printed signed.
		card.set_reg64(VR_REG_TCP_STREAMS_CLOSED, 0x4438 + 1000 + 5);
	}

	std::string expected_report() const
	{
		std::string s = "\n--tcp handler status--\n"
				"[application]---tcp enable---udp enable---total hash entries---busy hash entries---"
				"max tcp syn num---max tcp data num---max tcp ooo num---max udp num---"
				"tcp syn nodes---tcp data nodes---tcp ooo nodes---udp nodes\n"
				"sw syn remove---sw data remove---hw remove\n";
		s += "Stream[  0]--\n";
		// Slots 0 and 2 have no pid and get no line.
		for (int slot : {1, 3}) {
			const int b = slot * 100;
			s += strf("[%d]: %4d %4d %8d %8d %9d %9d %9d %9d %9d %9d %9d %9d %9d %9d %9d\n", slot, b, b + 1,
				  b + 2, b + 3, b + 4, b + 5, b + 6, b + 7, b + 8, b + 9, b + 10, b + 11, b + 12, b + 13,
				  b + 14);
		}
		s += "Stream[  1]--\n";
		// Repeats the fill rule of set_up_card(), so the rows below can name registers by offset.
		auto r = [](unsigned long off) { return 1000ull + off; };
		s += "\n--hw tcp status and counters--\n";
		s += "tcp  enable:3  tcp manage status:1111000000004100 1111000000004108 1111000000004110\n";
		s += "                tcp reorder status:1111000000004118 1111000000004120\n";
		s += "\n--hw tcp invalid request dma status:000000abcdef0123\n";
		s += "\n--hw TCP stream counter--\n";
		// Opened is 18464 and closed was set 5 higher, hence the -5 here.
		s += strf("[tcp]      total:%-10llu        ||   close:%-10llu      ||   current:%-10lld       || drop:%-10llu\n",
			  r(0x4438), r(0x4438) + 5, -5ll, r(0x44F8));
		s += strf("           fin close :%-10llu   ||   rst close:%-10llu\n", r(0x4548), r(0x4550));
		// Closed is the sum of two registers and current takes both away from the total: 18672 -
		// (18680 + 18792) = -18800. The unsigned subtraction wraps and the cast turns it back into
		// the negative number.
		s += strf("[data tcp] total:%-10llu        ||   close:%-10llu      ||   current:%-10lld\n", r(0x4508),
			  r(0x4510) + r(0x4580), static_cast<long long>(r(0x4508) - r(0x4510) - r(0x4580)));
		s += strf("[ooo]      total:%-10llu        ||   close:%-10llu      ||   current:%-10lld\n", r(0x4448),
			  r(0x4450), static_cast<long long>(r(0x4448) - r(0x4450)));
		s += strf("           first data OOO:%-10llu      \n", r(0x4518));
		s += strf("[rplc]     data:%-10llu         ||   empty:%-10llu\n", r(0x4460), r(0x4468));
		// Columns do not simply follow the register order: this row pairs 0x4470 with 0x44E0, and
		// other rows reach further off as well, so check each offset on its own.
		s += strf("[rbld]     data:%-10llu         ||   empty:%-10llu\n", r(0x4470), r(0x44E0));
		s += "\n--pkt counter--\n";
		s += strf("[recv]     tot:%-10llu          ||   syn:%-10llu        ||   syn ack:%-10llu\n", r(0x4400),
			  r(0x4408), r(0x4528));
		s += strf("           ack:%-10llu          ||   fin:%-10llu        ||   rst:%-10llu\n", r(0x4410),
			  r(0x4418), r(0x4420));
		s += strf("[upld]     tot:%-10llu          ||   notcp:%-10llu\n", r(0x4428), r(0x4430));
		s += strf("[ooo]      tot:%-10llu\n", r(0x4458));
		s += strf("[proc]     new:%-10llu          ||   syn:%-10llu        ||   ack:%-10llu\n", r(0x4478),
			  r(0x4480), r(0x4488));
		s += strf("           fin:%-10llu          ||   rst:%-10llu\n", r(0x4490), r(0x4498));
		s += strf("[drop]     no data:%-10llu      ||   no hit:%-10llu     ||   old:%-10llu\n", r(0x44A0),
			  r(0x44A8), r(0x44B0));
		s += strf("           no hit rst:%-10llu   ||   no hit fin:%-10llu ||   no hit ack:%-10llu\n", r(0x4530),
			  r(0x4538), r(0x4540));
		s += strf("           fin:%-10llu          ||   rst:%-10llu        ||   retrsn:%-10llu     ||   overlap:%-10llu\n",
			  r(0x44B8), r(0x4558), r(0x44C0), r(0x44C8));
		s += "\n--host process--\n";
		s += strf("[tcp]      del:%-10llu          ||   done:%-10llu       ||   fwd_del:%-10llu\n", r(0x44E8),
			  r(0x4520), r(0x4588));
		s += strf("[ooo]      free:%-10llu         ||   done:%-10llu\n", r(0x44F0), r(0x4500));
		s += "\n";
		s += strf("[other]    Updt: %-10llu        ||   Read: %-10llu\n", r(0x44D0), r(0x44D8));
		return s;
	}

	FakeCard card;
	tcp_handler *th[2] = {};
	// Printed once per run, before the first report.
	const std::string head = "---------------stream_num = 2--------\n";
};

TEST_F(VrTcpTest, OneReportShowsTheTablesAndTheEngine)
{
	set_up_card();
	// The empty string stands for leaving the interval out; it is not passed on. An interval of 0
	// must give the same single report.
	for (const char *interval : {"", "0"}) {
		std::vector<std::string> args {"stat", kDev};
		if (*interval)
			args.push_back(interval);
		ProgramResult r = run_tool(args);
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.out, head + expected_report());
		EXPECT_EQ(r.err, "");
	}
}

TEST_F(VrTcpTest, ReportsEveryIntervalUntilCtrlC)
{
	set_up_card();
	expect_whole_reports(ctrl_c_while_waiting({"stat", kDev, "1"}), head, expected_report());
}

TEST_F(VrTcpTest, StatWithTheEngineOffWarnsBeforeAndAfter)
{
	// set_up_card() is not called, so the control word is still 0 both before and after the
	// report.
	ProgramResult r = run_tool({"stat", kDev});
	EXPECT_EQ(r.status, 0);
	// Stops the test on short output; otherwise the subtraction below would wrap and substr would
	// throw.
	ASSERT_GE(r.out.size(), kWarn.size() + kWarnAgain.size());
	EXPECT_EQ(r.out.substr(0, kWarn.size() + head.size()), kWarn + head);
	EXPECT_EQ(r.out.substr(r.out.size() - kWarnAgain.size()), kWarnAgain);
}

// The switches: the control word before, the command's option -> the word
// after and what is printed around it.
struct Switch {
	// Becomes part of the test's name, so it has to be unique and made of letters, digits and
	// underscores.
	const char *name;
	uint32_t before;
	const char *cmd;
	const char *option;  // nullptr: none
	uint32_t after;
	// In printing order: the warning before, the usage text for an unknown option, the warning
	// after.
	bool warn, usage, warn_again;
};

// Adds the table of switches to the fixture above, so each row starts with a fresh card.
class VrTcpSwitch : public VrTcpTest, public ::testing::WithParamInterface<Switch> {};

TEST_P(VrTcpSwitch, SetsTheBitsAndWarnsAboutAWordOf0)
{
	const Switch &c = GetParam();
	// Bits other than 1 and 2 in this word must survive the command.
	card.set_reg32(VR_REG_TCP_CTRL, c.before);
	std::vector<std::string> args {c.cmd, kDev};
	if (c.option)
		args.push_back(c.option);
	ProgramResult r = run_tool(args);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(card.reg32(VR_REG_TCP_CTRL), c.after);
	// An unknown option does not stop the closing check, so all three texts can appear in one run.
	EXPECT_EQ(r.out, (c.warn ? kWarn : "") + (c.usage ? usage() : "") + (c.warn_again ? kWarnAgain : ""));
}

// Bit 1 goes with mng and bit 2 with ooo. Both "enable mng" and "disable ooo" end with exactly bit
// 1 set, which is why 2 becomes 1 and why disabling ooo from 0 switches bit 1 on. Options go by
// their first three letters: mngx and oooh are taken, oo is not. An unknown option leaves the word
// as it was.
INSTANTIATE_TEST_SUITE_P(
	Cases, VrTcpSwitch,
	::testing::Values(Switch {"enable", 0, "enable", nullptr, 3, true, false, false},
			  Switch {"enable_all", 0, "enable", "all", 3, true, false, false},
			  Switch {"enable_mng", 2, "enable", "mng", 1, false, false, false},
			  Switch {"enable_mngx_counts_as_mng", 0, "enable", "mngx", 1, true, false, false},
			  Switch {"enable_keeps_other_bits", 0x100, "enable", nullptr, 0x103, false, false, false},
			  Switch {"enable_foo", 0, "enable", "foo", 0, true, true, true},
			  Switch {"enable_ooo_is_not_its_word", 0, "enable", "ooo", 0, true, true, true},
			  Switch {"disable", 3, "disable", nullptr, 0, false, false, true},
			  Switch {"disable_all", 3, "disable", "all", 0, false, false, true},
			  Switch {"disable_ooo", 3, "disable", "ooo", 1, false, false, false},
			  Switch {"disable_ooo_from_0", 0, "disable", "oooh", 1, true, false, false},
			  Switch {"disable_two_letters", 3, "disable", "oo", 3, false, true, false},
			  Switch {"disable_keeps_other_bits", 0x103, "disable", "all", 0x100, false, false, false}),
	[](const ::testing::TestParamInfo<Switch> &i) { return std::string(i.param.name); });

// Command words, unlike options, must match in full: "enabled" is refused.
TEST_F(VrTcpTest, BadCommandLinesGiveTheUsage)
{
	const std::vector<std::vector<std::string>> cases = {
		{}, {"stat"}, {"show", kDev}, {"stat", kDev, "1", "2"}, {"STAT", kDev}, {"enable"}, {"enabled", kDev},
	};
	expect_refusals(cases, usage(), {"enable", kLongName}, false);
}

TEST_F(VrTcpTest, ACardThatCannotBeOpenedIsReportedByEachStep)
{
	// The output of one failed attempt to open the card: the mapping error, then the tool's own
	// message.
	const std::string open_fail = "Error: map_dev_mem(), ioctl failed! \n<Please make sure device " + kDev +
				      " is the right device>\n\nError: can not map device mem!\n"
				      "\nError: can not open device " + kDev + "\n";
	card.fail_requests(EOPNOTSUPP);
	for (const char *cmd : {"stat", "enable", "disable"}) {
		ProgramResult r = run_tool({cmd, kDev});
		EXPECT_EQ(r.status, 0) << cmd;
		// The text comes three times because the check before the command, the command itself and
		// the check after it each open the card for themselves.
		EXPECT_EQ(r.out, open_fail + open_fail + open_fail) << cmd;
	}
	card.fail_requests(0);

	// A stream without a TCP region ends the report; what was mapped is
	// given back.
	card.set_reg32(VR_REG_TCP_CTRL, 1);
	// SetUp made regions for streams 0 and 1 only, so stream 2 is the first that cannot be
	// attached.
	card.set_reg32(VR_REG_RX_STREAM_NUM, 3);
	ProgramResult r = run_tool({"stat", kDev});
	EXPECT_EQ(r.status, 0);
	// The header is already out when the mapping fails, but no table heading follows.
	EXPECT_EQ(r.out, "---------------stream_num = 3--------\n"
			 "Error: tcp_map_mem(), ioctl return physical addr NULL\n"
			 "\nError: Can not attach stream[2]!\n");
}

}  // namespace
