// The card's registers and small devices as the module drives them: the
// test plays the module's flash, I2C and clock set-up sequences exactly,
// through the model's register hooks, and checks what the card answers.
#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "card_model_rig.h"

namespace {

using vr::sim::card::CardConfig;
using vr::sim::card::IicDeviceConfig;
using vr::sim::card::IicOp;
using vr::test::CardModelRig;
using vr::test::wait_for;

// ---- the module's flash layer ----------------------------------------------

constexpr int kPatience = 1000;   // the module waits without bound; the test does not

// Polls at most kPatience times for the done bit. False means that the bit never showed, which is
// how the silent flash case below is recognised.
bool check_rspd_bit(CardModelRig &rig)
{
	for (int i = 0; i < kPatience; i++)
		if (rig.read32(VR_REG_FLASH_RESP) & VR_FLASH_RESP_DONE)
			return true;
	return false;
}

// The address goes in before the control word, so that the operation named by the control word
// finds its address in place. The result is whether the flash reported done.
bool write_to_flash(CardModelRig &rig, uint32_t addr, uint32_t data)
{
	rig.write32(VR_REG_FLASH_ADDR, addr);
	rig.write32(VR_REG_FLASH_CTRL, data);
	return check_rspd_bit(rig);
}

// The answer is the low 16 bits of the same response register that carries the done bit. A timeout
// is not reported here; it shows as a wrong word in the caller's comparison.
uint32_t read_flash(CardModelRig &rig, uint32_t addr, uint32_t data)
{
	write_to_flash(rig, addr, data);
	return rig.read32(VR_REG_FLASH_RESP) & 0xFFFF;
}

TEST(CardFlash, AnswersTheIdentificationReadWithTheConfiguredWords)
{
	CardConfig cfg;
	// With the rest of the block zero, the first, second and last words are the ones that stand
	// out, so a shift at either end of the 64 words breaks the comparison.
	cfg.flash_id.fill(0);
	cfg.flash_id[0] = 0x0102;
	cfg.flash_id[1] = 0x0304;
	cfg.flash_id[63] = 0xBEEF;
	CardModelRig rig(cfg);
	ASSERT_TRUE(rig.ok()) << rig.error();

	// The configuration value travels in the address register: after these two operations
	// flash_read_config() gives back 0xBDCF, the address operand and not the control word.
	ASSERT_TRUE(write_to_flash(rig, 0xBDCF, 0x10060));
	ASSERT_TRUE(write_to_flash(rig, 0xBDCF, 0x10003));
	EXPECT_EQ(rig.card->flash_read_config(), 0xBDCF);
	std::vector<uint16_t> words;
	// Both bounds are included: 0x7F0000 to 0x7F003F is 64 reads of one 16-bit word each, matching
	// the size of flash_id.
	for (uint32_t a = 0x7F0000; a <= 0x7F003F; a++)
		words.push_back(static_cast<uint16_t>(read_flash(rig, a, 0x200FF)));
	ASSERT_TRUE(write_to_flash(rig, 0x3DDF, 0x10060));
	ASSERT_TRUE(write_to_flash(rig, 0x3DDF, 0x10003));
	EXPECT_EQ(rig.card->flash_read_config(), 0x3DDF);

	EXPECT_EQ(words, std::vector<uint16_t>(cfg.flash_id.begin(), cfg.flash_id.end()));
	// The module's MAC: 76:72, then the first four bytes as stored.
	uint8_t bytes[4];
	// The copy relies on a little-endian host: word 0x0102 is stored as 02 01 and 0x0304 as 04 03,
	// which gives the byte order expected below.
	std::memcpy(bytes, words.data(), 4);
	EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 4), (std::vector<uint8_t> {0x02, 0x01, 0x04, 0x03}));
	EXPECT_EQ(rig.card->mac(), (std::array<uint8_t, 6> {0x76, 0x72, 0x02, 0x01, 0x04, 0x03}));
	// Outside the block the flash reads as erased; a status read says ready.
	EXPECT_EQ(read_flash(rig, 0x7F0040, 0x200FF), 0xFFFFu);
	// Address 0x7F0000 gave 0x0102 above. With another control word it gives the status instead,
	// so the control word decides what a read answers.
	EXPECT_EQ(read_flash(rig, 0x7F0000, 0x20070), 0x0080u);
}

