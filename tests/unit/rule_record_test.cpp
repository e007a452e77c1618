// The rule record: its byte layout, the rule line, the printed form, the
// normalisation, the hash and the IPv4 helpers.
#include <arpa/inet.h>

#include <cstring>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "fake_card.h"
#include "rule_card.h"
#include "rule_utils.h"

namespace {

using vr::test::capture_stdout;
using vr::test::CardRule;
using vr::test::decode_rule_bytes;

// Gives the host-order value that a record stores: ip(10, 1, 2, 3) is 0x0A010203, which appears in
// a byte dump as 03 02 01 0a.
constexpr uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) { return a << 24 | b << 16 | c << 8 | d; }

// Puts a space before each byte but the first. The buffer holds exactly a space, two digits and
// the terminating zero.
std::string hex(const void *p, size_t n)
{
	std::string s;
	char buf[4];
	for (size_t i = 0; i < n; i++) {
		std::snprintf(buf, sizeof(buf), i ? " %02x" : "%02x", static_cast<const uint8_t *>(p)[i]);
		s += buf;
	}
	return s;
}

// Goes through the raw 32 bytes instead of the struct's fields, so the tests compare the record
// with the byte layout and not with the compiler's own view of it.
CardRule view(const rule_ext &r)
{
	uint8_t b[32];
	std::memcpy(b, &r, sizeof(b));
	return decode_rule_bytes(b);
}

// ---- hash -------------------------------------------------------------------

TEST(RuleHash, ReferenceValues)
{
	struct Case {
		uint32_t sip, dip;
		uint16_t sport, dport;
		uint32_t hash;
	} cases[] = {
		{0, 0, 0, 0, 0},
		{1, 0, 0, 0, 0xeedd1bf4},
		{ip(10, 0, 0, 1), ip(10, 0, 0, 2), 1234, 80, 0x99df09c8},
		{ip(10, 0, 0, 1), ip(10, 0, 0, 2), 0, 0, 0xf7447cca},
		{ip(192, 168, 1, 1), 0, 0, 0, 0x03c9bff7},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.hash);
		EXPECT_EQ(compute_rule_hash_value_tuple4(c.sip, c.dip, c.sport, c.dport), c.hash);
		// The slot is the low 20 bits of the hash: 0x99df09c8 gives 0xf09c8.
		EXPECT_EQ(hash_tuple4_rule(c.sip, c.dip, c.sport, c.dport), static_cast<int>(c.hash & 0xFFFFF));
		// A rule and its endpoint swap share the home slot.
		EXPECT_EQ(compute_rule_hash_value_tuple4(c.dip, c.sip, c.dport, c.sport), c.hash);
	}
	EXPECT_EQ(hash_tuple4_rule(ip(10, 0, 0, 1), ip(10, 0, 0, 2), 1234, 80), 0xf09c8);
	EXPECT_EQ(compute_rule_hash_value_tuple4(ip(10, 0, 0, 1), ip(10, 0, 0, 2), 0, 0) & 0x3F, 10u);
}

// ---- the rule line and the record it gives ----------------------------------

TEST(RuleRecord, LayoutOfTheFields)
{
	rule_ext r {};
	char line[] = "3;1001;1;0;2;6;10.1.2.3;0;0;80;";
	ASSERT_EQ(str2rule(line, &r), 1);
	// sip, dip, then the ten packed fields (prior 0 here), by the bit table.
	EXPECT_EQ(hex(&r, 18), "03 02 01 0a 00 00 00 00 e9 03 00 00 00 00 0a 20 01 81");
	// The priority has five bits at the top of byte 16, so 16 sets its highest bit and turns 01
	// into 81.
	r.prior = 16;
	r.collision_count = 0x1234;
	r.ttd = 0xAABBCCDD;
	r.prev = -1;
	r.next = 7;
	EXPECT_EQ(hex(&r, 32),
		  "03 02 01 0a 00 00 00 00 e9 03 00 00 00 00 0a 20 81 81 34 12 dd cc bb aa ff ff ff ff 07 00 00 00");

	// Large values in every packed field show that none spills into its neighbour. The last byte,
	// a3, is filt 3, send 8 shifted by two and log 2 shifted by six: 0x03 + 0x20 + 0x80.
	rule_ext m {};
	m.rid = 0x1FFFFFFF;
	m.sport = 0xFFFF;
	m.dport = 0xFFFF;
	m.proto = 2;
	m.type = 15;
	m.prior = 16;
	m.filt = 3;
	m.send = 8;
	m.log = 2;
	EXPECT_EQ(hex(reinterpret_cast<uint8_t *>(&m) + 8, 10), "ff ff ff ff ff ff ff df 87 a3");
	// A free slot: the five priority bits clear, nothing else.
	m.prior = 0;
	EXPECT_EQ(hex(reinterpret_cast<uint8_t *>(&m) + 8, 10), "ff ff ff ff ff ff ff df 07 a3");
}

