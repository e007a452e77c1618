// Flash identification, I2C and the clock set-up.
#include <gtest/gtest.h>

#include "iic_utils.h"
#include "module_helpers.h"
#include "updata_utils.h"

namespace vr::test {
namespace {

using Op = ScriptedCard::IicOp;

// Register values for one bus, six per row. Row 0 belongs to registers 16 to 21 and is written
// after the others; rows 1 to 3 belong to registers 22 to 39, so row 2 starts at 22 + 6 * 1 = 28.
const int kRows[4][6] = {{0x88, 0x90, 0x50, 0xC0, 0x00, 0x00},
			 {0xD4, 0xA8, 0x51, 0xC3, 0x7B, 0x49},
			 {0x68, 0x68, 0x4D, 0xAD, 0x60, 0x00},
			 {0xD4, 0xA8, 0x51, 0xC3, 0x7B, 0x49}};

// What the controller sees on one bus when the synthesiser answers.
std::vector<Op> clock_bus(int bus)
{
	// The order matters because the result is compared element by element: 18 writes for rows 1 to
	// 3, one selection in register 64, then the 6 writes of row 0, 25 in all.
	std::vector<Op> ops;
	for (int j = 1; j <= 3; j++)
		for (int k = 0; k < 6; k++)
			ops.push_back({bus, 0x69, 22 + 6 * (j - 1) + k, kRows[j][k], true});
	ops.push_back({bus, 0x69, 64, 1, true});
	for (int k = 0; k < 6; k++)
		ops.push_back({bus, 0x69, 16 + k, kRows[0][k], true});
	return ops;
}

// Filters by bus and device but keeps the recorded order, so the result can still be compared as a
// sequence.
std::vector<Op> on_bus(const std::vector<Op> &ops, int bus, int dev)
{
	std::vector<Op> out;
	for (const Op &op : ops)
		if (op.bus == bus && op.dev == dev)
			out.push_back(op);
	return out;
}

TEST(Clock, ExactSequenceWithEveryDeviceAnswering)
{
	KMachine m;
	// This has to be set before the load, since the probe runs inside it. The digits 4321 come
	// back lowest first as the values 1, 2, 3, 4 written to register 64 for ports 0 to 3.
	m.card().set_reg64(VR_REG_CAPABILITY, 0x00004321000000CCull);
	ASSERT_EQ(m.load(kSmall), 0);
	std::vector<Op> expect;
	// Three buses with 25 writes each give 75 entries; the 8 port writes below bring the total to
	// 83.
	for (int bus = 1; bus <= 3; bus++) {
		std::vector<Op> b = clock_bus(bus);
		expect.insert(expect.end(), b.begin(), b.end());
	}
	// one frequency per port (ports 0 and 1 share bus 1), serdes on 2 and 3
	expect.push_back({1, 0x69, 64, 1, true});
	expect.push_back({1, 0x69, 64, 2, true});
	expect.push_back({2, 0x69, 64, 3, true});
	expect.push_back({2, 0x43, 0x7F, 0, true});
	expect.push_back({2, 0x43, 3, 0, true});
	expect.push_back({3, 0x69, 64, 4, true});
	expect.push_back({3, 0x43, 0x7F, 0, true});
	expect.push_back({3, 0x43, 3, 0, true});
	EXPECT_EQ(m.card().iic_ops(), expect);
	// every operation released the lock
	EXPECT_EQ(m.card().writes_to(VR_REG_IIC_LOCK).size(), expect.size());
}

// A device that does not answer is tolerated: the card still binds and nothing is logged as
// failed. A lock that never frees is different, as it makes the probe fail.
TEST(Clock, SilentSynthesiserOnBusTwoIsSkipped)
{
	KMachine m;
	m.card().set_iic_device(2, 0x69, false);
	ASSERT_EQ(m.load(kSmall), 0);
	EXPECT_TRUE(kshim_pci_bound(&m.pci()));
	std::vector<Op> ops = m.card().iic_ops();
	// each row stops at its first write; the selection is tried once
	EXPECT_EQ(on_bus(ops, 2, 0x69),
		  (std::vector<Op> {{2, 0x69, 22, 0xD4, true}, {2, 0x69, 28, 0x68, true},
				    {2, 0x69, 34, 0xD4, true}, {2, 0x69, 64, 1, true},
				    {2, 0x69, 16, 0x88, true}, {2, 0x69, 64, 0, true}}));
	EXPECT_TRUE(on_bus(ops, 2, 0x43).empty()) << "port 2 went on to the next port";
	// Bus 3 is unaffected by its silent neighbour: 25 set-up writes plus one frequency selection
	// make 26.
	EXPECT_EQ(on_bus(ops, 3, 0x69).size(), 26u);
	EXPECT_FALSE(m.log_has("failed"));
}

// Calls the I2C routines directly on a mapped register window, without loading the module, so the
// recorded operations come from the test alone.
class Iic : public ::testing::Test {
protected:
	Iic() : m({.ram = 256ull << 20, .cards = 1, .cpus = 8})
	{
		hw = ioremap(m.pci().bar_phys(), sim::PciDevice::kBarSize);
	}
	// The body runs before the members are destroyed, so the window is unmapped while the machine
	// still exists.
	~Iic() override { iounmap(hw); }

