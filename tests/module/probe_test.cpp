// Module entry, parameters, probe and removal.
#include <gtest/gtest.h>

#include <functional>

#include "module_helpers.h"

namespace vr::test {
namespace {

// Follows one card from load to unload with default parameters: the derived stream counts, the
// regions, the two reset writes and the order of release.
TEST(Probe, DefaultLoadOnEightCpus)
{
	KMachine m;
	ASSERT_TRUE(m.ok());
	// The flash words must be in place before the load, as the probe builds the interface address
	// from them.
	m.card().set_flash_word(0x7F0000, 0x0102);
	m.card().set_flash_word(0x7F0001, 0x0304);
	ASSERT_EQ(m.load(), 0);
	EXPECT_TRUE(m.log_has("<6>virelan is initialized now\n"));
	EXPECT_TRUE(m.log_has("MMIO region size == 0X8000000\n"));

	ASSERT_EQ(kshim_netdev_names(), std::vector<std::string> {"tov0"});
	net_device *dev = kshim_netdev("tov0");
	const uint8_t mac[6] = {0x76, 0x72, 0x02, 0x01, 0x04, 0x03};
	EXPECT_EQ(0, memcmp(dev->dev_addr, mac, 6));
	EXPECT_EQ(rx_stream_num, 8);
	// The transmit default is one more than the receive count, here 8 + 1.
	EXPECT_EQ(tx_stream_num, 9);
	EXPECT_EQ(tcp_stream_num, 8);

	vr_adapter *a = m.adapter();
	ASSERT_NE(a, nullptr);
	// The kernel-stack path is off by default, so its region is not allocated and its size is
	// reported as 0.
	EXPECT_EQ(a->protostk_rx_mem.laddr, 0u);
	EXPECT_EQ(a->drv_info->protostk_rx_mem_size, 0);
	// The same rounded size as in the region allocator's tests: 65 blocks of 1024 pages, which is
	// 272629760 bytes.
	EXPECT_EQ(a->rx_mem[2].page_num, 66560u);
	CtlAnswer rx2 = ctl(VR_CMD_RX_STREAM, 2);
	EXPECT_EQ(rx2.rc, 0);
	EXPECT_EQ(rx2.w0, phys_of(a->rx_mem[2]));
	EXPECT_EQ(rx2.w1, 272629760u);
	EXPECT_EQ(m.card().writes_to(VR_REG_RESET), std::vector<uint64_t> {VR_RESET_LOAD});

	m.unload();
	EXPECT_TRUE(kshim_netdev_names().empty());
	EXPECT_EQ(m.card().writes_to(VR_REG_RESET), (std::vector<uint64_t> {VR_RESET_LOAD, VR_RESET_UNLOAD}));
	EXPECT_EQ(m.pages().held_bytes(), 0u);
	const std::string log = m.log();
	// The exit message comes first, then the regions go in a fixed order with the driver
	// information last.
	EXPECT_LT(log.find("<6>virelan is exited now\n"), log.find("removing rx ....\n"));
	EXPECT_LT(log.find("removing rx ....\n"), log.find("removing tx ....\n"));
	EXPECT_LT(log.find("removing regex ....\n"), log.find("removing flash info ....\n"));
	EXPECT_LT(log.find("removing flash info ....\n"), log.find("removing driver info ....\n"));
}

// With 100 CPUs the counts stop at 64, the size of the stream tables, and the card is told the
// capped numbers. The smallest buffers let 64 streams of each kind fit into 2 GiB.
TEST(Probe, DefaultStreamCountsCapAt64On100Cpus)
{
	KMachine m({.ram = 2ull << 30, .cards = 1, .cpus = 100});
	ASSERT_EQ(m.load("rx_stream_buf_size=1 tx_stream_buf_size=1"), 0);
	EXPECT_EQ(rx_stream_num, 64);
	EXPECT_EQ(tx_stream_num, 64);
	EXPECT_EQ(tcp_stream_num, 64);
	EXPECT_EQ(m.card().reg32(VR_REG_RX_STREAM_NUM), 64u);
	EXPECT_EQ(m.card().reg32(VR_REG_TCP_STREAM_NUM), 64u);
	EXPECT_NE(m.adapter()->tcp_mem[63].laddr, 0u);
}

// A failed probe leaves the card unbound, no interface, no memory held;
// after the cause is removed the card binds again as tov0.
struct ProbeFailure {
	const char *name;
	// Applied before the load; fix has to undo exactly this, because the same machine is used
	// again.
	std::function<void(KMachine &)> breakit;
	std::function<void(KMachine &)> fix;
	// Text expected in the log, including the level prefix; rc is what the probe returned.
	const char *line;
	int rc;
};

class ProbeFails : public ::testing::TestWithParam<ProbeFailure> {};

TEST_P(ProbeFails, ReleasesEverythingAndBindsOnceFixed)
{
	const ProbeFailure &f = GetParam();
	KMachine m;
	f.breakit(m);
	// The load itself succeeds even though the probe fails: the module stays in and the card is
	// merely left unbound. The probe's own result has to be asked for separately.
	ASSERT_EQ(m.load(kSmall), 0);
	EXPECT_TRUE(m.log_has(f.line)) << m.log();
	EXPECT_EQ(kshim_pci_probe_result(&m.pci()), f.rc);
	EXPECT_FALSE(kshim_pci_bound(&m.pci()));
	EXPECT_TRUE(kshim_netdev_names().empty());
	EXPECT_EQ(m.pages().held_bytes(), 0u);
	// The module must be unloaded before the second attempt, since it is the next load that probes
	// the card again.
	m.unload();

	f.fix(m);
	ASSERT_EQ(m.load(kSmall), 0);
	EXPECT_TRUE(kshim_pci_bound(&m.pci()));
	EXPECT_EQ(kshim_netdev_names(), std::vector<std::string> {"tov0"});
}

// The cases follow the probe from the first PCI checks to clock and memory set-up, so later ones
// have more to undo. The lock case reaches the clock step with the regions already allocated.
INSTANTIATE_TEST_SUITE_P(
	Steps, ProbeFails,
	::testing::Values(
		ProbeFailure {"RegionOf64MiB", [](KMachine &m) { m.pci().set_bar_len(64ull << 20); },
			      [](KMachine &m) { m.pci().set_bar_len(128ull << 20); },
			      "<3>Invalid PCI region size(s), aborting\n", -19},
		ProbeFailure {"NoRegion", [](KMachine &m) { m.pci().set_bar_len(0); },
			      [](KMachine &m) { m.pci().set_bar_len(128ull << 20); },
			      "<3>Invalid PCI region size(s), aborting\n", -19},
		ProbeFailure {"EnableFails", [](KMachine &m) { m.pci().enable_error = -5; },
			      [](KMachine &m) { m.pci().enable_error = 0; },
			      "<3>Cannot enable PCI device, aborting.\n", -5},
		ProbeFailure {"NoPcieCapability", [](KMachine &m) { m.pci().set_pcie_capability(false); },
			      [](KMachine &m) { m.pci().set_pcie_capability(true); },
			      "<3>Cannot find PCI Express Capability, aborting.\n", -1},
		ProbeFailure {"NoDmaMask", [](KMachine &m) { m.pci().dma_bits = 24; },
			      [](KMachine &m) { m.pci().dma_bits = 32; },
			      "<3>0000:01:00.0:No usable DMA configuration, aborting\n", -5},
		ProbeFailure {"ClockLockNeverFrees", [](KMachine &m) { m.card().set_iic_lock_stuck(true); },
			      [](KMachine &m) { m.card().set_iic_lock_stuck(false); },
			      "<3>Cannot init clock freq, aborting.\n", -1},
		ProbeFailure {"NoMemory", [](KMachine &m) { m.pages().set_fail_after(0); },
			      [](KMachine &m) { m.pages().set_fail_after(-1); },
			      "<3>Cannot alloc enough mem for nic, aborting.\n", -1}),
	[](const ::testing::TestParamInfo<ProbeFailure> &i) { return i.param.name; });

// The clock is set up after the regions are allocated, so its failure has to release them all. The
// log shows the cause first, then the abort message, then the removals.
TEST(Probe, ClockFailureUnwindsEveryRegionDriverInformationLast)
{
	KMachine m;
	m.card().set_iic_lock_stuck(true);
	ASSERT_EQ(m.load(kSmall), 0);
	const std::string log = m.log();
	size_t fail = log.find("<3>set crystal freq 1 failed.\n");
	size_t abort = log.find("<3>Cannot init clock freq, aborting.\n");
	size_t drv = log.find("removing driver info ....\n");
	ASSERT_NE(fail, std::string::npos);
	EXPECT_LT(fail, abort);
	EXPECT_LT(abort, log.find("removing rx ....\n"));
	EXPECT_LT(log.find("removing regex ....\n"), log.find("removing flash info ....\n"));
	EXPECT_LT(log.find("removing flash info ....\n"), drv);
	// Nothing may be removed after the driver information. The search starts behind its line,
	// which is why that line was required to exist above.
	EXPECT_EQ(log.find("removing", drv + 1), std::string::npos);
	EXPECT_EQ(m.pages().held_bytes(), 0u);
}

// Link Status as the card reports it at first, retrain requests expected.
struct LinkCase {
	const char *name;
	// The link state before the load, packed from speed, width and an optional flag for training
	// still in progress.
	uint16_t lnksta;
	// Number of retrain requests after which the card reports a good link; -1 means that requests
	// never help.
	int train_after;
	unsigned requests;
	const char *line;
};

class LinkRetrain : public ::testing::TestWithParam<LinkCase> {};

TEST_P(LinkRetrain, RequestsRetrainsUntilFiveGtEightLanes)
{
	const LinkCase &c = GetParam();
	KMachine m;
	m.pci().set_link(c.lnksta);
	m.card().set_train_after(c.train_after);
	uint64_t t0 = kshim_clock_ms();
	ASSERT_EQ(m.load(kSmall), 0);
	// Measured on the simulated clock, so the waiting costs no real time and the comparison below
	// can be exact.
	uint64_t t_load = kshim_clock_ms() - t0;
	EXPECT_EQ(m.card().retrain_requests(), c.requests);
	EXPECT_TRUE(m.log_has(c.line)) << m.log();
	EXPECT_TRUE(kshim_pci_bound(&m.pci()));

	// each request costs one second: compare with a card trained from the start
	m.unload();
	// Speed 2 with width 8 needs no retraining, so this second load gives the base time. For a
	// card that never trains the difference is 5 * 1000 ms.
	m.pci().set_link(sim::PciDevice::link_status(2, 8));
	t0 = kshim_clock_ms();
	ASSERT_EQ(m.load(kSmall), 0);
	EXPECT_EQ(t_load - (kshim_clock_ms() - t0), 1000u * c.requests);
	// The counter covers both loads; an unchanged value shows that the second one made no request.
	EXPECT_EQ(m.card().retrain_requests(), c.requests);
}

// A link still in training earns a request although its speed and width are already right. After
// five requests the probe accepts the slower link and binds the card anyway.
INSTANTIATE_TEST_SUITE_P(
	Cases, LinkRetrain,
	::testing::Values(
		LinkCase {"TrainedAtOnce", sim::PciDevice::link_status(2, 8), -1, 0,
			  "<6>PCIE link speeds = 2, PCIE link width = 8\n"},
		LinkCase {"StillTraining", sim::PciDevice::link_status(2, 8, true), 1, 1,
			  "<6>PCIE link speeds = 2, PCIE link width = 8\n"},
		LinkCase {"TrainsAfterTwo", sim::PciDevice::link_status(1, 4), 2, 2,
			  "<6>PCIE link speeds = 2, PCIE link width = 8\n"},
		LinkCase {"NeverTrains", sim::PciDevice::link_status(1, 4), -1, 5,
			  "<6>PCIE link speeds = 1, PCIE link width = 4\n"}),
	[](const ::testing::TestParamInfo<LinkCase> &i) { return i.param.name; });

// Values outside the limits refuse the load before anything is allocated.
class BadParams : public ::testing::TestWithParam<const char *> {};

// A value out of range fails the load itself, unlike a failed probe: the module does not stay in
// and no page has been allocated.
TEST_P(BadParams, RefuseTheLoad)
{
	KMachine m;
	EXPECT_EQ(m.load(GetParam()), -22);
	EXPECT_TRUE(m.log_has("<3>virelan: invalid parameter ")) << m.log();
	EXPECT_FALSE(m.log_has("initialized now"));
	EXPECT_FALSE(kshim_module_loaded());
	EXPECT_EQ(m.pages().allocations(), 0u);
	EXPECT_TRUE(kshim_netdev_names().empty());
}

// 64 receive or transmit streams are normally allowed, but with use_protostk=1 the highest count
// is 63, so the same number is refused there.
INSTANTIATE_TEST_SUITE_P(
	Limits, BadParams,
	::testing::Values("rx_stream_num=0", "rx_stream_num=65", "tx_stream_num=-2",
			  "tcp_stream_num=65", "use_protostk=1 rx_stream_num=64",
			  "use_protostk=1 tx_stream_num=64", "rx_stream_buf_size=2048",
			  "rx_stream_buf_size=0", "tx_stream_buf_size=1024"));

TEST(Params, LimitsAreInclusive)
{
	KMachine m({.ram = 2ull << 30, .cards = 1, .cpus = 8});
	ASSERT_EQ(m.load("use_protostk=1 rx_stream_num=63 rx_stream_buf_size=1 tx_stream_buf_size=1"), 0);
	EXPECT_TRUE(kshim_pci_bound(&m.pci()));
	// The default would be 63 + 1 = 64, which the kernel-stack path does not permit, so it is held
	// at 63.
	EXPECT_EQ(tx_stream_num, 63) << "the default stops at 63 with the kernel-stack path";
	EXPECT_NE(m.adapter()->protostk_tx_mem.laddr, 0u);
}

// Here the text cannot be parsed as numbers. One bad element is enough to refuse a whole array,
// even after valid ones.
TEST(Params, MalformedValueIsRefusedByTheLoader)
{
	KMachine m;
	EXPECT_EQ(m.load("rx_stream_num=two"), -22);
	EXPECT_EQ(m.load("divided_mod_param=1,2,x"), -22);
	EXPECT_FALSE(kshim_module_loaded());
}

}  // namespace
}  // namespace vr::test
