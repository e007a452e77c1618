// The hash-to-stream tables.
#include <gtest/gtest.h>

#include <vector>

#include "module_helpers.h"

namespace vr::test {
namespace {

// Runs the table routines on a mapped register window without loading the module. Writes go
// through hw, while the results are read back from the simulated card.
class DividingTable : public ::testing::Test {
protected:
	DividingTable() : m({.ram = 256ull << 20, .cards = 1, .cpus = 8})
	{
		hw = ioremap(m.pci().bar_phys(), sim::PciDevice::kBarSize);
	}
	~DividingTable() override { iounmap(hw); }

	// Entries are 32 bits wide but lie 8 bytes apart, so hash value 255 is at base + 2040. Reading
	// goes through the card and works even while hw is unmapped.
	std::vector<uint32_t> table(unsigned long base)
	{
		std::vector<uint32_t> t;
		for (int h = 0; h < 256; h++)
			t.push_back(m.card().reg32(base + 8 * h));
		return t;
	}

	// Entries per stream number in a table.
	static std::vector<int> counts(const std::vector<uint32_t> &t, const std::vector<uint32_t> &streams)
	{
		std::vector<int> c;
		for (uint32_t s : streams)
			c.push_back(static_cast<int>(std::count(t.begin(), t.end(), s)));
		return c;
	}

	KMachine m;
	void __iomem *hw;
};

// One stream count and the entries expected for each stream, in stream order; the numbers add up
// to 256.
struct DivisionCase {
	int sn;
	std::vector<int> per_stream;
};

class Division : public DividingTable, public ::testing::WithParamInterface<DivisionCase> {};

// The 256 entries are shared evenly and the remainder goes to the first streams. With 6 streams,
// 256 / 6 is 42 with 4 left over, so four streams get 43 and two get 42.
TEST_P(Division, SpreadsTheHashValuesLowestStreamFirst)
{
	const DivisionCase &c = GetParam();
	std::vector<int> tbl;
	std::vector<uint32_t> streams;
	for (int i = 0; i < c.sn; i++) {
		// Numbers starting at 100 show that the table holds the listed stream numbers and not
		// their positions in the list.
		tbl.push_back(100 + i);
		streams.push_back(100 + i);
	}
	ASSERT_EQ(vr_config_stream_tbl(hw, c.sn, tbl.data(), VR_STREAM_IPV4), 1);
	std::vector<uint32_t> t = table(VR_REG_STREAM_TBL_V4);
	// Sorted entries mean that each stream owns one contiguous range of hash values.
	EXPECT_TRUE(std::is_sorted(t.begin(), t.end()));
	std::vector<int> got = counts(t, streams);
	// The case with 64 streams leaves per_stream empty; its expectation, 4 entries each, is built
	// here.
	if (c.sn == 64)
		EXPECT_EQ(got, std::vector<int>(64, 4));
	else
		EXPECT_EQ(got, c.per_stream);
}

INSTANTIATE_TEST_SUITE_P(Examples, Division,
			 ::testing::Values(DivisionCase {1, {256}}, DivisionCase {2, {128, 128}},
					   DivisionCase {3, {86, 85, 85}},
					   DivisionCase {6, {43, 43, 43, 43, 42, 42}},
					   DivisionCase {64, {}}),
			 [](const ::testing::TestParamInfo<DivisionCase> &i) {
				 return "Streams" + std::to_string(i.param.sn);
			 });

TEST_F(DividingTable, FamiliesFromTheParameter)
{
	// The element index is the stream number and its value picks the family: 1 for IPv4, 2 for
	// IPv6. Streams 0 and 1 therefore halve the first table, 2 and 3 the second.
	int param[64] = {1, 1, 2, 2};
	ASSERT_EQ(vr_init_divid_mod(hw, 4, param), 1);
	std::vector<uint32_t> v4 = table(VR_REG_STREAM_TBL_V4), v6 = table(VR_REG_STREAM_TBL_V6);
	EXPECT_EQ(v4[0], 0u);
	EXPECT_EQ(v4[127], 0u);
	EXPECT_EQ(v4[128], 1u);
	EXPECT_EQ(v4[255], 1u);
	EXPECT_EQ(v6[127], 2u);
	EXPECT_EQ(v6[128], 3u);
}

TEST_F(DividingTable, FamilyWithoutStreamsTakesTheFallback)
{
	int param[64] = {2, 0, 2};
	ASSERT_EQ(vr_init_divid_mod(hw, 3, param), 1);
	std::vector<uint32_t> v6 = table(VR_REG_STREAM_TBL_V6);
	EXPECT_EQ(counts(v6, {0, 1, 2}), (std::vector<int> {128, 0, 128}));
	EXPECT_EQ(v6[127], 0u);
	EXPECT_EQ(v6[128], 2u);
	// With no stream of its own, the IPv4 table is filled with one fallback value in all 256
	// entries.
	EXPECT_EQ(table(VR_REG_STREAM_TBL_V4), std::vector<uint32_t>(256, 0xC0C0C0C0u));
}

TEST_F(DividingTable, OtherValuesAndElementsBeyondTheStreamsAreIgnored)
{
	// With three streams, elements 3 and 4 are not looked at, and 3 and -1 select no family. That
	// leaves stream 2 for IPv4 and none for IPv6.
	int param[64] = {3, -1, 1, 1, 2};
	ASSERT_EQ(vr_init_divid_mod(hw, 3, param), 1);
	EXPECT_EQ(table(VR_REG_STREAM_TBL_V4), std::vector<uint32_t>(256, 2u));
	EXPECT_EQ(table(VR_REG_STREAM_TBL_V6), std::vector<uint32_t>(256, 0xC0C0C0C0u));
}

TEST_F(DividingTable, UnknownTableType)
{
	int tbl[1] = {0};
	EXPECT_EQ(vr_config_stream_tbl(hw, 1, tbl, 3), -1);
	EXPECT_TRUE(m.log_has("<3>Error:invalid stream_type in vr_config_stream_tbl.\n"));
}

TEST_F(DividingTable, LoadWritesBothTablesFromTheParameter)
{
	// The fixture's mapping is dropped before the module probes the card.
	iounmap(hw);
	ASSERT_EQ(m.load(std::string(kSmall) + " divided_mod_param=2,1"), 0);
	EXPECT_EQ(table(VR_REG_STREAM_TBL_V4), std::vector<uint32_t>(256, 1u));
	EXPECT_EQ(table(VR_REG_STREAM_TBL_V6), std::vector<uint32_t>(256, 0u));
	m.unload();
	// Mapped again because the fixture's destructor unmaps hw.
	hw = ioremap(m.pci().bar_phys(), sim::PciDevice::kBarSize);
}

}  // namespace
}  // namespace vr::test
