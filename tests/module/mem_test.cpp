// The run-merging region allocator on the buddy page allocator.
#include <gtest/gtest.h>

#include "module_helpers.h"

namespace vr::test {
namespace {

constexpr uint64_t kBlock10 = 4ull << 20;

// A machine without cards, so the blocks counted by the page allocator are those taken through
// vr_alloc_mem.
class RegionAllocator : public ::testing::Test {
protected:
	RegionAllocator() : m({.ram = 1ull << 30, .cards = 0, .cpus = 8}) {}

	// Leaves the return code in rc, which the next call overwrites. The structure is returned on
	// failure too, so tests can check what vr_alloc_mem left in it.
	mem_info ask(unsigned pages, int cpu_id = -1)
	{
		mem_info mem {};
		mem.page_num = pages;
		mem.cpu_id = cpu_id;
		rc = vr_alloc_mem(&mem);
		return mem;
	}

	static uint64_t phys(const mem_info &mem) { return phys_of(mem); }

	// Both bits must agree on each page: a page with just one of them set counts neither as marked
	// nor as unmarked.
	bool pages_marked(const mem_info &mem, bool marked)
	{
		const unsigned long both = (1ul << PG_reserved) | (1ul << PG_locked);
		for (unsigned i = 0; i < mem.page_num; i++)
			if ((kshim_page_flags(phys(mem) + i * 4096ull) & both) != (marked ? both : 0))
				return false;
		return true;
	}

