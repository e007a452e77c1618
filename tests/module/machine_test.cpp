// The machine pieces under the module: the buddy page allocator and the
// kernel stand-in's own behaviour (naming, timers, the loader).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include "kshim/kapi_time.h"

#include "module_helpers.h"

namespace vr::test {
namespace {

using sim::BuddyAllocator;
constexpr uint64_t kMiB = 1ull << 20;

TEST(Buddy, SplitsAndCoalescesBackToWholeBlocks)
{
	// 16 MiB starting at 4 MiB, which is four blocks of order 10 (1024 pages of 4 KiB, 4 MiB
	// each).
	BuddyAllocator b(4 * kMiB, 16 * kMiB);
	uint64_t p0, p1, p2;
	ASSERT_TRUE(b.alloc(0, &p0));
	ASSERT_TRUE(b.alloc(0, &p1));
	ASSERT_TRUE(b.alloc(10, &p2));
	// Both single pages are split from the first 4 MiB block, so the order 10 request has to take
	// the next one, at 8 MiB.
	EXPECT_EQ(p0, 4 * kMiB);
	EXPECT_EQ(p1, 4 * kMiB + 4096);
	EXPECT_EQ(p2, 8 * kMiB);
	EXPECT_FALSE(b.free(p0, 1)) << "wrong order";
	EXPECT_TRUE(b.free(p0, 0));
	EXPECT_FALSE(b.free(p0, 0)) << "double free";
	EXPECT_TRUE(b.free(p1, 0));
	EXPECT_TRUE(b.free(p2, 10));
	// everything coalesced: four 4 MiB blocks again
	uint64_t p;
	// Four order 10 blocks can be had again only if the split block merged completely; after them
	// not even one page is left.
	for (int i = 0; i < 4; i++)
		EXPECT_TRUE(b.alloc(10, &p));
	EXPECT_FALSE(b.alloc(0, &p));
}

// The knobs act on one allocator in turn, so each step depends on the state the earlier ones left.
TEST(Buddy, Knobs)
{
	BuddyAllocator b(0, 64 * kMiB);
	uint64_t p, q;
	b.set_hand_out(BuddyAllocator::HandOut::highest_first);
	ASSERT_TRUE(b.alloc(10, &p));
	ASSERT_TRUE(b.alloc(10, &q));
	EXPECT_EQ(p, 60 * kMiB);
	EXPECT_EQ(q, 56 * kMiB);
	b.set_max_order(9);
	EXPECT_FALSE(b.alloc(10, &p));
	// The limit counts bytes already held. Room for 2 MiB more is used up by one order 9 block,
	// and the next page is refused although free memory remains.
	b.set_limit(b.held_bytes() + 2 * kMiB);
	EXPECT_TRUE(b.alloc(9, &p));
	EXPECT_FALSE(b.alloc(0, &p)) << "RAM limit";
	// Zero lifts the limit again.
	b.set_limit(0);
	b.set_script({12 * kMiB + 8192});
	ASSERT_TRUE(b.alloc(1, &p));
	EXPECT_EQ(p, 12 * kMiB + 8192);
	// One more allocation succeeds, then the allocator reports failure.
	b.set_fail_after(1);
	EXPECT_TRUE(b.alloc(0, &p));
	EXPECT_FALSE(b.alloc(0, &p));
}

TEST(KernelStandIn, TwoCardsGetTwoInterfaces)
{
	KMachine m({.ram = 2ull << 30, .cards = 2, .cpus = 2});
	ASSERT_EQ(m.load("rx_stream_buf_size=1 tx_stream_buf_size=1"), 0);
	EXPECT_EQ(kshim_netdev_names(), (std::vector<std::string> {"tov0", "tov1"}));
	// The register window address differs per card, which proves that the name reaches the right
	// adapter.
	EXPECT_EQ(ctl(VR_CMD_DEV_MEM, 0, VR_IOCTL_CMD, "tov1").w0, m.pci(1).bar_phys());
	EXPECT_EQ(ctl(VR_CMD_DEV_MEM, 0, VR_IOCTL_CMD, "tov9").rc, -ENODEV);
	m.unload();
	EXPECT_TRUE(kshim_netdev_names().empty());
	EXPECT_EQ(m.card(1).writes_to(VR_REG_RESET).back(), uint64_t {VR_RESET_UNLOAD});
	EXPECT_EQ(m.pages().held_bytes(), 0u);
}

TEST(KernelStandIn, WatchdogRunsOncePerSecondUntilRemoved)
{
	KMachine m;
	ASSERT_EQ(m.load(kSmall), 0);
	m.card().set_reg64(VR_REG_PORT_RX_PKTS(0), 1);
	// armed for one second after the timer was prepared in the probe
	long first = kshim_run_due_timers();
	ASSERT_GT(first, 0);
	ASSERT_LT(first, 1000);
	// Stops one millisecond short of the deadline to show that the timer does not fire early.
	kshim_clock_advance(static_cast<uint64_t>(first) - 1);
	EXPECT_EQ(m.adapter()->stats.rx_packets, 0u);
	kshim_clock_advance(1);
	EXPECT_EQ(m.adapter()->stats.rx_packets, 1u);
	m.card().set_reg64(VR_REG_PORT_RX_PKTS(0), 2);
	kshim_clock_advance(1000);
	// The statistic follows the card's running total: 1, then 2, and not the sum 3.
	EXPECT_EQ(m.adapter()->stats.rx_packets, 2u);
	EXPECT_EQ(kshim_run_due_timers(), 1000);
	m.unload();
	EXPECT_EQ(kshim_run_due_timers(), -1);
}

// A machine's timer thread asleep in kshim_wait_for_timers, for up to an
// hour here, wakes when a pending timer falls due, when a timer is added and
// when the machine stops; each step fails after 30 s instead of waiting out
// the hour.
TEST(KernelStandIn, ATimerThreadWakesForADueTimerANewTimerAndTheStop)
{
	kshim_reset();
	kshim_clock_set_virtual(false);
	constexpr long kHour = 3600 * 1000;
	constexpr auto kGiveUp = std::chrono::seconds(30);
	std::atomic<bool> run {true};
	static std::atomic<int> fired;
	fired = 0;
	timer_list t {};
	timer_setup(&t, [](timer_list *) { fired++; }, 0);
	auto waiting = [&] { return std::async(std::launch::async, [&] { kshim_wait_for_timers(kHour, run); }); };
	auto unblock = [&] {
		run = false;
		kshim_timers_wake();
	};

	t.expires = kshim_jiffies() + 20;
	add_timer(&t);
	auto due = waiting();
	if (due.wait_for(kGiveUp) != std::future_status::ready) {
		unblock();
		FAIL() << "the wait did not end when its pending timer fell due";
	}
	EXPECT_EQ(kshim_run_due_timers(), -1);
	EXPECT_EQ(fired.load(), 1);

	// Nothing pending: the thread waits the hour unless a new timer wakes
	// it.  The timer is added again until it does, since the thread may not
	// be waiting yet when it is first added.
	auto added = waiting();
	for (int i = 0; i < 300 && added.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready; i++) {
		del_timer_sync(&t);
		t.expires = kshim_jiffies() + kHour;
		add_timer(&t);
	}
	if (added.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
		unblock();
		FAIL() << "the wait did not end when a timer was added";
	}
	del_timer_sync(&t);

	auto stopped = waiting();
	unblock();
	EXPECT_EQ(stopped.wait_for(kGiveUp), std::future_status::ready) << "the wait did not end at the stop";
	EXPECT_EQ(fired.load(), 1);
	kshim_reset();
}

TEST(KernelStandIn, LoaderIgnoresUnknownParametersAndResetsTheOthers)
{
	KMachine m;
	ASSERT_EQ(m.load(std::string(kSmall) + " no_such=1 use_rule=0"), 0);
	EXPECT_TRUE(m.log_has("unknown parameter 'no_such' ignored"));
	EXPECT_EQ(use_rule, 0);
	m.unload();
	// Parameters are globals that outlive an unload within the test process, so the loader has to
	// restore the default of 1 itself.
	ASSERT_EQ(m.load(kSmall), 0);
	EXPECT_EQ(use_rule, 1);
	EXPECT_EQ(kshim_module_info("description"), "Talvo Virelan NIC driver");
	auto params = kshim_module_params();
	ASSERT_EQ(params.size(), 14u);
	EXPECT_EQ(params[0].name, "divided_mod_param");
	EXPECT_EQ(params[0].type, "array of int");
	EXPECT_EQ(params[0].perm, 0644u);
}

}  // namespace
}  // namespace vr::test
