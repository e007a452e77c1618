// The one-second watchdog.
#include <gtest/gtest.h>

#include "module_helpers.h"

namespace vr::test {
namespace {

// Checks the work the module does once a second, by preparing card registers, shared slots or
// processor times, advancing the shim's clock by 1000 ms and reading the results. Covered are the
// port statistics, the carrier state, the freeing of slots whose process has gone, the privileged
// state of a receive stream and the processor usage table. Two derived fixtures add parameters;
// CpuUsage calls the usage function directly, without loading the module. Tests that start a live
// child unload the module themselves and then reap it.
class Watchdog : public ::testing::Test {
protected:
	// Called by the tests instead of from SetUp, because some need other parameters, some must
	// prepare the shim first and some do not load at all.
	void load(const char *params = kSmall)
	{
		ASSERT_EQ(m.load(params), 0);
		a = m.adapter();
	}
	void tick() { kshim_clock_advance(1000); }

	KMachine m;
	vr_adapter *a = nullptr;
};

TEST_F(Watchdog, CountersIntoStatistics)
{
	load();
	ScriptedCard &c = m.card();
	for (int p = 0; p < 4; p++) {
		c.set_reg64(VR_REG_PORT_RX_PKTS(p), 10 + p);
		c.set_reg64(VR_REG_PORT_RX_ERRORS(p), 1);
		c.set_reg64(VR_REG_PORT_RX_DROPPED(p), 2);
		c.set_reg64(VR_REG_PORT_TX_PKTS(p), 100);
		c.set_reg64(VR_REG_PORT_RX_BYTES(p), 1000);
		c.set_reg64(VR_REG_PORT_TX_BYTES(p), 5000);
	}
	c.set_reg64(VR_REG_RX_DROP_PKTS(0), 7);
	c.set_reg64(VR_REG_RX_DROP_PKTS(1), 8);
	c.set_reg64(VR_REG_RX_DROP_PKTS(2), 1000);  // beyond the stream count
	tick();
	const net_device_stats &s = a->stats;
	// Summed over the four ports: 10 + 11 + 12 + 13 = 46.
	EXPECT_EQ(s.rx_packets, 46u);
	EXPECT_EQ(s.rx_errors, 4u);
	// Port drops, 4 * 2 = 8, plus the drops of the two configured streams, 7 + 8 = 15.
	EXPECT_EQ(s.rx_dropped, 8u + 15u);
	EXPECT_EQ(s.tx_packets, 400u);
	EXPECT_EQ(s.rx_bytes, 4000u);
	EXPECT_EQ(s.tx_bytes, 20000u);

	// counters cleared by the card: the statistics follow on the next tick
	for (int p = 0; p < 4; p++)
		c.set_reg64(VR_REG_PORT_RX_PKTS(p), 0);
	c.set_reg64(VR_REG_PORT_RX_PKTS(3), 5);
	tick();
	// The sums are taken afresh at each tick; adding to the old value would give 51.
	EXPECT_EQ(a->stats.rx_packets, 5u);
}

TEST_F(Watchdog, CarrierFollowsTheLinkBits)
{
	load();
	ASSERT_TRUE(netif_carrier_ok(a->netdev));
	// A set bit means that the port's link is down, so 0xF is all four ports down.
	m.card().set_reg32(VR_REG_LINK, 0xF);
	tick();
	EXPECT_FALSE(netif_carrier_ok(a->netdev));
	// An extra tick with the link unchanged, which must not report a second change in the list
	// checked at the end.
	tick();
	// The low four bits are 0111: port 3 alone is up, and one port is enough for the carrier.
	m.card().set_reg32(VR_REG_LINK, 0xFFFFFFF7);
	tick();
	EXPECT_TRUE(netif_carrier_ok(a->netdev));
	// Bit 4 belongs to no port. The low four bits are all set, so the carrier drops.
	m.card().set_reg32(VR_REG_LINK, 0x1F);
	tick();
	EXPECT_EQ(m.carrier_changes(), (std::vector<bool> {false, true, false}));
}

TEST_F(Watchdog, SlotsOfProcessesThatHaveGoneAreCleared)
{
	load("rx_stream_num=3 tx_stream_num=2 rx_stream_buf_size=1 tx_stream_buf_size=1");
	pid_t gone = gone_pid();
	pid_t live = spawn_sleeper();  // killed when the module is removed
	rx_stream *rs = region<rx_stream>(a->rx_mem[2]);
	rs->app_entries[0].pid = live;
	rs->app_entries[1].pid = gone;
	rs->app_entries[1].read_ptr = 4096;
	rs->app_entries[1].rx_pkts = 99;
	// Counts both owners; the tick must bring it down to the one still alive. The other regions'
	// counts are not set here and must come out of the same recount.
	rs->app_num = 2;
	m.card().set_reg32(0x10010 + 0x100 + 8, 4096);

	rule_handler *rh = region<rule_handler>(a->rule_mem);
	rh->app_pids[3] = gone;
	rh->app_pids[5] = live;
	// Data of the region that belongs to no slot, which has to survive the clearing of slot 3.
	rh->rule_ttl[0] = 77;
	tcp_handler *th = region<tcp_handler>(a->tcp_mem[1]);
	th->app_entries[2].pid = gone;
	th->app_entries[2].tcp_count = 5;
	regex_handler *xh = region<regex_handler>(a->regex_mem);
	xh->app_entries[3].pid = gone;
	tx_stream *ts = region<tx_stream>(a->tx_mem[1]);
	ts->app_entries[1].pid = gone;
	ts->app_entries[1].tx_pkts = 3;
	port_handler *ph = region<port_handler>(a->port_mem);
	ph->app_pids[0] = live;

	tick();
	EXPECT_EQ(rs->app_num, 1);
	EXPECT_EQ(rs->app_entries[0].pid, live);
	const rx_app_entry zero {};
	// Compares the whole entry, so positions and counters left by the old owner cannot reach the
	// next process that takes the slot.
	EXPECT_EQ(0, memcmp(&rs->app_entries[1], &zero, sizeof(zero)));
	EXPECT_EQ(m.card().reg32(0x10010 + 0x100 + 8), 0xFFFFFFFFu);
	EXPECT_EQ(rh->app_pids[3], 0);
	EXPECT_EQ(rh->app_num, 1);
	EXPECT_EQ(rh->rule_ttl[0], 77u);
	EXPECT_EQ(th->app_entries[2].pid, 0);
	EXPECT_EQ(th->app_entries[2].tcp_count, 0u);
	EXPECT_EQ(th->app_num, 0);
	EXPECT_EQ(xh->app_entries[3].pid, 0);
	EXPECT_EQ(ts->app_entries[1].tx_pkts, 0u);
	EXPECT_EQ(ts->app_num, 0);
	EXPECT_EQ(ph->app_num, 1);

	// The child owns slots in three regions and is ended by the removal; the wait then collects
	// it.
	m.unload();
	int status;
	EXPECT_EQ(waitpid(live, &status, 0), live);
}

// The privileged state of a stream whose privileged application died: the
// flag and the privileged-slot register are dropped with its slot, so that
// the next candidate becomes privileged and the card does not protect
// whoever takes the slot next.  Slot 1's owner has gone; slot 0's lives.
struct PrivCase {
	// gtest finds this when it prints a parameter, so a failure shows the case's name instead of
	// raw bytes.
	friend void PrintTo(const PrivCase &c, std::ostream *os) { *os << c.name; }
	const char *name;
	int privapp_on;        // is_privapp_on before the tick
	uint64_t priv_slot;    // the privileged-slot register before the tick
	int privapp_on_after;
	uint64_t priv_slot_after;
};

class DeadPrivileged : public Watchdog, public ::testing::WithParamInterface<PrivCase> {};

TEST_P(DeadPrivileged, StateFollowsItsOwner)
{
	const PrivCase &c = GetParam();
	load();
	pid_t live = spawn_sleeper();  // killed when the module is removed
	rx_stream *rs = region<rx_stream>(a->rx_mem[1]);
	rs->app_entries[0].pid = live;
	rs->app_entries[1].pid = gone_pid();
	rs->is_privapp_on = c.privapp_on;
	m.card().set_reg64(VR_REG_RX_PRIV_SLOT(1), c.priv_slot);
	// Holds the same slot number as the dead owner, to catch a reset that ignores which stream the
	// register belongs to.
	m.card().set_reg64(VR_REG_RX_PRIV_SLOT(0), 1);  // another stream's: untouched
	tick();
	EXPECT_EQ(rs->is_privapp_on, c.privapp_on_after);
	EXPECT_EQ(m.card().reg64(VR_REG_RX_PRIV_SLOT(1)), c.priv_slot_after);
	EXPECT_EQ(m.card().reg64(VR_REG_RX_PRIV_SLOT(0)), 1u);
	EXPECT_EQ(rs->app_entries[1].pid, 0);
	EXPECT_EQ(rs->app_num, 1);
	m.unload();
	int status;
	EXPECT_EQ(waitpid(live, &status, 0), live);
}

// State is dropped when the flag is on and the register names the dead slot 1. With 0 in the
// register the owner is slot 0, which lives, so both stay. With the flag off the register keeps
// its value, even if that is 1.
INSTANTIATE_TEST_SUITE_P(
	Cases, DeadPrivileged,
	::testing::Values(PrivCase {"DeadOwnerIsDropped", 1, 1, 0, VR_RX_NO_PRIV_SLOT},
			  PrivCase {"LiveOwnerStays", 1, 0, 1, 0},
			  PrivCase {"StoppedOwnerLeftTheRegister", 0, 1, 0, 1},
			  PrivCase {"NoneStaysNone", 0, VR_RX_NO_PRIV_SLOT, 0, VR_RX_NO_PRIV_SLOT}),
	[](const ::testing::TestParamInfo<PrivCase> &i) { return i.param.name; });

// get_cpu_usage_by_kernel over two samples (clock ticks: user, nice,
// system, idle, iowait, irq, softirq).
struct UsageCase {
	const char *name;
	uint64_t first[7];
	uint64_t second[7];
	int usage;
};

class CpuUsage : public Watchdog, public ::testing::WithParamInterface<UsageCase> {};

// The first call just stores a starting sample and its result is ignored; the second is measured
// against it.
TEST_P(CpuUsage, BusyPercentageSinceThePreviousSample)
{
	const UsageCase &c = GetParam();
	kshim_set_cpu_times(0, c.first);
	get_cpu_usage_by_kernel(0);
	kshim_set_cpu_times(0, c.second);
	EXPECT_EQ(get_cpu_usage_by_kernel(0), c.usage);
}

// ThirtyIdleOf120 goes from a total of 100 to 220 and from 80 idle to 110, so 90 of 120 ticks were
// busy, or 75 percent; iowait counts as busy. SameTotals has a difference of 0 and must answer 0
// instead of dividing by it.
INSTANTIATE_TEST_SUITE_P(
	Cases, CpuUsage,
	::testing::Values(UsageCase {"SameTotals", {10, 0, 10, 80, 0, 0, 0}, {10, 0, 10, 80, 0, 0, 0}, 0},
			  UsageCase {"ThirtyIdleOf120", {10, 0, 10, 80, 0, 0, 0}, {70, 5, 10, 110, 5, 10, 10}, 75},
			  UsageCase {"AllIdle", {0, 0, 0, 100, 0, 0, 0}, {0, 0, 0, 200, 0, 0, 0}, 0},
			  UsageCase {"NoIdle", {5, 0, 0, 100, 0, 0, 0}, {55, 10, 20, 100, 5, 5, 5}, 100}),
	[](const ::testing::TestParamInfo<UsageCase> &i) { return i.param.name; });

// With no earlier sample the counts are measured from zero: 50 busy ticks out of 100.
TEST_F(Watchdog, FirstSampleIsTheAverageSinceBoot)
{
	const uint64_t t[7] = {25, 0, 25, 50, 0, 0, 0};
	kshim_set_cpu_times(3, t);
	EXPECT_EQ(get_cpu_usage_by_kernel(3), 50);
}

TEST_F(Watchdog, StreamsBeyondTheCpusCopyTheirCpusRow)
{
	kshim_set_online_cpus(4);
	load("rx_stream_num=6 tx_stream_num=2 rx_stream_buf_size=1 tx_stream_buf_size=1");
	for (int cpu = 0; cpu < 4; cpu++) {
		// Each total is 100, so the processors show 10, 20, 30 and 40 percent at their first
		// sample.
		const uint64_t t[7] = {10ull * (cpu + 1), 0, 0, 100 - 10ull * (cpu + 1), 0, 0, 0};
		kshim_set_cpu_times(cpu, t);
	}
	tick();
	const driver_info *di = a->drv_info;
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(di->cpu_usage[i][0], 10 * (i + 1));
	// Stream 4 wraps round to processor 0 and stream 5 to processor 1. Row 6 lies beyond the six
	// streams and stays 0.
	EXPECT_EQ(di->cpu_usage[4][0], di->cpu_usage[0][0]);
	EXPECT_EQ(di->cpu_usage[5][0], di->cpu_usage[1][0]);
	EXPECT_EQ(di->cpu_usage[6][0], 0);
	EXPECT_EQ(di->cpu_usage[0][1], 0);
}

// No processor times are set here, so the shim has to supply real ones. Their sum is tested
// because a single counter may well be 0.
TEST(HostCpuTimes, ComeFromTheHost)
{
	struct kernel_cpustat k;
	kcpustat_cpu_fetch(&k, 0);
	EXPECT_GT(k.cpustat[CPUTIME_USER] + k.cpustat[CPUTIME_SYSTEM] + k.cpustat[CPUTIME_IDLE], 0u);
}

}  // namespace
}  // namespace vr::test