TEST(CardFlash, DefaultBlockGivesA7672MacAndASilentFlashNeverFinishes)
{
	CardModelRig rig;
	ASSERT_TRUE(rig.ok()) << rig.error();
	EXPECT_EQ(rig.card->mac(), (std::array<uint8_t, 6> {0x76, 0x72, 0x00, 0x00, 0x00, 0x01}));
	// Word 1 is 0x0100, stored as 00 01, which is where the final 01 of the default MAC comes
	// from.
	EXPECT_EQ(read_flash(rig, 0x7F0001, 0x200FF), 0x0100u);

	CardConfig silent;
	silent.flash_answers = false;
	CardModelRig quiet(silent);
	ASSERT_TRUE(quiet.ok()) << quiet.error();
	// No done bit ever appears, so the call comes back false after its 1000 polls instead of
	// looping forever.
	EXPECT_FALSE(write_to_flash(quiet, 0x7F0000, 0x200FF));
}

// ---- the module's I2C layer and clock set-up -------------------------------

int iic_op(CardModelRig &rig, uint8_t bus, uint8_t dev, uint8_t addr, uint8_t data, bool write)
{
	int i;
	// Reading the lock register is also the attempt to take it: 0 means this caller now holds it,
	// anything else that it is taken. Five attempts are made.
	for (i = 0; i < 5; i++)
		if (rig.read64(VR_REG_IIC_LOCK) == 0)
			break;
	if (i == 5) {
		rig.read64(VR_REG_IIC_LOCK);
		return -2;
	}
	// Command layout: data in bits 0-7, register in 8-15, write flag in 16, device in 17-23, bus
	// in 24-26. Writing 1 to register 64 of device 0x69 on bus 1 gives 0x1D34001.
	uint64_t cmd = data | static_cast<uint32_t>(addr) << 8 | (write ? 1u : 0u) << 16 |
		       static_cast<uint32_t>(dev) << 17 | static_cast<uint32_t>(bus & 7) << 24;
	rig.write64(VR_REG_IIC_CMD, cmd);
	uint64_t res = 0;
	for (i = 0; i < 5; i++) {
		res = rig.read64(VR_REG_IIC_RESULT);
		if (res & VR_IIC_DONE)
			break;
	}
	// This return comes before the release below, so the lock stays held and the next operation
	// runs out of attempts at the lock loop. The hanging synthesiser case depends on that.
	if (i == 5) {
		rig.read64(VR_REG_IIC_RESULT);
		return -2;
	}
	// The lock is given back before the result is judged, so an operation that no device answered
	// (-1) does not block the next one.
	rig.write64(VR_REG_IIC_LOCK, 0);
	if (!(res & VR_IIC_VALID))
		return -1;
	// Callers tell three outcomes apart: -2 is a timeout, -1 means no device answered, and
	// anything else is success, with the register's value for a read.
	return write ? 1 : static_cast<int>(res & 0xFF);
}

// Row 0 goes to registers 16-21 and rows 1 to 3 to registers 22-39, six per row. The last value of
// row 3, 0x49, lands in 22 + 12 + 5 = 39.
const int kRows[4][6] = {
	{0x88, 0x90, 0x50, 0xC0, 0x00, 0x00},
	{0xD4, 0xA8, 0x51, 0xC3, 0x7B, 0x49},
	{0x68, 0x68, 0x4D, 0xAD, 0x60, 0x00},
	{0xD4, 0xA8, 0x51, 0xC3, 0x7B, 0x49},
};