	KMachine m;
	int rc = 0;
};

// The smallest block used is order 1, so a request for one page is rounded up to two and page_num
// reports the rounded count.
TEST_F(RegionAllocator, OnePageTakesOneOrderOneBlock)
{
	mem_info mem = ask(1);
	ASSERT_EQ(rc, 1);
	EXPECT_EQ(mem.order, 1);
	EXPECT_EQ(mem.page_num, 2u);
	EXPECT_TRUE(m.log_has(", page_num = 2, order = 1\n"));
	EXPECT_TRUE(m.log_has("<6>\n Allocate mem from = "));
	EXPECT_EQ(m.pages().held(), (std::map<uint64_t, unsigned> {{phys(mem), 1}}));
	EXPECT_TRUE(pages_marked(mem, true));

	vr_free_mem(&mem);
	EXPECT_TRUE(pages_marked(mem, false));
	EXPECT_EQ(m.pages().held_blocks(), 0u);
	EXPECT_TRUE(m.log_has("<6>\n Free mem from="));
}

// 65537 pages are one more than 64 blocks of 1024, so the region grows to 65 blocks, 66560 pages.
TEST_F(RegionAllocator, LargeRegionIsTrimmedToWholeBlocks)
{
	mem_info mem = ask(65537);
	ASSERT_EQ(rc, 1);
	EXPECT_EQ(mem.order, 10);
	EXPECT_EQ(mem.page_num, 66560u);
	EXPECT_EQ(uint64_t {mem.page_num} * 4096, 272629760u);
	// exactly the region's 65 blocks are held, contiguous from its start
	auto held = m.pages().held();
	ASSERT_EQ(held.size(), 65u);
	// The held blocks come in address order, so stepping by one block size finds any gap or stray
	// block.
	uint64_t expect = phys(mem);
	for (const auto &[pa, order] : held) {
		EXPECT_EQ(pa, expect);
		EXPECT_EQ(order, 10u);
		expect += kBlock10;
	}
	EXPECT_TRUE(m.log_has("<6>\n Allocate mem from=")) << m.log();
	EXPECT_TRUE(pages_marked(mem, true));

	vr_free_mem(&mem);
	EXPECT_EQ(m.pages().held_blocks(), 0u);
	EXPECT_TRUE(pages_marked(mem, false));
}

// Each new block lies directly below the previous one and must be put in front of the run. Zero
// frees show that no block was taken beyond the 65 needed.
TEST_F(RegionAllocator, FallingAddressesBuildOneRunAtTheHead)
{
	m.pages().set_hand_out(sim::BuddyAllocator::HandOut::highest_first);
	mem_info mem = ask(65537);
	ASSERT_EQ(rc, 1);
	EXPECT_EQ(m.pages().frees(), 0u);
	EXPECT_EQ(m.pages().held_blocks(), 65u);
	EXPECT_EQ(phys(mem), m.pages().held().begin()->first);
}

TEST_F(RegionAllocator, BlockBetweenTwoRunsJoinsThem)
{
	// blocks of order 2 (16 KiB): 12 pages need three
	m.pages().set_max_order(2);
	const uint64_t b = 16384, a = 64ull << 20;
	// The third block touches the end of the first run and the start of the second. Unless both
	// sides are joined, no run reaches three blocks.
	m.pages().set_script({a, a + 2 * b, a + b});
	mem_info mem = ask(12);
	ASSERT_EQ(rc, 1);
	EXPECT_EQ(mem.order, 2);
	EXPECT_EQ(phys(mem), a);
	EXPECT_EQ(m.pages().frees(), 0u);
}

TEST_F(RegionAllocator, RunsOnBothSidesAreTrimmedAndGivenBack)
{
	m.pages().set_max_order(2);
	const uint64_t b = 16384, a = 64ull << 20;
	// a lone block below, then three adjacent blocks far above (the
	// middle one arrives last), then one beyond them
	m.pages().set_script({a + 10 * b, a, a + 12 * b, a + 20 * b, a + 11 * b});
	mem_info mem = ask(12);
	ASSERT_EQ(rc, 1);
	EXPECT_EQ(phys(mem), a + 10 * b);
	EXPECT_EQ(m.pages().held_blocks(), 3u);
	EXPECT_EQ(m.pages().frees(), 2u);
}

TEST_F(RegionAllocator, PageAllocatorRunningDryGivesEverythingBack)
{
	// Three blocks are handed out before the failure, far fewer than the 65 needed, and all three
	// must be returned.
	m.pages().set_fail_after(3);
	mem_info mem = ask(65537);
	EXPECT_EQ(rc, -1);
	EXPECT_EQ(mem.laddr, 0u);
	// The order and the rounded page count stay filled in after a failure, so a caller has to test
	// laddr or the return code.
	EXPECT_EQ(mem.order, 10);
	EXPECT_EQ(mem.page_num, 66560u);
	EXPECT_EQ(m.pages().allocations(), 3u);
	EXPECT_EQ(m.pages().held_blocks(), 0u);
	EXPECT_TRUE(m.log_has("<6>\n Allocate mem failed!\n"));
}

TEST_F(RegionAllocator, FullRunTableGivesUp)
{
	// order-1 blocks, every other one: no two merge
	m.pages().set_max_order(1);
	std::vector<uint64_t> script;
	// The script holds more blocks than the 101 that will be asked for, so it is the full run
	// table that ends the attempt and not a lack of blocks.
	for (int i = 0; i < 150; i++)
		script.push_back((64ull << 20) + 2ull * i * 8192);
	m.pages().set_script(script);
	mem_info mem = ask(1000);
	EXPECT_EQ(rc, -1);
	EXPECT_EQ(mem.laddr, 0u);
	// the first block, 99 more runs, and the block that found no entry
	EXPECT_EQ(m.pages().allocations(), 101u);
	EXPECT_EQ(m.pages().held_blocks(), 0u);
	EXPECT_TRUE(m.log_has("<6>\n Allocate mem failed!\n"));
}

// Asking for zero pages is refused even with memory available, with the same message as a real
// shortage; hence the line must appear twice.
TEST_F(RegionAllocator, NoMemoryAtAnyOrder)
{
	mem_info zero = ask(0);
	EXPECT_EQ(rc, -1);
	EXPECT_EQ(zero.laddr, 0u);
	m.pages().set_fail_after(0);
	mem_info none = ask(8);
	EXPECT_EQ(rc, -1);
	EXPECT_EQ(none.laddr, 0u);
	EXPECT_EQ(m.pages().held_blocks(), 0u);
	const std::string line = "<3>Error:No Mem for allocation!!!\n";
	size_t first = m.log().find(line);
	ASSERT_NE(first, std::string::npos);
	EXPECT_NE(m.log().find(line, first + 1), std::string::npos);
}

}  // namespace
}  // namespace vr::test
