// What the rule filter writes into the card's registers: the hash mask
// table, the log, reset and forward settings, ratio rules and the one-value
// settings; through the real mapping path on the test double of a card.
#include <arpa/inet.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "fake_card.h"
#include "rule_card.h"
#include "rule_utils.h"

namespace {

using vr::test::capture_stderr;
using vr::test::capture_stdout;
using vr::test::FakeCard;
using vr::test::RuleCard;

// Drives the settings functions with small text files or plain values and checks what they leave
// in the registers of a simulated card. A test opens the device, writes markers into registers,
// calls the library, then reads the same registers back through the card object. The markers show
// whether a register was written, partly kept or left alone. Tables of input lines feed one test
// body for the settings and one for the ratio parser, which needs no card. Calls within a test
// share one handle and one card, so a later step sees what an earlier one left behind.
class RuleSettingsTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_TRUE(card.ok()) << card.error();
		ASSERT_EQ(device_open(const_cast<char *>("tovfake0"), &dh), 1);
		// mkdtemp replaces the XXXXXX in place, so the template has to be a writable array and not
		// a string literal.
		char templ[] = "/tmp/vr-rule-set-XXXXXX";
		dir = ::mkdtemp(templ);
	}
	void TearDown() override
	{
		// The handle starts zeroed, so the pointer is null in tests that never take a rule slot. A
		// handler is detached while the device is still open.
		if (dh.rule_hdlr != nullptr)
			rule_dettach_handler(&dh);
		device_close(&dh);
		std::filesystem::remove_all(dir);
	}
	// The counter gives successive files new names, f0, f1 and so on. The stream is a temporary
	// that closes at the end of its statement, so the content is on disk before the path is
	// returned.
	std::string file(const std::string &content)
	{
		const std::string p = dir + "/f" + std::to_string(files++);
		std::ofstream(p) << content;
		return p;
	}
	// The table loader takes no count of its own, so the count must be set first. It returns 0 on
	// success, whereas the log settings return 1.
	int masks(int count, const std::string &content)
	{
		rule_config_hash_calcnt(&dh, count);
		std::string p = file(content);
		return rule_config_hash_masktbl(&dh, p.data());
	}
	int sendlog(const std::string &content)
	{
		std::string p = file(content);
		return rule_config_sendlog(&dh, p.data());
	}
	uint64_t reg(unsigned long off) const { return card.reg64(off); }

	FakeCard card;
	// Built from the card, so it has to be declared after it; members are destroyed in reverse
	// order.
	RuleCard rules {card};
	dev_handler dh {};
	std::string dir;
	int files = 0;
};

// ---- hash mask table -----------------------------------------------------------

TEST_F(RuleSettingsTest, MaskFileFillsTheTableUpToTheCount)
{
	// A marker just past the three counted entries; it must survive the load.
	card.set_reg64(VR_REG_RULE_MASK(3), 0x5555);
	std::string err = capture_stderr([&] {
		EXPECT_EQ(masks(3, "# masks\n1111100\n\n111\n  0101 100  # sip and dport\n0001100\n1000000\n"), 0);
	});
	EXPECT_EQ(err, "");
	EXPECT_EQ(reg(VR_REG_RULE_MASK(0)), 0x7Cu);
	EXPECT_EQ(reg(VR_REG_RULE_MASK(1)), 0x2Cu);
	EXPECT_EQ(reg(VR_REG_RULE_MASK(2)), 0x0Cu);
	EXPECT_EQ(reg(VR_REG_RULE_MASK(3)), 0x5555u);  // lines after the count are not read
	// A negative count goes out sign-extended, so -1 sets all 64 bits.
	rule_config_hash_calcnt(&dh, -1);
	EXPECT_EQ(reg(VR_REG_RULE_HASH_CALCNT), ~0ull);
}

