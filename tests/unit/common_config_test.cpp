// The card's switches: each case sets a register, runs one config call on an
// open handle and checks the register afterwards (and what was printed).
#include <functional>

#include <gtest/gtest.h>

#include "common_utils.h"
#include "fake_card.h"

namespace {

using vr::test::capture_stdout;
using vr::test::FakeCard;

// Runs the config calls as a table: a row names a register, the value it starts with, the call to
// make, and the value and output expected afterwards. The fixture builds a new virtual card and
// opens a handle on it for each row, so no register state carries over. The test body writes the
// starting value from the card's side, makes the call through the handle, then reads the register
// back from the card's side. A call therefore passes only if its store reached the card through
// the handle's mapping.
struct ConfigCase {
	// Becomes the test's name suffix, so it must be unique in the table and hold only letters,
	// digits and underscores.
	const char *label;
	// GoogleTest finds this by argument lookup and prints the label on failure instead of the
	// struct's raw bytes.
	friend void PrintTo(const ConfigCase &c, std::ostream *os) { *os << c.label; }
	unsigned long reg;
	// Picks the accessor width for both the initial store and the final check.
	bool wide;          // 64-bit register
	// Cut to 32 bits when the register is not wide.
	uint64_t before;
	std::function<void(dev_handler *)> call;
	// A 32-bit read is widened with zeros before the comparison, so a narrow row must leave the
	// upper half zero here.
	uint64_t after;
	// The whole of stdout during the call, compared by content; an empty string demands silence.
	const char *printed;
};

class ConfigTest : public ::testing::TestWithParam<ConfigCase> {
protected:
	void SetUp() override
	{
		// A fatal failure here skips the test body, but TearDown still runs.
		ASSERT_TRUE(card.ok()) << card.error();
		ASSERT_EQ(device_open(const_cast<char *>("tovfake0"), &dh), 1);
	}
	void TearDown() override { device_close(&dh); }