// vr_init_clk_freq, as the module runs it with four ports.
int init_clk_freq(CardModelRig &rig)
{
	// Each bus gets rows 1 to 3, then register 64, then row 0: 18 + 1 + 6 = 25 writes when its
	// device answers.
	for (uint8_t b = 1; b <= 3; b++) {
		// The break leaves just the current row, so an unanswered device still sees the first
		// write of each row. A timeout is not checked in this loop; the write to register 64 that
		// follows meets it and ends the set-up.
		for (int j = 1; j <= 3; j++)
			for (int k = 0; k < 6; k++)
				if (iic_op(rig, b, 0x69, static_cast<uint8_t>(22 + 6 * (j - 1) + k),
					   static_cast<uint8_t>(kRows[j][k]), true) == -1)
					break;
		if (iic_op(rig, b, 0x69, 64, 1, true) == -2)
			return -1;
		for (int k = 0; k < 6; k++) {
			int r = iic_op(rig, b, 0x69, static_cast<uint8_t>(16 + k), static_cast<uint8_t>(kRows[0][k]), true);
			if (r == -1)
				break;
			if (r == -2)
				return -1;
		}
	}
	for (int i = 0; i < 4; i++) {
		// Each port has a 4-bit selector in the upper half of the capability word. With 0x00004321
		// there, port 0 gets 1 and port 3 gets 4.
		uint8_t sel = static_cast<uint8_t>((rig.read64(VR_REG_CAPABILITY) >> (32 + 4 * i)) & 0xF);
		// Ports 0 and 1 both map to bus 1, so port 1's selector overwrites port 0's in register
		// 64.
		uint8_t bus = static_cast<uint8_t>(i == 0 ? 1 : i);
		int r = iic_op(rig, bus, 0x69, 64, sel, true);
		if (r == -1)
			continue;
		if (r == -2)
			return -1;
		// Device 0x43 is written for ports 2 and 3, on the bus with the port's own number. If its
		// first write goes unanswered the second is not tried.
		if (i < 2)
			continue;
		r = iic_op(rig, static_cast<uint8_t>(i), 0x43, 0x7F, 0, true);
		if (r == -1)
			continue;
		if (r == -2)
			return -1;
		r = iic_op(rig, static_cast<uint8_t>(i), 0x43, 3, 0, true);
		if (r == -2)
			return -1;
	}
	// Unanswered devices do not count as failure; a timeout is what makes the set-up return -1.
	return 1;
}

TEST(CardIic, ClockSetUpReachesEverySynthesiserAndSerdes)
{
	CardConfig cfg;
	// Four different selectors, so that a value written for the wrong port shows up in the log.
	cfg.capability = 0x00004321000000CCull;
	CardModelRig rig(cfg);
	ASSERT_TRUE(rig.ok()) << rig.error();
	ASSERT_EQ(init_clk_freq(rig), 1);

	// The whole log is compared, order included. The last two fields of an entry are the write
	// flag and whether a device answered.
	std::vector<IicOp> want;
	for (uint8_t b = 1; b <= 3; b++) {
		for (int j = 1; j <= 3; j++)
			for (int k = 0; k < 6; k++)
				want.push_back({b, 0x69, static_cast<uint8_t>(22 + 6 * (j - 1) + k),
						static_cast<uint8_t>(kRows[j][k]), true, true});
		want.push_back({b, 0x69, 64, 1, true, true});
		for (int k = 0; k < 6; k++)
			want.push_back({b, 0x69, static_cast<uint8_t>(16 + k), static_cast<uint8_t>(kRows[0][k]), true, true});
	}
	want.push_back({1, 0x69, 64, 1, true, true});
	want.push_back({1, 0x69, 64, 2, true, true});
	for (uint8_t p = 2; p <= 3; p++) {
		want.push_back({p, 0x69, 64, static_cast<uint8_t>(p + 1), true, true});
		want.push_back({p, 0x43, 0x7F, 0, true, true});
		want.push_back({p, 0x43, 3, 0, true, true});
	}
	EXPECT_EQ(rig.card->iic_log(), want);
	// Each device keeps what was written: ports 0 and 1 share bus 1.
	EXPECT_EQ(rig.card->iic_register(1, 0x69, 64), 2);
	EXPECT_EQ(rig.card->iic_register(3, 0x69, 64), 4);
	// Register 39 is the last of row 3. Register 28, read next, is the first of row 2 (22 + 6),
	// hence 0x68.
	EXPECT_EQ(rig.card->iic_register(2, 0x69, 39), 0x49);
	EXPECT_EQ(iic_op(rig, 2, 0x69, 28, 0, false), 0x68);   // a read answers the register
	EXPECT_EQ(iic_op(rig, 5, 0x69, 28, 0, false), -1);     // nothing on bus 5
}