struct LineCase {
	const char *line;
	CardRule want;  // through the byte view; type is the stored type - 1
};

// googletest calls this to name a case in its output; without it the struct would be printed as
// raw bytes.
void PrintTo(const LineCase &c, std::ostream *os) { *os << '"' << c.line << '"'; }

class RuleLines : public ::testing::TestWithParam<LineCase> {};

TEST_P(RuleLines, GiveTheRecord)
{
	const LineCase &c = GetParam();
	// The record starts zeroed, so a priority of 0 at the end shows that the parser did not write
	// that field.
	rule_ext r {};
	std::string copy = c.line;
	std::string out = capture_stdout([&] { EXPECT_EQ(str2rule(copy.data(), &r), 1); });
	EXPECT_EQ(out, "");
	const CardRule got = view(r);
	EXPECT_EQ(got.sip, c.want.sip);
	EXPECT_EQ(got.dip, c.want.dip);
	EXPECT_EQ(got.rid, c.want.rid);
	EXPECT_EQ(got.sport, c.want.sport);
	EXPECT_EQ(got.dport, c.want.dport);
	EXPECT_EQ(got.proto, c.want.proto);
	EXPECT_EQ(got.type, c.want.type);
	EXPECT_EQ(got.filt, c.want.filt);
	EXPECT_EQ(got.send, c.want.send);
	EXPECT_EQ(got.log, c.want.log);
	EXPECT_EQ(got.prior, 0u);  // not a text field: untouched
}

// Takes the values as stored, not as written on a line: the type is one less, and the protocol is
// 0 for any, 1 for 6 and 2 for 17.
CardRule want(uint32_t sip, uint32_t dip, uint32_t rid, uint16_t sport, uint16_t dport, unsigned proto,
	      unsigned type, unsigned filt, unsigned send, unsigned log)
{
	CardRule r;
	r.sip = sip;
	r.dip = dip;
	r.rid = rid;
	r.sport = sport;
	r.dport = dport;
	r.proto = proto;
	r.type = type;
	r.filt = filt;
	r.send = send;
	r.log = log;
	return r;
}

// The rows include the limits. Rule id 536870911 is the largest that fits in 29 bits; 536870912 is
// one more, loses its top bit and is stored as 0. Type 16 is stored as 15.
INSTANTIATE_TEST_SUITE_P(
	Table, RuleLines,
	::testing::Values(
		LineCase {"3;1001;1;0;2;6;10.1.2.3;0;0;80;", want(ip(10, 1, 2, 3), 0, 1001, 0, 80, 1, 2, 1, 0, 2)},
		LineCase {"16;536870911;3;8;2;6;1.2.3.255;223.1.2.3;65535;65535;",
			  want(ip(1, 2, 3, 255), ip(223, 1, 2, 3), 536870911, 65535, 65535, 1, 15, 3, 8, 2)},
		LineCase {"1;536870912;0;0;0;17;10.0.0.1;10.0.0.2;53;0;",
			  want(ip(10, 0, 0, 1), ip(10, 0, 0, 2), 0, 53, 0, 2, 0, 0, 0, 0)},
		LineCase {"2;7;0;1;0;0;0;192.168.1.1;0;443;", want(0, ip(192, 168, 1, 1), 7, 0, 443, 0, 1, 0, 1, 0)},
		// Blanks, tabs, a comment and the newline go; 1.5 reads as 1.
		LineCase {"  4 ; 9 ;1.5;0;1;\t6;10.0.0.1;0;1; 2;  # note\n",
			  want(ip(10, 0, 0, 1), 0, 9, 1, 2, 1, 3, 1, 0, 1)},
		// The standard conversion reads a leading 0 as octal.
		LineCase {"1;1;0;0;0;6;010.1.1.1;0;0;0;", want(ip(8, 1, 1, 1), 0, 1, 0, 0, 1, 0, 0, 0, 0)},
		LineCase {"1;1;0;0;0;6;10.0.0.1;00;0;0;", want(ip(10, 0, 0, 1), 0, 1, 0, 0, 1, 0, 0, 0, 0)}));