TEST_F(RuleSettingsTest, MaskFileFailures)
{
	struct Case {
		int count;
		const char *content;
		const char *err;
		int written;  // masks written before the failure
	} cases[] = {
		{3, "1111\n0111\n", "\nError: hash count is not fit for the count of rule mask file!\n", 2},
		{2, "1111\n1211\n", "invalide binary string.\n", 1},
		{2, "10000000000000000000000000000000\n", "", 0},  // bit 31: not a 31-bit value
		{0, "1111\n", "\nError: rule hash count 0 is invalid, must be 1~256!\n", 0},
		{-3, "1111\n", "\nError: rule hash count -3 is invalid, must be 1~256!\n", 0},
		{257, "1111\n", "\nError: rule hash count 257 is invalid, must be 1~256!\n", 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.content);
		// The cases share one card, so the marker is put back before each. No mask in the table
		// equals 0xEEEE, so a changed register means a written one.
		for (int k = 0; k < 4; k++)
			card.set_reg64(VR_REG_RULE_MASK(k), 0xEEEE);
		std::string err = capture_stderr([&] { EXPECT_EQ(masks(c.count, c.content), -1); });
		EXPECT_EQ(err, c.err);
		// Entries before the failing line stay written. For 1111 then 1211 with a count of 2,
		// entry 0 has changed and entries 1 to 3 still hold the marker.
		for (int k = 0; k < 4; k++)
			EXPECT_EQ(reg(VR_REG_RULE_MASK(k)) != 0xEEEE, k < c.written) << k;
	}
	std::string missing = dir + "/none";
	// The count is still 257 from the last case, yet the open error is the sole message: a file
	// that can't be opened is reported ahead of a bad count.
	std::string err = capture_stderr([&] { EXPECT_EQ(rule_config_hash_masktbl(&dh, missing.data()), -1); });
	EXPECT_EQ(err, "\nError: open rule mask file " + missing + " failed!\n");
}

// ---- log, reset and forward settings ---------------------------------------

TEST_F(RuleSettingsTest, AnEmptySettingsFileWritesTheDefaultsAndNothingElse)
{
	// The six switches that fall back to 0 when the file does not name them. They are preset to 7
	// so that the write of 0 shows.
	const unsigned long end_regs[] = {VR_REG_TRUNC_FWD_ENABLE, VR_REG_CHANGE_TRUNC_FWD_PORT,
					  VR_REG_CHANGE_TRUNC_FWD_DST_MAC, VR_REG_STREAM_FWD_ENABLE,
					  VR_REG_CHANGE_FWD_PORT, VR_REG_CHANGE_FWD_DST_MAC};
	for (unsigned long r : end_regs)
		card.set_reg64(r, 7);
	// The source port, server table and send ports have no default: without a line of their own
	// they keep what the card held.
	card.set_reg64(VR_REG_LOG_SRC_PORT, 0xDEAD);
	card.set_reg64(VR_REG_LOG_SERVER(0), 0xBEEF);
	card.set_reg64(VR_REG_SEND_PORTS, 0xF);
	EXPECT_EQ(sendlog(""), 1);
	EXPECT_EQ(card.reg32(VR_REG_SEND_MTU), 1500u);
	EXPECT_EQ(card.reg32(VR_REG_TCP_CHECKSUM), 1u);
	for (unsigned long r : end_regs)
		EXPECT_EQ(reg(r), 0u) << std::hex << r;
	EXPECT_EQ(reg(VR_REG_LOG_SRC_PORT), 0xDEADu);
	EXPECT_EQ(reg(VR_REG_LOG_SERVER(0)), 0xBEEFu);
	EXPECT_EQ(reg(VR_REG_SEND_PORTS), 0xFu);
}

// One or more settings lines and the value one register must hold afterwards.
struct SettingCase {
	const char *lines;
	unsigned long reg;
	uint64_t value;
	// When false, just the low 32 bits are compared.
	bool wide;  // a 64-bit register
};

// GoogleTest finds this by argument lookup and prints the settings text for a failing parameter
// instead of its raw bytes.
void PrintTo(const SettingCase &c, std::ostream *os) { *os << '"' << c.lines << '"'; }

class SettingLines : public RuleSettingsTest, public ::testing::WithParamInterface<SettingCase> {};

TEST_P(SettingLines, WriteTheirRegister)
{
	const SettingCase &c = GetParam();
	// The pattern exposes kept bits. With log port 2 and reset port 1 the low four bits become 2 *
	// 4 + 1 = 9, while the A digits in bits 4 to 15 stay, giving 0xAAA9.
	card.set_reg64(c.reg, 0xAAAAAAAAAAAAAAAAull);
	// The output is captured to keep it out of the test log; it is not compared here.
	std::string out = capture_stdout([&] { EXPECT_EQ(sendlog(c.lines), 1); });
	if (c.wide)
		EXPECT_EQ(reg(c.reg), c.value) << std::hex << reg(c.reg);
	else
		EXPECT_EQ(card.reg32(c.reg), static_cast<uint32_t>(c.value)) << std::hex << card.reg32(c.reg);
}