struct IicCase {
	const char *label;
	// GoogleTest finds this by argument-dependent lookup and prints the label in messages; without
	// it the case would be shown as raw bytes.
	friend void PrintTo(const IicCase &c, std::ostream *os) { *os << c.label; }
	std::function<void(CardConfig &)> configure;
	int result;              // of the clock set-up
	size_t answered;         // operations a device answered
};

class CardIicOptions : public ::testing::TestWithParam<IicCase> {};

TEST_P(CardIicOptions, ClockSetUpOutcome)
{
	CardConfig cfg;
	// The options must be applied before the rig is built, because the rig takes its configuration
	// in the constructor.
	GetParam().configure(cfg);
	CardModelRig rig(cfg);
	ASSERT_TRUE(rig.ok()) << rig.error();
	EXPECT_EQ(init_clk_freq(rig), GetParam().result);
	auto log = rig.card->iic_log();
	// The log can hold operations that no device answered, so its size alone would not do.
	EXPECT_EQ(static_cast<size_t>(std::count_if(log.begin(), log.end(), [](const IicOp &o) { return o.answered; })),
		  GetParam().answered);
}

IicDeviceConfig device(uint8_t bus, uint8_t addr, bool answers, bool hangs)
{
	return IicDeviceConfig {bus, addr, answers, hangs};
}

// The default count is 25 writes on each of three buses, four port selectors, and two writes to
// each of the two serdes: 83. A result delay of three reads still fits the five that iic_op
// allows.
INSTANTIATE_TEST_SUITE_P(
	Options, CardIicOptions,
	::testing::Values(
		IicCase {"default", [](CardConfig &) {}, 1, 3 * 25 + 4 + 4},
		IicCase {"done after three result reads", [](CardConfig &c) { c.iic_result_delay_reads = 3; }, 1, 83},
		// Bus 2's synthesiser is silent: each row is abandoned at its first
		// write, port 2 (and so its serdes) is skipped, the set-up succeeds.
		IicCase {"silent synthesiser on bus 2",
			 [](CardConfig &c) {
				 // The assignment replaces the default list as a whole, so the devices that should
				 // still answer have to be listed again.
				 c.iic_devices = {device(1, 0x69, true, false), device(2, 0x69, false, false),
						  device(3, 0x69, true, false), device(2, 0x43, true, false),
						  device(3, 0x43, true, false)};
			 },
			 1, 2 * 25 + 1 + 1 + 3},
		// No operation can take the lock: every one times out.
		IicCase {"stuck lock", [](CardConfig &c) { c.iic_lock_stuck = true; }, -1, 0},
		// Bus 1's synthesiser never finishes: the lock stays taken.
		IicCase {"hanging synthesiser",
			 [](CardConfig &c) { c.iic_devices[0].hangs = true; }, -1, 0}),
	[](const auto &info) {
		// GoogleTest accepts letters, digits and underscores in these names, so "stuck lock"
		// becomes "stuck_lock". Labels must stay distinct after the replacement.
		std::string s = info.param.label;
		for (char &ch : s)
			if (!isalnum(static_cast<unsigned char>(ch)))
				ch = '_';
		return s;
	});

// ---- identity, capability, link, retrain, reset, base time -----------------