	KMachine m;
	void *hw;
};

TEST_F(Iic, LockThatNeverFreesTimesOutAfterSixReads)
{
	m.card().set_iic_lock_stuck(true);
	uint64_t t0 = kshim_clock_ms();
	EXPECT_EQ(iic_write(hw, 1, 0x69, 64, 1), -2);
	EXPECT_EQ(m.card().iic_lock_reads(), 6u);
	// Six reads take six milliseconds on the simulated clock, one per attempt.
	EXPECT_EQ(kshim_clock_ms() - t0, 6u);
	EXPECT_EQ(iic_read(hw, 1, 0x69, 64), -2);
	EXPECT_EQ(m.card().iic_lock_reads(), 12u);
	// The lock is taken before a command is issued, so a timeout leaves no operation on the bus.
	EXPECT_TRUE(m.card().iic_ops().empty());
}

// Return codes: 1 for an answered write, -1 for silence, and the timeout above gives -2. An
// answered read returns 0 here, so a caller must test for negative values and not for zero.
TEST_F(Iic, AnswersAndSilence)
{
	EXPECT_EQ(iic_write(hw, 3, 0x43, 3, 0), 1);
	EXPECT_EQ(iic_write(hw, 1, 0x43, 3, 0), -1);
	EXPECT_EQ(iic_read(hw, 1, 0x43, 3), -1);
	EXPECT_EQ(iic_read(hw, 1, 0x69, 5), 0);
	EXPECT_EQ(m.card().iic_ops().back(), (Op {1, 0x69, 5, 0, false}));
	EXPECT_EQ(m.card().reg64(VR_REG_IIC_CMD) >> 32, 0u);
}

TEST(Flash, IdentificationBlockAndMac)
{
	KMachine m;
	m.card().set_flash_word(0x7F0000, 0x0102);
	m.card().set_flash_word(0x7F0001, 0x0304);
	m.card().set_flash_word(0x7F003F, 0xBEEF);
	ASSERT_EQ(m.load(kSmall), 0);
	// After two fixed bytes come the first two flash words, low byte first: 0x0102 gives 02 01 and
	// 0x0304 gives 04 03.
	const uint8_t mac[6] = {0x76, 0x72, 0x02, 0x01, 0x04, 0x03};
	EXPECT_EQ(0, memcmp(kshim_netdev("tov0")->dev_addr, mac, 6));
	const user_flash_info &id = m.adapter()->flash_info->used_info;
	EXPECT_EQ(id.dev_id[0], 0x0102);
	EXPECT_EQ(reinterpret_cast<const uint16_t *>(&id)[63], 0xBEEF);

	// set the read configuration, 64 reads, set it back
	auto acc = m.card().flash_accesses();
	// Two configuration accesses, 64 word reads and two more configuration accesses make 68, so
	// word n is found at index 2 + n and the last one, 63, at 65.
	ASSERT_EQ(acc.size(), 68u);
	EXPECT_EQ(acc[0], std::make_pair(0xBDCFu, 0x10060u));
	EXPECT_EQ(acc[1], std::make_pair(0xBDCFu, 0x10003u));
	EXPECT_EQ(acc[2], std::make_pair(0x7F0000u, 0x200FFu));
	EXPECT_EQ(acc[65], std::make_pair(0x7F003Fu, 0x200FFu));
	EXPECT_EQ(acc[66], std::make_pair(0x3DDFu, 0x10060u));
	EXPECT_EQ(acc[67], std::make_pair(0x3DDFu, 0x10003u));
}

TEST(Flash, SilentFlashLeavesTheBlockZeroAndTheProbeGoesOn)
{
	KMachine m;
	// The flash does hold a word, so the zero block checked below results from the silence and not
	// from empty flash.
	m.card().set_flash_word(0x7F0000, 0x0102);
	m.card().set_flash_silent(true);
	ASSERT_EQ(m.load(kSmall), 0);
	EXPECT_TRUE(kshim_pci_bound(&m.pci()));
	EXPECT_TRUE(m.log_has("<3>Flash does not answer, card identification left zero.\n"));
	const uint8_t mac[6] = {0x76, 0x72, 0, 0, 0, 0};
	EXPECT_EQ(0, memcmp(kshim_netdev("tov0")->dev_addr, mac, 6));
	const user_flash_info zero {};
	EXPECT_EQ(0, memcmp(&m.adapter()->flash_info->used_info, &zero, sizeof(zero)));
	EXPECT_EQ(m.card().flash_accesses().size(), 1u) << "no access after the first unanswered one";
}

}  // namespace
}  // namespace vr::test
