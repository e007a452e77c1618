// The control request and the interface operations.
#include <gtest/gtest.h>

#include "module_helpers.h"

namespace vr::test {
namespace {

// Loads the module with small buffers for each test. The adapter pointer is valid only while the
// module stays loaded.
class ControlRequest : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_EQ(m.load(kSmall), 0);
		a = m.adapter();
	}

	KMachine m;
	vr_adapter *a = nullptr;
};

// One of the two member pointers is set and the other is null: single for a region the adapter has
// once, streams for an array indexed by sid.
struct CommandCase {
	int cmd;
	int sid;
	mem_info vr_adapter::*single;   // or
	mem_info (vr_adapter::*streams)[VR_MAX_STREAMS];
};

class Commands : public ControlRequest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(Commands, AnswerTheRegion)
{
	const CommandCase &c = GetParam();
	// The expected region is read from the adapter itself, so the answer is checked against the
	// driver's own record.
	const mem_info &mem = c.single ? a->*c.single : (a->*c.streams)[c.sid];
	ASSERT_NE(mem.laddr, 0u);
	CtlAnswer r = ctl(c.cmd, static_cast<uint64_t>(c.sid));
	EXPECT_EQ(r.rc, 0);
	EXPECT_EQ(r.w0, phys_of(mem));
	// Commands up to VR_CMD_DRIVER_INFO answer in word 0 alone; the later ones also put the size
	// in bytes into word 1. The 77 in the first two cases would expose a stray write.
	if (c.cmd <= VR_CMD_DRIVER_INFO)
		EXPECT_EQ(r.w1, static_cast<uint64_t>(c.sid)) << "word 1 is not touched";
	else
		EXPECT_EQ(r.w1, mem.page_num * 4096ull);
}

INSTANTIATE_TEST_SUITE_P(
	All, Commands,
	::testing::Values(CommandCase {VR_CMD_FLASH_INFO, 77, &vr_adapter::flash_info_mem, nullptr},
			  CommandCase {VR_CMD_DRIVER_INFO, 77, &vr_adapter::drv_info_mem, nullptr},
			  CommandCase {VR_CMD_RX_STREAM, 1, nullptr, &vr_adapter::rx_mem},
			  CommandCase {VR_CMD_TX_STREAM, 0, nullptr, &vr_adapter::tx_mem},
			  CommandCase {VR_CMD_RULE, 0, &vr_adapter::rule_mem, nullptr},
			  CommandCase {VR_CMD_PORT, 0, &vr_adapter::port_mem, nullptr},
			  CommandCase {VR_CMD_TCP, 1, nullptr, &vr_adapter::tcp_mem},
			  CommandCase {VR_CMD_REGEX, 0, &vr_adapter::regex_mem, nullptr}),
	[](const ::testing::TestParamInfo<CommandCase> &i) {
		return "Command" + std::to_string(i.param.cmd);
	});

TEST_F(ControlRequest, RegisterWindowStartAndOneWordCallers)
{
	CtlAnswer r = ctl(VR_CMD_DEV_MEM);
	EXPECT_EQ(r.rc, 0);
	EXPECT_EQ(r.w0, m.pci().bar_phys());
	EXPECT_EQ(r.w1, 0xDEADBEEFu);
	// commands 0..2 reach only word 0: one word of user memory is enough
	for (uint64_t cmd : {0, 1, 2}) {
		uint64_t w = cmd;
		EXPECT_EQ(kshim_dev_ioctl("tov0", VR_IOCTL_CMD, &w, 1), 0);
		EXPECT_NE(w, cmd);
	}
}

TEST_F(ControlRequest, UnsupportedLeavesTheWordsAlone)
{
	// Two unknown commands under the right request number, then a valid command under a wrong one;
	// all are refused alike.
	for (auto [request, cmd] : {std::pair {VR_IOCTL_CMD, 9ull}, std::pair {VR_IOCTL_CMD, ~0ull},
				    std::pair {VR_IOCTL_CMD + 1, 0ull}}) {
		CtlAnswer r = ctl(cmd, 1234, request);
		EXPECT_EQ(r.rc, -95);
		EXPECT_EQ(r.w0, cmd);
		EXPECT_EQ(r.w1, 1234u);
	}
}

// Two ways to fail: a pointer outside user memory, passed straight to vr_ioctl, and a user block
// too short to hold the second word.
TEST_F(ControlRequest, BadPointerFaults)
{
	unsigned long words[2] = {VR_CMD_RX_STREAM, 0};
	struct ifreq rq;
	memset(&rq, 0, sizeof(rq));
	rq.ifr_data = reinterpret_cast<char *>(words);  // not user memory
	EXPECT_EQ(vr_ioctl(kshim_netdev("tov0"), &rq, VR_IOCTL_CMD), -14);
	// the stream id beyond a one-word block
	uint64_t w = VR_CMD_RX_STREAM;
	EXPECT_EQ(kshim_dev_ioctl("tov0", VR_IOCTL_CMD, &w, 1), -14);
	// The fault comes before any answer is written, so the command word survives.
	EXPECT_EQ(w, uint64_t {VR_CMD_RX_STREAM});
}

TEST_F(ControlRequest, StreamIds)
{
	// in the table but not set up: 0, 0
	CtlAnswer empty = ctl(VR_CMD_RX_STREAM, 63);
	EXPECT_EQ(empty.rc, 0);
	EXPECT_EQ(empty.w0, 0u);
	EXPECT_EQ(empty.w1, 0u);
	// outside the table: refused, words untouched
	for (uint64_t sid : {64ull, 0xFFFFFFFFull, 1000ull}) {
		for (int cmd : {VR_CMD_RX_STREAM, VR_CMD_TX_STREAM, VR_CMD_TCP}) {
			CtlAnswer r = ctl(cmd, sid);
			EXPECT_EQ(r.rc, -22);
			EXPECT_EQ(r.w0, static_cast<uint64_t>(cmd));
			EXPECT_EQ(r.w1, sid);
		}
	}
}

TEST_F(ControlRequest, NoAnswerWhileTheCardIsRemoved)
{
	// Clearing the flag by hand imitates a removal while the interface is still registered; the
	// request then returns -11 and leaves the command word as it was.
	clear_bit(VR_FLAG_READY, &a->flags);
	CtlAnswer r = ctl(VR_CMD_DRIVER_INFO);
	EXPECT_EQ(r.rc, -11);
	EXPECT_EQ(r.w0, uint64_t {VR_CMD_DRIVER_INFO});
	// Put back before the fixture takes the machine down.
	set_bit(VR_FLAG_READY, &a->flags);
}

TEST_F(ControlRequest, OpenAndStopSwitchThePortsOnly)
{
	// Opening sets the low four bits and stopping clears them. The pattern above them, 0xABC,
	// shows that the rest of the register is preserved.
	m.card().set_reg32(VR_REG_MAC_CTRL, 0xABC0);
	ASSERT_EQ(kshim_dev_open("tov0"), 0);
	EXPECT_EQ(m.card().reg32(VR_REG_MAC_CTRL), 0xABCFu);
	ASSERT_EQ(kshim_dev_stop("tov0"), 0);
	EXPECT_EQ(m.card().reg32(VR_REG_MAC_CTRL), 0xABC0u);
	EXPECT_EQ(vr_get_stats(kshim_netdev("tov0")), &a->stats);
}

}  // namespace
}  // namespace vr::test