// Worked values: RandomMax=1000 gives 1000 - 768 = 232 in the upper half and the key 3 in the
// lower, 0x00E80003. Without RandomMax the subtraction starts from 0 and wraps to 0xFD000003.
// Forward ports are hex bytes filled from the top of a 32-bit word, so 1:2 is 0x01020000; ff sets
// bit 31, and the sign extends through the 64-bit register. Key names are case-sensitive: Sendmtu
// is passed over and the MTU gets its default of 1500.
INSTANTIATE_TEST_SUITE_P(
	Table, SettingLines,
	::testing::Values(
		SettingCase {"LocalHostIPDevice=lo\n", VR_REG_LOCAL_IP, 0x7F000001, false},
		SettingCase {"Srcport=65535\n", VR_REG_LOG_SRC_PORT, 65535, false},
		SettingCase {"Srcport = 80\n", VR_REG_LOG_SRC_PORT, 80, false},
		SettingCase {"ServerPort=514\n", VR_REG_LOG_SERVER_PORT, 514, false},
		SettingCase {"LogSendDevice=x:2\nRstSendDevice=x:1\n", VR_REG_SEND_PORTS, 0xAAA9u, false},
		SettingCase {"LogDestMacAddr=00:1b:21:0a:0b:0c\n", VR_REG_LOG_DST_MAC, 0x001B210A0B0Cull, true},
		SettingCase {"RstDestMacAddr=00-1b-21-0a-0b-0d\n", VR_REG_RST_DST_MAC, 0x001B210A0B0Dull, true},
		SettingCase {"Device3SrcMacAddr=76:72:00:00:00:09\n", VR_REG_PORT_MAC(3), 0x767200000009ull, true},
		SettingCase {"trunc_fwd_dst_mac=02:00:00:00:00:01\n", VR_REG_TRUNC_FWD_DST_MAC, 0x020000000001ull, true},
		SettingCase {"fwd_dst_mac=02:00:00:00:00:02\n", VR_REG_FWD_DST_MAC, 0x020000000002ull, true},
		SettingCase {"RandomMax=1000\nRandomKey=3\n", VR_REG_SEND_RANDOM, (1000u - 768u) * 65536u + 3u, false},
		SettingCase {"RandomKey=3\n", VR_REG_SEND_RANDOM, (0u - 768u) * 65536u + 3u, false},
		SettingCase {"SendMTU=1400\n", VR_REG_SEND_MTU, 1400, false},
		SettingCase {"SendMTU=30\n", VR_REG_SEND_MTU, 30, false},
		SettingCase {"Tcpchecksum=0\n", VR_REG_TCP_CHECKSUM, 0, false},
		SettingCase {"trunc_fwd_enable=1\n", VR_REG_TRUNC_FWD_ENABLE, 1, true},
		SettingCase {"trunc_fwd_len=42\n", VR_REG_TRUNC_FWD_LEN, 42, true},
		SettingCase {"change_trunc_fwd_port_enable=1\n", VR_REG_CHANGE_TRUNC_FWD_PORT, 1, true},
		SettingCase {"trunc_fwd_port=1:2\n", VR_REG_TRUNC_FWD_PORT, 0x01020000, true},
		SettingCase {"change_trunc_fwd_dst_mac_enable=1\n", VR_REG_CHANGE_TRUNC_FWD_DST_MAC, 1, true},
		SettingCase {"stream_fwd_enable=-1\n", VR_REG_STREAM_FWD_ENABLE, ~0ull, true},
		SettingCase {"stream_fwd_pkt_num=5\n", VR_REG_STREAM_FWD_PKT_NUM, 5, true},
		SettingCase {"change_fwd_port_enable=1\n", VR_REG_CHANGE_FWD_PORT, 1, true},
		SettingCase {"fwd_port=ff\n", VR_REG_FWD_PORT, 0xFFFFFFFFFF000000ull, true},
		SettingCase {"fwd_port=1:2:3:4\n", VR_REG_FWD_PORT, 0x01020304, true},
		SettingCase {"change_fwd_dst_mac_enable=2\n", VR_REG_CHANGE_FWD_DST_MAC, 2, true},
		// The line has no '=': the reading stops there; what follows is not read.
		SettingCase {"SendMTU1400\nSrcport=80\n", VR_REG_LOG_SRC_PORT, 0xAAAAAAAAu, false},
		SettingCase {"Sendmtu=1400\n", VR_REG_SEND_MTU, 1500, false}));