TEST(CardRegisters, IdentityCapabilityAndLinkAreTheConfiguredOnes)
{
	CardModelRig rig;
	ASSERT_TRUE(rig.ok()) << rig.error();
	// Eight characters from the 64-bit identity plus the terminator.
	char name[9];
	vr_product_name_from_id(name, rig.read64(VR_REG_IDENTITY));
	EXPECT_STREQ(name, "VIRELAN4");
	uint64_t cap = rig.read64(VR_REG_CAPABILITY);
	for (uint64_t bit : {VR_CAP_PORT, VR_CAP_RULE, VR_CAP_TCP, VR_CAP_REGEX})
		EXPECT_NE(cap & bit, 0u);
	EXPECT_EQ(rig.read32(VR_REG_LINK), 0u) << "every link up: the module turns the carrier on";
	// Read-only registers come back after a stray store.
	rig.set_reg64(VR_REG_IDENTITY, 0);
	EXPECT_EQ(rig.read64(VR_REG_IDENTITY), vr::sim::card::kDefaultIdentity);

	// The link register has one bit per port, set while the link is down: port 2 down reads as 1
	// << 2 = 0x4.
	rig.card->set_link(2, false);
	EXPECT_EQ(rig.read32(VR_REG_LINK), 0x4u);
	rig.card->set_link(2, true);
	EXPECT_EQ(rig.read32(VR_REG_LINK), 0u);

	CardConfig cfg;
	// The name is read from the most significant byte down, so 0x41 to 0x48 come out as
	// "ABCDEFGH".
	cfg.identity = 0x4142434445464748ull;
	cfg.capability = VR_CAP_TCP;
	cfg.link_down = 0xF;
	CardModelRig other(cfg);
	ASSERT_TRUE(other.ok()) << other.error();
	vr_product_name_from_id(name, other.read64(VR_REG_IDENTITY));
	EXPECT_STREQ(name, "ABCDEFGH");
	EXPECT_EQ(other.read64(VR_REG_CAPABILITY), VR_CAP_TCP);
	EXPECT_EQ(other.read32(VR_REG_LINK), 0xFu);
}

TEST(CardRegisters, LinkRetrainRequestIsCountedPassedOnAndCleared)
{
	int calls = 0;
	CardConfig cfg;
	cfg.on_link_retrain = [&] { calls++; };
	CardModelRig rig(cfg);
	ASSERT_TRUE(rig.ok()) << rig.error();
	rig.write64(VR_REG_LINK_RETRAIN, 0x1FFFFFFFFull);
	// The same value is written again on purpose: a request is the write itself, not a change of
	// the register.
	rig.write64(VR_REG_LINK_RETRAIN, 0x1FFFFFFFFull);
	EXPECT_EQ(calls, 2);
	EXPECT_EQ(rig.card->link_retrain_requests(), 2u);
	EXPECT_EQ(rig.reg64(VR_REG_LINK_RETRAIN), 0u);
}

std::vector<uint8_t> udp_frame(uint16_t sport)
{
	vr::sim::card::PacketSpec s;
	s.sport = sport;
	s.payload_len = 100;
	return vr::sim::card::build_frame(s);
}

// Every counter the monitors read, summed.
uint64_t counter_sum(CardModelRig &rig)
{
	// The counters are unsigned, so a sum of 0 after a reset shows that each one of them is 0.
	uint64_t sum = 0;
	for (int p = 0; p < VR_PORTS; p++)
		for (uint64_t off = VR_REG_PORT_BASE(p); off < static_cast<uint64_t>(VR_REG_PORT_BASE(p + 1)); off += 8)
			sum += rig.reg64(off);
	for (uint64_t off = VR_REG_IP_V4_PKTS(0); off <= VR_REG_IP_UNKNOWN_BYTES; off += 8)
		sum += rig.reg64(off);
	for (uint64_t off : {uint64_t {VR_REG_RX_ERROR_PKTS0}, uint64_t {VR_REG_RX_ERROR_PKTS1}, uint64_t {VR_REG_RX_ERROR_BYTES}})
		sum += rig.reg64(off);
	for (int sid = 0; sid < VR_MAX_STREAMS; sid++)
		for (uint64_t off = VR_REG_RX_PKTS(sid); off <= static_cast<uint64_t>(VR_REG_RX_DROP_BYTES(sid)); off += 8)
			sum += rig.reg64(off);
	return sum;
}

class CardReset : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_TRUE(rig.ok()) << rig.error();
		rig.setup_rx(2, 1 << 20);
		rig.setup_tx(1, 1 << 20);
		rig.enable_ports(0x3);
		rig.write32(VR_REG_RX_READ_PTR(0, 0), 0);
		rig.write32(VR_REG_RX_READ_PTR(1, 0), 0);
		rig.fill_tables([](int) { return 0; });
		// The 8-byte frame is shorter than an Ethernet header, so the counters are fed with a
		// malformed frame as well as good ones.
		rig.inject(0, {udp_frame(1), udp_frame(2), std::vector<uint8_t>(8, 0)});
		rig.inject(1, {udp_frame(3)});
		// The slot gets 0, which differs from the all-ones value that a datapath reset leaves, so
		// the tests can tell whether it was touched.
		rig.write64(VR_REG_RX_PRIV_SLOT(0), 0);
		// Without these two checks a reset test could pass on registers that were 0 from the
		// start.
		ASSERT_NE(counter_sum(rig), 0u);
		ASSERT_NE(rig.reg32(VR_REG_RX_WRITE_PTR(0)), 0u);
	}
	CardModelRig rig;
};