	FakeCard card;
	// Must start zeroed: device_open treats a handle that already carries a name as in use.
	dev_handler dh {};
};

TEST_P(ConfigTest, ChangesOnlyTheNamedBits)
{
	const ConfigCase &c = GetParam();
	if (c.wide)
		card.set_reg64(c.reg, c.before);
	else
		card.set_reg32(c.reg, static_cast<uint32_t>(c.before));
	// Only the call itself is captured, so output from opening the card cannot mix in.
	std::string out = capture_stdout([&] { c.call(&dh); });
	EXPECT_EQ(c.wide ? card.reg64(c.reg) : card.reg32(c.reg), c.after);
	EXPECT_EQ(out, c.printed);
}

// The config calls take a plain char pointer; the text stays a literal, so a callee may read it
// but not write it.
char *s(const char *text) { return const_cast<char *>(text); }

// Starting values hold bits outside the switch to show what survives. For the port string,
// character i drives bit i and only '1' sets it: "1010" turns 0xFFFF000A into 0xFFFF0005, and a
// short "1" clears bits 1 to 3. Keep-order is inverted: on clears bit 1, so 0x3 becomes 0x1. Regex
// turns on for exactly 1, so 2 clears bit 0. Upload at 0x1210 is bit 16 and is refused with a
// warning while bit 0 is set. Negative ints fill a wide register by sign extension: -2 ends in
// FFFE with all higher bits set.
INSTANTIATE_TEST_SUITE_P(
	Registers, ConfigTest,
	::testing::Values(
		ConfigCase {"mac_ports_1010", 0x0, false, 0xFFFF000A, [](dev_handler *d) { config_mac_ports(d, s("1010")); }, 0xFFFF0005, ""},
		ConfigCase {"mac_ports_0001", 0x0, false, 0x1230000F, [](dev_handler *d) { config_mac_ports(d, s("0001")); }, 0x12300008, ""},
		ConfigCase {"mac_ports_short", 0x0, false, 0x0000000E, [](dev_handler *d) { config_mac_ports(d, s("1")); }, 0x00000001, ""},
		ConfigCase {"mac_ports_other_chars", 0x0, false, 0xF0, [](dev_handler *d) { config_mac_ports(d, s("x1y1")); }, 0xFA, ""},
		ConfigCase {"send_gap", 0x10, false, 0, [](dev_handler *d) { config_txsend_gap(d, 96); }, 96, ""},
		ConfigCase {"ppp_fcs_on", 0x18, false, 0x1, [](dev_handler *d) { config_ppp_fcs_enable(d, 4); }, 0x3, ""},
		ConfigCase {"ppp_fcs_off_and_0x5", 0x18, false, 0xFF, [](dev_handler *d) { config_ppp_fcs_enable(d, 0); }, 0x5, ""},
		ConfigCase {"scramble_on", 0x18, false, 0x1, [](dev_handler *d) { config_scramble_enable(d, 1); }, 0x5, ""},
		ConfigCase {"scramble_off_and_0x3", 0x18, false, 0xFF, [](dev_handler *d) { config_scramble_enable(d, 0); }, 0x3, ""},
		ConfigCase {"defrag_on", 0x1210, false, 0x10000, [](dev_handler *d) { config_defrag_func_enable(d, 1); }, 0x10001, ""},
		ConfigCase {"defrag_off", 0x1210, false, 0x10001, [](dev_handler *d) { config_defrag_func_enable(d, 0); }, 0x10000, ""},
		ConfigCase {"frag_upload_refused_while_defrag", 0x1210, false, 0x1, [](dev_handler *d) { config_defrag_upload_enable(d, 1); }, 0x1,
			    "Warning:defrag enabled, your frag config is invalidation\n"},
		ConfigCase {"frag_upload_off_while_defrag", 0x1210, false, 0x10001, [](dev_handler *d) { config_defrag_upload_enable(d, 0); }, 0x1, ""},
		ConfigCase {"frag_upload_on", 0x1210, false, 0x0, [](dev_handler *d) { config_defrag_upload_enable(d, 1); }, 0x10000, ""},
		ConfigCase {"pkt_upload", 0x1240, true, 0, [](dev_handler *d) { config_pkt_upload_enable(d, 0xF000F000Full); }, 0xF000F000Full, ""},
		ConfigCase {"ipv6_bitmap", 0x1248, true, 0, [](dev_handler *d) { config_ipv6_hash_t4_bitmap(d, 0x8000000000000001ull); }, 0x8000000000000001ull, ""},
		ConfigCase {"store_scheme_sign_extended", 0x1250, true, 0, [](dev_handler *d) { config_store_pkts_scheme(d, -2); }, 0xFFFFFFFFFFFFFFFEull, ""},
		ConfigCase {"hash_mode_minus_one", 0x1270, true, 0, [](dev_handler *d) { config_hash_mode(d, -1); }, 0xFFFFFFFFFFFFFFFFull, ""},
		ConfigCase {"fill_hashid", 0x1278, true, ~0ull, [](dev_handler *d) { config_fill_hashid(d, 3); }, 3, ""},
		ConfigCase {"iplayer", 0x1280, true, 0, [](dev_handler *d) { config_iplayer(d, 2); }, 2, ""},
		ConfigCase {"ipv4_bitmap", 0x1290, true, 0, [](dev_handler *d) { config_ipv4_hash_t4_bitmap(d, 0xF0F0); }, 0xF0F0, ""},
		ConfigCase {"port_filter_on", 0x3000, false, 0x100, [](dev_handler *d) { config_port_enable(d, 1); }, 0x101, ""},
		ConfigCase {"port_filter_off", 0x3000, false, 0x103, [](dev_handler *d) { config_port_enable(d, 0); }, 0x102, ""},
		ConfigCase {"rule_filter_on", 0x3000, false, 0x1, [](dev_handler *d) { config_rule_enable(d, 1); }, 0x3, ""},
		ConfigCase {"rule_filter_off", 0x3000, false, 0x3, [](dev_handler *d) { config_rule_enable(d, 0); }, 0x1, ""},
		ConfigCase {"tcp_mng_on", 0x4000, false, 0x0, [](dev_handler *d) { config_tcp_mng_enable(d, 1); }, 0x1, ""},
		ConfigCase {"tcp_ooo_on", 0x4000, false, 0x0, [](dev_handler *d) { config_tcp_ooo_enable(d, 1); }, 0x2, ""},
		ConfigCase {"tcp_enable_on", 0x4000, false, 0x80, [](dev_handler *d) { config_tcp_enable(d, 1); }, 0x83, ""},
		ConfigCase {"tcp_enable_off_keeps_others", 0x4000, false, 0xF7, [](dev_handler *d) { config_tcp_enable(d, 0); }, 0xF4, ""},
		ConfigCase {"tcp_ooo_pkts", 0x4008, false, 0, [](dev_handler *d) { config_tcp_ooo_pkts_num(d, 12); }, 12, ""},
		ConfigCase {"regex_on", 0x5000, false, 0x0, [](dev_handler *d) { config_regex_enable(d, 1); }, 0x1, ""},
		ConfigCase {"regex_two_is_off", 0x5000, false, 0x3, [](dev_handler *d) { config_regex_enable(d, 2); }, 0x2, ""},
		ConfigCase {"regex_minus_one_is_off", 0x5000, false, 0x1, [](dev_handler *d) { config_regex_enable(d, -1); }, 0x0, ""},
		ConfigCase {"keep_order_on_clears", 0x5000, false, 0x3, [](dev_handler *d) { config_keep_order_enable(d, 1); }, 0x1, ""},
		ConfigCase {"keep_order_off_sets", 0x5000, false, 0x1, [](dev_handler *d) { config_keep_order_enable(d, 0); }, 0x3, ""},
		ConfigCase {"load_balance", 0x12020, false, 0, [](dev_handler *d) { config_load_balance_mode(d, 5); }, 5, ""},
		ConfigCase {"work_mode_sign_extended", 0x1C050, true, 0, [](dev_handler *d) { config_nic_work_mode(d, -3); }, 0xFFFFFFFFFFFFFFFDull, ""}),
	[](const auto &info) { return std::string(info.param.label); });

}  // namespace