TEST_F(RuleSettingsTest, HandleFieldsAndSendDevices)
{
	std::string out = capture_stdout([&] {
		EXPECT_EQ(sendlog("LogSendDevice=tov0:3\nRstSendDevice=x\nRstSendDevice=x:4\nMacSendDevice=m:1\n"
				  "LogDestMacAddr=00:1b:21:0a:0b:0c\nRstDestMacAddr=00-1b-21-0a-0b-0d\n"
				  "Device2SrcMacAddr=76:72:00:00:00:02\n"),
			  1);
	});
	// Two errors, one for the device without a port number and one for port 4. Neither stops the
	// reading, as the later lines still take effect.
	EXPECT_EQ(out, "\n ERROR: send devie error\n\n\n ERROR: send devie error\n\n");
	EXPECT_EQ(dh.tx_pkt_type2mac_port[0], 3);
	// Both reset lines were refused, so the zero from the fresh handle remains.
	EXPECT_EQ(dh.tx_pkt_type2mac_port[1], 0);
	EXPECT_EQ(dh.tx_pkt_type2mac_port[2], 1);
	const uint8_t log_mac[6] = {0x00, 0x1b, 0x21, 0x0a, 0x0b, 0x0c};
	EXPECT_EQ(std::memcmp(dh.tx_pkt_type2dst_mac[0], log_mac, 6), 0);
	const uint8_t zero[6] = {};
	EXPECT_EQ(std::memcmp(dh.tx_pkt_type2dst_mac[1], zero, 6), 0);  // '-': the register only
	const uint8_t port_mac[6] = {0x76, 0x72, 0, 0, 0, 2};
	EXPECT_EQ(std::memcmp(dh.tx_mac_port2mac_addr[2], port_mac, 6), 0);
	// Log port 3 sits in bits 2 and 3 and reset port 0 in bits 0 and 1: 3 * 4 + 0 = 0xC.
	EXPECT_EQ(card.reg32(VR_REG_SEND_PORTS) & 0xF, 0xCu);
	// The warning of an out-of-range MTU, which is used all the same.
	out = capture_stdout([&] { EXPECT_EQ(sendlog("SendMTU=2048\n"), 1); });
	EXPECT_EQ(out, "\nWARNING: send mtu invalid!\n");
	EXPECT_EQ(card.reg32(VR_REG_SEND_MTU), 2048u);
	out = capture_stdout([&] { EXPECT_EQ(sendlog("x\nSendMTU1400\nSrcport=80\n"), 1); });
	// The lone x is passed over silently; the reading stops at the longer line without an equals
	// sign.
	EXPECT_EQ(out, "\nERROR: error parse line: SendMTU1400 \n\n");
	// Stopping early still runs the end-of-file step, so the MTU falls back to 1500 from the 2048
	// set above.
	EXPECT_EQ(card.reg32(VR_REG_SEND_MTU), 1500u);
}