TEST_F(CardReset, FlagTwoFromTheModuleClearsEveryCounterAndNothingElse)
{
	// Taken before the reset, to show that the counters flag leaves the ring position alone.
	uint32_t w = rig.reg32(VR_REG_RX_WRITE_PTR(0));
	rig.write32(VR_REG_RESET, VR_RESET_COUNTERS);
	EXPECT_EQ(counter_sum(rig), 0u);
	EXPECT_EQ(rig.reg32(VR_REG_RESET), 0u);
	EXPECT_EQ(rig.reg32(VR_REG_RX_WRITE_PTR(0)), w);
	EXPECT_EQ(rig.reg64(VR_REG_RX_PRIV_SLOT(0)), 0u);
	// Counting goes on from 0.
	rig.inject(0, {udp_frame(4)});
	EXPECT_EQ(rig.reg64(VR_REG_PORT_RX_PKTS(0)), 1u);
}

TEST_F(CardReset, FlagTwoStoredByAProcessIsActedOnByTheRunningCard)
{
	rig.card->start();
	// This is a plain store that runs no write hook, so the card has to be running to notice it,
	// and the test waits for the register to return to 0.
	rig.set_reg32(VR_REG_RESET, VR_RESET_COUNTERS);
	EXPECT_TRUE(wait_for([&] { return rig.reg32(VR_REG_RESET) == 0; }));
	EXPECT_EQ(counter_sum(rig), 0u);
}

TEST_F(CardReset, FlagOneRestartsPositionsAndForgetsPrivilegedSlots)
{
	rig.write32(VR_REG_RESET, VR_RESET_DATAPATH);
	EXPECT_EQ(rig.reg32(VR_REG_RX_WRITE_PTR(0)), 0u);
	EXPECT_EQ(rig.reg64(VR_REG_RX_PRIV_SLOT(0)), ~0ull);
	EXPECT_NE(counter_sum(rig), 0u);
	// The next record goes to the start of the ring.
	rig.write32(VR_REG_RX_READ_PTR(0, 0), 0);
	auto f = udp_frame(5);
	rig.inject(0, {f});
	// This spot held frame 1 before the reset. The source port differs, so leftover bytes would
	// fail the comparison.
	EXPECT_EQ(std::memcmp(rig.rx_buf(0) + VR_PKT_HEADER_LEN, f.data(), f.size()), 0);
}

TEST(CardRegisters, RecordTimeIsBaseTimePlusElapsedHostTime)
{
	CardModelRig rig;
	ASSERT_TRUE(rig.ok()) << rig.error();
	rig.setup_rx(1, 1 << 20);
	rig.enable_ports(1);
	rig.write32(VR_REG_RX_READ_PTR(0, 0), 0);
	// Seconds are in the upper 32 bits and nanoseconds in the lower. The start is 1000 ns short of
	// a full second, so the elapsed time will usually carry into the seconds.
	rig.write64(VR_REG_BASE_TIME, (1000000ull << 32) + 999999000ull);
	rig.inject(0, {udp_frame(1)});
	pkt_header h;
	std::memcpy(&h, rig.rx_buf(0), sizeof(h));
	// 1000000.999999 s plus the little time since the write.
	EXPECT_GE(h.time.sec, 1000000u);
	EXPECT_LT(h.time.sec, 1000000u + 60);
	// nsec5 counts steps of 5 ns, so a full second is 200000000 steps and a valid value stays
	// below that.
	EXPECT_LT(h.time.nsec5, 200000000u);
	// The lower bound on the fraction holds just while the second has not rolled over; after the
	// carry the fraction starts again near 0.
	if (h.time.sec == 1000000u) {
		EXPECT_GE(h.time.nsec5, 999999000u / 5);
	}
}

}  // namespace