// rc is -2 for a line that holds no rule at all and -1 for a rule that is refused. A null message
// means nothing may be printed.
struct BadCase {
	const char *line;
	int rc;
	const char *message;  // printed with the line
};

void PrintTo(const BadCase &c, std::ostream *os) { *os << '"' << c.line << '"'; }

class BadRuleLines : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadRuleLines, AreRefusedWithTheirMessage)
{
	const BadCase &c = GetParam();
	rule_ext r {};
	std::string copy = c.line;
	std::string out = capture_stdout([&] { EXPECT_EQ(str2rule(copy.data(), &r), c.rc); });
	std::string expected;
	if (c.message != nullptr) {
		char buf[512];
		// The message is itself the format, and its %s takes the line exactly as it was passed in,
		// comments and blanks included.
		std::snprintf(buf, sizeof(buf), c.message, c.line);
		expected = buf;
	}
	EXPECT_EQ(out, expected);
}

// The two texts differ by one space before the arrow. kIllegal is for characters or empty fields
// that do not belong in a rule, kCount for a wrong number of fields.
constexpr const char *kIllegal = "\nError: Illegal rule! --> %s\n";
constexpr const char *kCount = "\nError: Illegal rule!  --> %s\n";

// Most rows break a single field, so the message shows which check refused the line. A plain 0
// address means any, but not on both sides: with the source 0, a destination of 0 is reported as
// the bad one. The last row has valid fields that do not go together, a send action with protocol
// 17.
INSTANTIATE_TEST_SUITE_P(
	Table, BadRuleLines,
	::testing::Values(
		BadCase {"", -2, nullptr}, BadCase {"   \t \n", -2, nullptr}, BadCase {"# only a comment\n", -2, nullptr},
		BadCase {"3;1;1;0;2;6;10.1.2.3;0;0;80", -1, kCount},
		BadCase {"3;1;1;0;2;6;10.1.2.3;0;0;80;1;", -1, kCount},
		BadCase {"3;1;1;0;2;6;10.1.2.x;0;0;80;", -1, kIllegal},
		BadCase {"3;1;1;0;2;6;10.1.2.3;0;0;-80;", -1, kIllegal},
		BadCase {"3;;1;0;2;6;10.1.2.3;0;0;80;", -1, kIllegal},
		BadCase {"0;1;1;0;2;6;10.1.2.3;0;0;80;", -1, "\nError: rule type invalid! --> %s\n"},
		BadCase {"17;1;1;0;2;6;10.1.2.3;0;0;80;", -1, "\nError: rule type invalid! --> %s\n"},
		BadCase {"3;1;4;0;2;6;10.1.2.3;0;0;80;", -1, "\nError: rule filt action invalid! --> %s\n"},
		BadCase {"3;1;1;9;0;6;10.1.2.3;0;0;80;", -1, "\nError: rule send action invalid! --> %s\n"},
		BadCase {"3;1;1;0;3;6;10.1.2.3;0;0;80;", -1, "\nError: rule log action should be 0~2! --> %s\n"},
		BadCase {"3;1;1;0;2;1;10.1.2.3;0;0;80;", -1,
			 "\nError: rule protocol should be 0, 6, or 17! --> %s\n"},
		BadCase {"3;1;1;0;2;6;0.1.2.3;0;0;80;", -1, "\nError: rule src ip invalid! --> %s\n"},
		BadCase {"3;1;1;0;2;6;255.255.255.255;0;0;80;", -1, "\nError: rule src ip invalid! --> %s\n"},
		BadCase {"3;1;1;0;2;6;1.2.3;0;0;80;", -1, "\nError: rule src ip invalid! --> %s\n"},
		BadCase {"3;1;1;0;2;6;1.2.3.4.5;0;0;80;", -1, "\nError: rule src ip invalid! --> %s\n"},
		BadCase {"3;1;1;0;2;6;1.2.3.256;0;0;80;", -1, "\nError: rule src ip invalid! --> %s\n"},
		BadCase {"3;1;1;0;2;6;1.2.3.08;0;0;80;", -1, "\nError: rule src ip invalid! --> %s\n"},
		BadCase {"3;1;1;0;2;6;5;0;0;80;", -1, "\nError: rule src ip invalid! --> %s\n"},
		BadCase {"3;1;1;0;2;6;0;0;0;80;", -1, "\nError: rule dst ip invalid! --> %s\n"},
		BadCase {"3;1;1;0;2;6;10.0.0.1;0.0.0.1;0;80;", -1, "\nError: rule dst ip invalid! --> %s\n"},
		BadCase {"3;1;1;0;2;6;10.0.0.1;0;65536;80;", -1, "\nError: rule src port invalid! --> %s\n"},
		BadCase {"3;1;1;0;2;6;10.0.0.1;0;0;65536;", -1, "\nError: rule dst port invalid! --> %s\n"},
		BadCase {"3;1;1;1;2;17;10.0.0.1;0;0;53;", -1, "\nError: send action set for udp in rule! --> %s\n"}));