TEST_F(RuleSettingsTest, LogServersRepeatOverTheTable)
{
	EXPECT_EQ(sendlog("ServerIP=10.0.0.1\nServerIP = 10.0.0.2\nServerIP=10.0.0.3\n"), 1);
	// Three addresses are repeated in turn over 64 entries: entry 5 gets the third (5 % 3 = 2) and
	// entry 63 the first (63 % 3 = 0).
	for (int k = 0; k < 64; k++)
		EXPECT_EQ(reg(VR_REG_LOG_SERVER(k)), 0x0A000001u + static_cast<uint64_t>(k % 3)) << k;
	EXPECT_EQ(reg(VR_REG_LOG_SERVER(63)), 0x0A000001u);

	// No ServerIP line: the table stays.
	EXPECT_EQ(sendlog("Srcport=1\n"), 1);
	EXPECT_EQ(reg(VR_REG_LOG_SERVER(5)), 0x0A000003u);

	// More than 64: the surplus is refused, the table holds the first 64.
	std::string lines;
	for (int k = 0; k < 66; k++)
		lines += "ServerIP=10.1.0." + std::to_string(k + 1) + "\n";
	card.set_reg64(VR_REG_LOG_SERVER(64), 0x77);  // the register past the table
	std::string out = capture_stdout([&] { EXPECT_EQ(sendlog(lines), 1); });
	EXPECT_EQ(out,
		  "\nWARNING: more than 64 log servers, line ignored: ServerIP=10.1.0.65\n"
		  "\nWARNING: more than 64 log servers, line ignored: ServerIP=10.1.0.66\n");
	for (int k = 0; k < 64; k++)
		EXPECT_EQ(reg(VR_REG_LOG_SERVER(k)), 0x0A010001u + static_cast<uint64_t>(k)) << k;
	EXPECT_EQ(reg(VR_REG_LOG_SERVER(64)), 0x77u);

	// An unreadable address is 0.
	EXPECT_EQ(sendlog("ServerIP=10.1.0\n"), 1);
	// The one unreadable address still counts as an entry, so its 0 is repeated over the whole
	// table.
	EXPECT_EQ(reg(VR_REG_LOG_SERVER(0)), 0u);
	EXPECT_EQ(reg(VR_REG_LOG_SERVER(63)), 0u);
}

TEST_F(RuleSettingsTest, BadValuesEndTheProcess)
{
	// Several values lie one step outside the range: port 65535 and length 42 are accepted in the
	// table above, 65536 and 41 are not.
	struct Case {
		const char *bad;
		const char *message;
	} cases[] = {
		{"Srcport=65536", "\nError: src server port invalid!\n"},
		{"ServerPort=-1", "\nError: log server port invalid!\n"},
		{"trunc_fwd_len=41", "\nError: trunc forward length is invalid!\n"},
		{"stream_fwd_pkt_num=-1", "\nError: stream forward pkt num parameter is invalid!\n"},
		{"trunc_fwd_port=1:2:3:4:5", "\nError: trunc forward port is invalid!\n"},
		{"fwd_port=1:2:3:4:5", "\nError: forward port is invalid!\n"},
	};
	// The child is a fork that shares the card's memory with this process;
	// the card's request thread is not needed any more.
	GTEST_FLAG_SET(death_test_style, "fast");
	card.server().stop();
	for (const Case &c : cases) {
		SCOPED_TRACE(c.bad);
		// The end-of-file step would replace this 9 with the default 1500, so a surviving 9 proves
		// the process ended before it.
		card.set_reg32(VR_REG_SEND_MTU, 9);
		card.set_reg32(VR_REG_LOG_SRC_PORT, 0);
		// A good line on either side of the bad one: 99 must reach the card, 7 must not.
		std::string p = file(std::string("Srcport=99\n") + c.bad + "\nServerPort=7\n");
		// The child writes the card through the same memory: what it wrote
		// before the bad line stays, the end-of-file writes do not happen.
		EXPECT_EXIT(
			{
				std::fputs("child\n", stderr);
				capture_stdout([&] { rule_config_sendlog(&dh, p.data()); });
			},
			::testing::ExitedWithCode(255), "child");
		EXPECT_EQ(card.reg32(VR_REG_LOG_SRC_PORT), 99u);
		EXPECT_EQ(card.reg32(VR_REG_SEND_MTU), 9u);
		EXPECT_NE(card.reg32(VR_REG_LOG_SERVER_PORT), 7u);
	}
	// The message goes to standard output before the exit.
	std::string p = file("fwd_port=1:2:3:4:5\n");
	// The death test matches the child's standard error, so standard output is redirected there to
	// let the message be checked.
	EXPECT_EXIT(
		{
			::dup2(STDERR_FILENO, STDOUT_FILENO);
			rule_config_sendlog(&dh, p.data());
		},
		::testing::ExitedWithCode(255), "\nError: forward port is invalid!\n");
	std::string missing = dir + "/none";
	// A file that can't be opened returns -1 to the caller instead of ending the process.
	std::string out = capture_stdout([&] { EXPECT_EQ(rule_config_sendlog(&dh, missing.data()), -1); });
	EXPECT_EQ(out, "\nError: open send log config file " + missing + " failed!\n");
}

