// Region set-up, teardown and the driver information page.
#include <gtest/gtest.h>

#include <csignal>

#include "module_helpers.h"

namespace vr::test {
namespace {

// Loads the module against a scripted card and checks what it allocates, what it tells the card
// and what it gives back. Capabilities, parameters and allocation failures are set before the
// load; afterwards the card's registers, the adapter's mem_info records and the driver information
// page must agree with each other. The last two tests put the pids of spawned children into shared
// slots and unload the module, which must kill those processes. Waits during removal run on the
// shim's clock, so their length can be compared exactly.
TEST(Regions, PagesAndRegistersOfEveryRegion)
{
	KMachine m;
	ASSERT_EQ(m.load("rx_stream_num=2 tx_stream_num=3 rx_stream_buf_size=4 tx_stream_buf_size=2"), 0);
	vr_adapter *a = m.adapter();
	ScriptedCard &c = m.card();
	driver_info *di = a->drv_info;

	EXPECT_EQ(c.reg32(VR_REG_RX_STREAM_NUM), 2u);
	EXPECT_EQ(c.reg32(VR_REG_RX_BUF_SIZE), 4u << 20);
	for (int i = 0; i < 2; i++) {
		// (4 MiB + 4096) bytes asked for: two 4 MiB blocks
		EXPECT_EQ(a->rx_mem[i].page_num, 2048u);
		// The buffer handed to the card starts 4096 bytes into the region; the shift turns its
		// physical address into a page number.
		EXPECT_EQ(c.reg32(VR_REG_RX_PFN(i)), (phys_of(a->rx_mem[i]) + 4096) >> 12);
		for (int j = 0; j < 4; j++)
			EXPECT_EQ(c.reg32(VR_REG_RX_READ_PTR(i, j)), 0xFFFFFFFFu);
	}
	EXPECT_EQ(c.reg32(VR_REG_TX_STREAM_NUM), 3u);
	EXPECT_EQ(c.reg32(VR_REG_TX_BUF_SIZE), 2u << 20);
	EXPECT_EQ(c.reg32(VR_REG_TX_CTRL), 1u);
	// Both transmit buffers of a stream lie in one region behind its first page: buffer 0 at 4096,
	// buffer 1 at 4096 + 2 MiB.
	for (int i = 0; i < 3; i++)
		for (int j = 0; j < 2; j++)
			EXPECT_EQ(c.reg32(VR_REG_TX_PFN(i, j)),
				  (phys_of(a->tx_mem[i]) + 4096 + j * (2ull << 20)) >> 12);
	// the stream after the last: read slot 0 unused, transmit slots at 0
	EXPECT_EQ(c.reg32(VR_REG_RX_READ_PTR(2, 0)), 0xFFFFFFFFu);
	// Looks at the list of writes instead of the value left behind, which proves that the register
	// was written exactly once, with 0.
	EXPECT_EQ(c.writes_to(VR_REG_TX_WRITE_PTR(3, 0)), std::vector<uint64_t> {0});
	EXPECT_EQ(c.writes_to(VR_REG_TX_WRITE_PTR(3, 1)), std::vector<uint64_t> {0});

	EXPECT_EQ(c.reg32(VR_REG_RULE_PFN), phys_of(a->rule_mem) >> 12);
	EXPECT_EQ(c.reg32(VR_REG_RULE_RIR_LEN), 0x1000u);
	EXPECT_EQ(c.reg32(VR_REG_RULE_REQ_GAP), 100u);
	EXPECT_EQ(c.reg32(VR_REG_TCP_STREAM_NUM), 2u);
	EXPECT_EQ(c.reg32(VR_REG_TCP_Q_SIZE), 0x20000u);
	EXPECT_EQ(c.reg32(VR_REG_TCP_Q_PFN(1)), phys_of(a->tcp_mem[1]) >> 12);
	EXPECT_NE(c.reg64(VR_REG_BASE_TIME), 0u);

	EXPECT_EQ(a->flash_info_mem.page_num, 64u);
	EXPECT_EQ(a->rule_mem.page_num, 9216u);
	// Both sizes are per stream. Receive is 2048 pages of 4096 bytes; transmit asks for 2 * 2 MiB
	// + 4096 bytes, which also rounds up to 8 MiB.
	EXPECT_EQ(di->rx_mem_size, 8 << 20);
	EXPECT_EQ(di->tx_mem_size, 8 << 20);
	EXPECT_EQ(di->rule_mem_size, 9216 * 4096);
	EXPECT_EQ(di->port_mem_size, 16 * 4096);
	EXPECT_EQ(di->tcp_mem_size, 64 * 4096);
	EXPECT_EQ(di->regex_mem_size, 5 * 1024 * 4096);
	EXPECT_EQ(di->if_num, 4u);
	EXPECT_STREQ(di->nic_product_name, "VIRLAN01");
	EXPECT_EQ(di->rule_enable + di->port_enable + di->tcp_enable + di->regex_enable, 4);
	EXPECT_EQ(region<rule_handler>(a->rule_mem)->app_num, 0);
}

// An engine the card lacks, or that the module is loaded without, gets no
// region, size 0 and a control request answered 0, 0.
struct EngineCase {
	const char *name;
	// Taken out of the full capability set; 0 leaves the set complete, for the cases that turn the
	// engine off by parameter.
	uint64_t cap_bit;
	const char *param;
	int cmd;
	// Pointers to members let one test body check whichever engine's size and region the case
	// names.
	int driver_info::*size;
	mem_info vr_adapter::*mem;
};

class EngineOff : public ::testing::TestWithParam<EngineCase> {};

TEST_P(EngineOff, HasNoRegion)
{
	const EngineCase &e = GetParam();
	KMachine m;
	uint64_t all = VR_CAP_PORT | VR_CAP_RULE | VR_CAP_TCP | VR_CAP_REGEX;
	// Has to be in place before the load, since the regions are set up then.
	m.card().set_reg64(VR_REG_CAPABILITY, all & ~e.cap_bit);
	ASSERT_EQ(m.load(std::string(kSmall) + " " + e.param), 0);
	vr_adapter *a = m.adapter();
	EXPECT_EQ(a->drv_info->*e.size, 0);
	EXPECT_EQ((a->*e.mem).laddr, 0u);
	CtlAnswer r = ctl(e.cmd, 0);
	EXPECT_EQ(r.rc, 0);
	EXPECT_EQ(r.w0, 0u);
	EXPECT_EQ(r.w1, 0u);
	// Removal must also cope with the region that was never allocated, and still return all the
	// others.
	m.unload();
	EXPECT_EQ(m.pages().held_bytes(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
	Engines, EngineOff,
	::testing::Values(
		EngineCase {"RuleBitClear", VR_CAP_RULE, "", VR_CMD_RULE, &driver_info::rule_mem_size, &vr_adapter::rule_mem},
		EngineCase {"UseRuleOff", 0, "use_rule=0", VR_CMD_RULE, &driver_info::rule_mem_size, &vr_adapter::rule_mem},
		EngineCase {"PortBitClear", VR_CAP_PORT, "", VR_CMD_PORT, &driver_info::port_mem_size, &vr_adapter::port_mem},
		EngineCase {"RegexBitClear", VR_CAP_REGEX, "", VR_CMD_REGEX, &driver_info::regex_mem_size, &vr_adapter::regex_mem},
		EngineCase {"UseRegexOff", 0, "use_regex=0", VR_CMD_REGEX, &driver_info::regex_mem_size, &vr_adapter::regex_mem}),
	[](const ::testing::TestParamInfo<EngineCase> &i) { return i.param.name; });

// Kept apart from EngineCase because tcp_mem is an array, and a pointer to a mem_info member
// cannot name one of its elements.
TEST(Regions, TcpBitClearLeavesNoTcpStreams)
{
	KMachine m;
	m.card().set_reg64(VR_REG_CAPABILITY, VR_CAP_PORT | VR_CAP_RULE | VR_CAP_REGEX);
	ASSERT_EQ(m.load(kSmall), 0);
	EXPECT_EQ(m.adapter()->tcp_mem[0].laddr, 0u);
	EXPECT_EQ(m.adapter()->drv_info->tcp_mem_size, 0);
	CtlAnswer r = ctl(VR_CMD_TCP, 0);
	EXPECT_EQ(r.rc, 0);
	EXPECT_EQ(r.w0, 0u);
	EXPECT_EQ(r.w1, 0u);
	EXPECT_TRUE(m.card().writes_to(VR_REG_TCP_STREAM_NUM).empty());
}

TEST(Regions, ThirdReceiveStreamFailingUnwindsInOrder)
{
	KMachine m;
	// flash, driver information, receive streams 0 and 1: one block each
	m.pages().set_fail_after(4);
	// The fifth block, for receive stream 2, is the one refused. The load itself still returns 0,
	// so the failure has to be read from the log.
	ASSERT_EQ(m.load("rx_stream_num=4 rx_stream_buf_size=1 tx_stream_buf_size=1"), 0);
	const std::string log = m.log();
	size_t rx = log.find("<3>\nError: can not allocate mem for rx! \n");
	size_t reload = log.find("<3>Reload driver with minor parameters or reboot!\n");
	size_t rm_rx = log.find("removing rx ....\n");
	size_t rm_drv = log.find("removing driver info ....\n");
	size_t rm_flash = log.find("removing flash info ....\n");
	size_t failed = log.find("\nError: driver initialization failed!\n");
	ASSERT_NE(rx, std::string::npos) << log;
	EXPECT_LT(rx, reload);
	EXPECT_LT(reload, rm_rx);
	EXPECT_LT(rm_rx, rm_drv);
	EXPECT_LT(rm_drv, rm_flash);
	EXPECT_LT(rm_flash, failed);
	EXPECT_LT(failed, log.find("<3>Cannot alloc enough mem for nic, aborting.\n"));
	// Transmit set-up comes after receive and was never reached, so there is nothing of it to
	// remove.
	EXPECT_EQ(log.find("removing tx"), std::string::npos);
	// the two streams, then driver information, then flash information
	std::string frees = log.substr(rm_rx, failed - rm_rx);
	// Counts the releases logged between the first removal message and the final error, which must
	// match the four blocks that were obtained.
	size_t n = 0;
	for (size_t p = frees.find("Free mem"); p != std::string::npos; p = frees.find("Free mem", p + 1))
		n++;
	EXPECT_EQ(n, 4u);
	EXPECT_EQ(m.pages().held_bytes(), 0u);
	EXPECT_EQ(m.pages().frees(), 4u);
}

TEST(Regions, RemovalKillsARegisteredProcess)
{
	KMachine m;
	ASSERT_EQ(m.load(kSmall), 0);
	vr_adapter *a = m.adapter();
	pid_t child = spawn_sleeper();
	ASSERT_GT(child, 0);
	region<rx_stream>(a->rx_mem[0])->app_entries[1].pid = child;
	// Any value other than 0xFFFFFFFF will do; it shows that removal marks the slot unused and
	// that the mark was not simply left from loading.
	m.card().set_reg32(VR_REG_RX_READ_PTR(0, 1), 0x1234);

	m.unload();
	int status = 0;
	// Blocks until the child has ended and also reaps it, so no zombie is left for later tests.
	ASSERT_EQ(waitpid(child, &status, 0), child);
	EXPECT_TRUE(WIFSIGNALED(status));
	EXPECT_EQ(WTERMSIG(status), SIGKILL);
	EXPECT_EQ(m.card().reg32(0x10018), 0xFFFFFFFFu);
}

TEST(Regions, RuleAndPortOwnersAreKilledToo)
{
	KMachine m;
	ASSERT_EQ(m.load(kSmall), 0);
	vr_adapter *a = m.adapter();
	pid_t rule_owner = spawn_sleeper(), port_owner = spawn_sleeper();
	// Slot 7 is not the first one, so a removal that looked at slot 0 alone would miss this owner.
	region<rule_handler>(a->rule_mem)->app_pids[7] = rule_owner;
	region<port_handler>(a->port_mem)->app_pids[0] = port_owner;
	// Taken right before the unload, so that the difference holds nothing but the waits of the
	// removal: 1200 ms with two owners.
	uint64_t t0 = kshim_clock_ms();
	m.unload();
	for (pid_t p : {rule_owner, port_owner}) {
		int status = 0;
		ASSERT_EQ(waitpid(p, &status, 0), p);
		EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
	}
	// 500 ms after the ports stop, 100 ms after transmit stops, 300 ms per kill
	EXPECT_EQ(kshim_clock_ms() - t0, 500u + 100u + 2 * 300u);
}

}  // namespace
}  // namespace vr::test