TEST(RuleLine, DottedAddressesReadAsTheStandardConversionReadsThem)
{
	// Four decimal octets (the first not 0), then the standard conversion,
	// which reads a leading 0 as octal, and never all ones.
	const char *parts[] = {"0", "1", "00", "01", "010", "08", "0377", "007", "10", "99", "255", "0255", "256", "000"};
	// Nearly all of the 14 * 14 * 14 * 14 = 38416 combinations are refused or noisy to list, so
	// the printed messages are captured and dropped.
	capture_stdout([&] {
		for (const char *a : parts)
			for (const char *b : parts)
				for (const char *c : parts)
					for (const char *d : parts) {
						const std::string field = std::string(a) + "." + b + "." + c + "." + d;
						// std::stoul reads decimal even with a leading 0. So 0377 is 377 and out
						// of range here, although it would be 255 in octal.
						const unsigned long dec[4] = {std::stoul(a), std::stoul(b), std::stoul(c),
									      std::stoul(d)};
						in_addr std_addr {};
						// Both readings have to accept the address. 08 passes as decimal 8 but is
						// no octal number, so inet_aton refuses it; 0255 passes both and is stored
						// as octal, 173.
						const bool ok = dec[0] >= 1 && dec[0] <= 255 && dec[1] <= 255 &&
								dec[2] <= 255 && dec[3] <= 255 &&
								inet_aton(field.c_str(), &std_addr) != 0 &&
								std_addr.s_addr != 0xFFFFFFFFu;
						std::string line = "1;1;0;0;0;6;" + field + ";0;0;80;";
						rule_ext r {};
						EXPECT_EQ(str2rule(line.data(), &r), ok ? 1 : -1) << field;
						if (ok) {
							// inet_aton gives network byte order while the record holds host
							// order, hence the conversion.
							EXPECT_EQ(r.sip, ntohl(std_addr.s_addr)) << field;
						}
					}
	});
}