TEST_F(RuleSettingsTest, OneValueSettings)
{
	rule_config_rir_gap(&dh, 250);
	rule_config_prior_enable(&dh, 1);
	rule_config_filt_default_action(&dh, 3);
	EXPECT_EQ(card.reg32(VR_REG_RULE_REQ_GAP), 250u);
	EXPECT_EQ(card.reg32(VR_REG_RULE_PRIOR_ENABLE), 1u);
	EXPECT_EQ(card.reg32(VR_REG_RULE_FILT_DEFAULT), 3u);
}

// ---- ratio rules ---------------------------------------------------------------

struct RatioCase {
	const char *line;
	int rc;
	int id;
	// A byte is the running sum of the parts * 255 / total, rounded down. For 10:20:70 these are
	// 25, 76 and 255, or 0x19, 0x4C and 0xFF; bytes past the last part stay 0.
	uint64_t thresholds;  // t0 in the lowest byte
	const char *message;  // printed with the line
};

void PrintTo(const RatioCase &c, std::ostream *os) { *os << '"' << c.line << '"'; }

class RatioLines : public ::testing::TestWithParam<RatioCase> {};

TEST_P(RatioLines, Parse)
{
	const RatioCase &c = GetParam();
	__u8 ratio[8] = {};
	int id = -1;
	// The parser takes a writable buffer, so it gets a copy; the expected message is built from
	// the untouched text.
	std::string line = c.line;
	std::string out = capture_stdout([&] { EXPECT_EQ(parse_ratio_rule(line.data(), ratio, &id), c.rc); });
	std::string expected;
	if (c.message != nullptr) {
		char buf[512];
		std::snprintf(buf, sizeof(buf), c.message, c.line);
		expected = buf;
	}
	EXPECT_EQ(out, expected);
	// The id and the thresholds are compared for accepted lines alone; other results leave them
	// unchecked.
	if (c.rc == 1) {
		EXPECT_EQ(id, c.id);
		uint64_t v = 0;
		// Runs from byte 7 down so that ratio[0] ends up lowest, the layout of the expected
		// values.
		for (int i = 7; i >= 0; i--)
			v = v << 8 | ratio[i];
		EXPECT_EQ(v, c.thresholds) << std::hex << v;
	}
}

// For a character that is not allowed in a number, such as a letter or a minus sign. It differs
// from the next text by a single space before the arrow, and the comparison is exact.
constexpr const char *kRatioIllegal = "\nError: Illegal rule ratio! --> %s\n";
// For a line whose characters are fine but whose form or range is not: id above 1024, more than
// eight parts, missing or misplaced separators, or parts that add up to nothing.
constexpr const char *kRatioShape = "\nError: Illegal rule ratio!  --> %s\n";

// Parts count modulo 256: 300:100 is taken as 44:100, so the first threshold is 44 * 255 / 144 =
// 77, or 0x4D, and 0:256 has a total of 0 and is refused. An empty last part counts as 0 and
// repeats the threshold 0xFF. Blank lines give -2 without a message.
INSTANTIATE_TEST_SUITE_P(
	Table, RatioLines,
	::testing::Values(RatioCase {"7;10:20:70", 1, 7, 0xFF4C19, nullptr},
			  RatioCase {"3;1", 1, 3, 0xFF, nullptr},
			  RatioCase {" 5 ; 300 : 100 \n", 1, 5, 0xFF4D, nullptr},
			  RatioCase {"1024;1", 1, 1024, 0xFF, nullptr},
			  RatioCase {"9;1:1:1:1:1:1:1:1", 1, 9, 0xFFDFBF9F7F5F3F1Full, nullptr},
			  RatioCase {"6;1:", 1, 6, 0xFFFF, nullptr},
			  RatioCase {"5;1:2#comment", 1, 5, 0xFF55, nullptr},
			  RatioCase {"", -2, 0, 0, nullptr}, RatioCase {" \t\n", -2, 0, 0, nullptr},
			  RatioCase {"1025;1", -1, 0, 0, kRatioShape},
			  RatioCase {"9;1:1:1:1:1:1:1:1:1", -1, 0, 0, kRatioShape},
			  RatioCase {"9", -1, 0, 0, kRatioShape}, RatioCase {"5;1;2", -1, 0, 0, kRatioShape},
			  RatioCase {"1:2;3", -1, 0, 0, kRatioShape}, RatioCase {"5;0:256", -1, 0, 0, kRatioShape},
			  RatioCase {"5;a:1", -1, 0, 0, kRatioIllegal}, RatioCase {"5;-1", -1, 0, 0, kRatioIllegal}));