TEST(RuleLine, FieldsBeforeTheBadOneAreWrittenTheRestKept)
{
	rule_ext r {};
	// These values are set beforehand so that the checks can tell a field the parser wrote from
	// one it left alone.
	r.sip = 0x11111111;
	r.sport = 4444;
	r.prior = 9;
	r.ttd = 77;
	char line[] = "5;42;2;3;1;6;10.0.0.9;0.1.1.1;5;6;";
	capture_stdout([&] { EXPECT_EQ(str2rule(line, &r), -1); });
	EXPECT_EQ(r.type, 4u);
	EXPECT_EQ(r.rid, 42u);
	EXPECT_EQ(r.filt, 2u);
	EXPECT_EQ(r.send, 3u);
	EXPECT_EQ(r.log, 1u);
	EXPECT_EQ(r.proto, 1u);
	EXPECT_EQ(r.sip, ip(10, 0, 0, 9));
	EXPECT_EQ(r.sport, 4444u);  // after the bad dip: not reached
	EXPECT_EQ(r.prior, 9u);
	EXPECT_EQ(r.ttd, 77u);
}

TEST(RuleLine, ALineTheWorkingBufferCannotHoldIsRefusedWhole)
{
	// Eleven fields; cut at 199 characters it would read as a valid rule.
	std::string line = "3;1;1;0;2;6;10.1.2.3;0;0;80;" + std::string(200, ' ') + "1;";
	rule_ext r {};
	std::string out = capture_stdout([&] { EXPECT_EQ(str2rule(line.data(), &r), -1); });
	EXPECT_EQ(out, "\nError: Illegal rule! --> " + line + "\n");
	// Unlike a bad field, a line that is too long is refused before anything is stored.
	EXPECT_EQ(r.type, 0u);
	EXPECT_EQ(r.dport, 0u);
	// 199 characters still fit.
	std::string fits = "3;1;1;0;2;6;10.1.2.3;0;0;" + std::string(199 - 28, ' ') + "80;";
	// The two pieces of text make 28 characters, so 171 blanks bring the line to 199, the longest
	// that is accepted. The blanks lie inside the last field and are dropped, leaving 80.
	ASSERT_EQ(fits.size(), 199u);
	EXPECT_EQ(str2rule(fits.data(), &r), 1);
	EXPECT_EQ(r.dport, 80u);
}

// ---- printing and normalisation -------------------------------------------

TEST(RuleText, PrintingAndParsingAgainGivesTheSameFields)
{
	const char *lines[] = {
		"3;1001;1;0;2;6;10.1.2.3;0;0;80;",
		"16;536870911;3;8;2;6;1.2.3.255;223.1.2.3;65535;65535;",
		"1;0;0;0;0;17;10.0.0.1;10.0.0.2;53;0;",
		"2;7;0;1;0;0;192.168.1.1;0;443;0;",
	};
	for (const char *l : lines) {
		rule_ext r {};
		std::string in = l;
		ASSERT_EQ(str2rule(in.data(), &r), 1) << l;
		char out[100];
		ASSERT_EQ(rule2str(&r, out), 1);
		EXPECT_STREQ(out, l);
		rule_ext again {};
		ASSERT_EQ(str2rule(out, &again), 1);
		// The first 18 bytes are the addresses and the packed fields, which is all that a line can
		// carry.
		EXPECT_EQ(std::memcmp(&again, &r, 18), 0) << l;
	}
	// A normalised rule prints in its normalised order.
	rule_ext r {};
	char in[] = "1;5;0;0;0;6;0;10.0.0.1;80;0;";
	ASSERT_EQ(str2rule(in, &r), 1);
	// The source is 0, meaning any, so the two ends change places together with their ports: port
	// 80 moves from the source to the destination.
	format_rule(&r);
	char out[100];
	ASSERT_EQ(rule2str(&r, out), 1);
	EXPECT_STREQ(out, "1;5;0;0;0;6;10.0.0.1;0;0;80;");
}