TEST_F(RuleSettingsTest, RatioFileAndSwitches)
{
	// Fills in the handle's rule handler, which the ratio loader and the table writer below need.
	rules.take_slot(dh);
	rule_handler *rh = dh.rule_hdlr;
	// An id's entry is 8 bytes at id * 8. Id 4 is marked because the loader skips a line with #
	// anywhere in it, although the parser alone accepts a trailing comment.
	card.set_reg64(VR_WIN_RATIO_TABLE + 8 * 4, 0x1234);
	std::string p = file("7;10:20:70\n# 4;1\n4;1 # also skipped\n\n1024;1:3\n");
	EXPECT_EQ(ratio_rule_load(rh, p.data(), 0), 1);
	EXPECT_EQ(reg(VR_WIN_RATIO_TABLE + 8 * 7), 0xFF4C19u);
	EXPECT_EQ(reg(VR_WIN_RATIO_TABLE + 8 * 4), 0x1234u);
	EXPECT_EQ(reg(VR_WIN_RATIO_TABLE + 8 * 1024), 0xFF3Fu);

	p = file("8;1\n8x;1\n9;1\n");
	std::string out = capture_stdout([&] { EXPECT_EQ(ratio_rule_load(rh, p.data(), 0), -1); });
	// The second newline belongs to the line itself, which the loader passes on with its line end.
	EXPECT_EQ(out, "\nError: Illegal rule ratio! --> 8x;1\n\n");
	// Loading is not undone on an error: id 8, ahead of the bad line, is in the card, and id 9
	// after it is not.
	EXPECT_EQ(reg(VR_WIN_RATIO_TABLE + 8 * 8), 0xFFu);
	EXPECT_EQ(reg(VR_WIN_RATIO_TABLE + 8 * 9), 0u);
	std::string missing = dir + "/none";
	out = capture_stdout([&] { EXPECT_EQ(ratio_rule_load(rh, missing.data(), 0), -1); });
	EXPECT_EQ(out, "\nERROR: can't open ratio config file " + missing + "\n");

	__u8 t[8] = {1, 2, 3, 4, 5, 6, 7, 8};
	out = capture_stdout([&] { transtable_hw_write(rh, t, 1025, 0); });
	EXPECT_EQ(out, "\nError: ratio id 1025 invalid, must be 0~1024!\n");
	EXPECT_EQ(reg(VR_WIN_RATIO_TABLE + 8 * 1025), 0u);
	// Id 0 is valid, and t[0] lands in the lowest byte of the entry.
	transtable_hw_write(rh, t, 0, 0);
	EXPECT_EQ(reg(VR_WIN_RATIO_TABLE), 0x0807060504030201u);

	// The switch changes bit 0 alone: the preset 0xF0 must come through both turning on and
	// turning off. A value other than 0 or 1 is refused without a write.
	card.set_reg64(VR_REG_RULE_RATIO_CTRL, 0xF0);
	EXPECT_EQ(enable_rule_ratio(&dh, 1), 0);
	EXPECT_EQ(reg(VR_REG_RULE_RATIO_CTRL), 0xF1u);
	EXPECT_EQ(enable_rule_ratio(&dh, 2), -1);
	EXPECT_EQ(reg(VR_REG_RULE_RATIO_CTRL), 0xF1u);
	EXPECT_EQ(enable_rule_ratio(&dh, 0), 0);
	EXPECT_EQ(reg(VR_REG_RULE_RATIO_CTRL), 0xF0u);
	// A refused mask must leave the register untouched, so it is read back before the accepted one
	// is written.
	EXPECT_EQ(set_rule_ratio_mask(&dh, 0x1000), -1);
	EXPECT_EQ(reg(VR_REG_RULE_RATIO_MASK), 0u);
	EXPECT_EQ(set_rule_ratio_mask(&dh, 0xF001), 0);
	EXPECT_EQ(reg(VR_REG_RULE_RATIO_MASK), 0xF001u);
}

}  // namespace