TEST(RuleText, UnprintableAddressesAreRefused)
{
	rule_ext r {};
	char buf[100] = "untouched";
	r.sip = 0;
	r.dip = 0;
	// The addresses are checked before anything is written, so a caller's buffer keeps its old
	// text after -1.
	EXPECT_EQ(rule2str(&r, buf), -1);
	r.sip = 0x00010203;  // first octet 0
	EXPECT_EQ(rule2str(&r, buf), -1);
	r.sip = ip(10, 0, 0, 1);
	r.dip = 0x00FFFFFF;
	EXPECT_EQ(rule2str(&r, buf), -1);
	EXPECT_STREQ(buf, "untouched");
}

TEST(RuleText, FormatRule)
{
	struct Case {
		uint32_t sip, dip;
		uint16_t sport, dport;
		uint32_t want_sip, want_dip;
		uint16_t want_sport, want_dport;
	} cases[] = {
		{0, ip(10, 0, 0, 1), 80, 0, ip(10, 0, 0, 1), 0, 0, 80},
		{ip(10, 0, 0, 1), ip(10, 0, 0, 2), 0, 80, ip(10, 0, 0, 2), ip(10, 0, 0, 1), 80, 0},
		{ip(10, 0, 0, 1), ip(10, 0, 0, 2), 80, 0, ip(10, 0, 0, 1), ip(10, 0, 0, 2), 80, 0},
		{ip(10, 0, 0, 1), 0, 0, 80, ip(10, 0, 0, 1), 0, 0, 80},
		{ip(10, 0, 0, 1), ip(10, 0, 0, 2), 5, 6, ip(10, 0, 0, 1), ip(10, 0, 0, 2), 5, 6},
	};
	// The ends are swapped when the source address is 0, or when both addresses are given and just
	// the destination port is set. With a destination address of 0 nothing moves, even for ports 0
	// and 80, since a swap would put the 0 first.
	for (const Case &c : cases) {
		rule_ext r {};
		r.sip = c.sip;
		r.dip = c.dip;
		r.sport = c.sport;
		r.dport = c.dport;
		r.rid = 99;
		format_rule(&r);
		EXPECT_EQ(r.sip, c.want_sip);
		EXPECT_EQ(r.dip, c.want_dip);
		EXPECT_EQ(r.sport, c.want_sport);
		EXPECT_EQ(r.dport, c.want_dport);
		EXPECT_EQ(r.rid, 99u);
	}
}

// ---- IPv4 helpers ------------------------------------------------------------

TEST(RuleIp, IpStr2Int)
{
	struct Case {
		const char *text;
		uint32_t host;  // 0 = refused
	} cases[] = {
		{"1.2.3.4", ip(1, 2, 3, 4)}, {"255.255.255.255", 0xFFFFFFFF}, {"10..0.1", ip(10, 0, 0, 1)},
		{"010.0.0.1", ip(10, 0, 0, 1)}, {"1.2.3", 0}, {"1.2.3.4.5", 0}, {"1.2.3.256", 0},
		{"1.2.3.x", 0}, {"", 0}, {"1.2.3.4 ", 0},
	};
	// This helper differs from the rule line: 010 is decimal 10 here, not octal 8, an empty octet
	// counts as 0, and all ones are accepted. A result of 0 means refused.
	for (const Case &c : cases) {
		std::string s = c.text;
		EXPECT_EQ(ntohl(ip_str2int(s.data())), c.host) << c.text;
	}
	char s[] = "1.2.3.4";
	const uint32_t v = ip_str2int(s);
	// The result is in network byte order, so its bytes in memory follow the order of the text.
	EXPECT_EQ(hex(&v, 4), "01 02 03 04");
}

TEST(RuleIp, GetIfIp)
{
	char lo[] = "lo";
	// Needs a loopback interface with its usual address. The result is in network byte order, like
	// that of ip_str2int().
	EXPECT_EQ(get_if_ip(lo), htonl(ip(127, 0, 0, 1)));
	char none[] = "vrnosuchif0";
	// An unknown interface gives 0, which a caller has to check before using the result as an
	// address.
	std::string out = capture_stdout([&] { EXPECT_EQ(get_if_ip(none), 0u); });
	EXPECT_EQ(out, "Error: can not connect vrnosuchif0\n");
}

}  // namespace
