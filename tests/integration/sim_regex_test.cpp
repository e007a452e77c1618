// Regex matching end to end on a virtual card: a list of payload
// signatures compiled by `vr_regex compile` and loaded by `vr_regex load`,
// crafted traffic with known payloads replayed through the card, and every
// record's regex_tag turned by regex_find_id into the id PCRE2 names for
// the same payload (the regex whose match ends first; on a tie the lower
// group, then the one listed first).  `vr_regex dump` lists what was
// loaded; loads that fail leave the card matching with the earlier DFAs.
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dfa_file.h"
#include "pcre_oracle.h"
#include "regex_samples.h"
#include "regex_utils.h"
#include "sim_e2e.h"

namespace {

using namespace vr::test::e2e;
using vr::test::ProgramResult;

// id;regex, one a line, as the list file holds them.
const std::vector<std::pair<int, std::string>> kSignatures {
	{1, "GET /admin"},
	{2, "(?i)user-agent: (curl|wget)"},
	{3, "^SSH-\\d\\.\\d"},
	{4, "/etc/(passwd|shadow)"},
	{5, "\\.\\./\\.\\./"},
	{6, "(?i)<script>"},
	{7, "[0-9]{3}-[0-9]{4}"},
	{8, "\\x90{8}"},
	{9, "(?i)union\\s+select"},
	{10, "cmd\\.exe"},
	{11, "^\\x16\\x03[\\x00-\\x03]"},
	{12, "HTTP/1\\.[01] 200"},
	{13, "password=\\w+&"},
	{14, "\\$\\{jndi:(ldap|rmi)://"},
	{15, "(?i)x-forwarded-for: "},
	{16, "[a-f0-9]{32}"},
	{17, "eval\\(base64_decode"},
	{18, "wp-login\\.php"},
	{19, "\\r\\n\\r\\n"},
	{20, "^GET "},
	{21, "^POST /[a-z]+\\.php"},
	{22, "Host: [a-z0-9.-]+\\.example\\.com"},
	{23, "(?i)content-length: \\d{5}"},
	{24, "%2e%2e%2f"},
	{25, "\\\\windows\\\\system32"},
	{26, "[A-Z]{10}"},
	{27, "ab(cd|ef){2,3}g"},
	{28, "x[^y]{2}z"},
	{29, "GET /"},
	{30, "admin"},
};

// Pieces the payloads are made of: matches of the signatures and near
// misses.
const std::vector<std::string> kPieces {
	"GET /admin/index", "User-Agent: curl/7.88", "USER-AGENT: Wget", "SSH-2.0-OpenSSH_9.2", "/etc/passwd",
	"/etc/shadowx", "../../../", "<SCRIPT>alert(1)", "555-1234", std::string(8, '\x90'), "UNION  SELECT",
	"cmd.exe /c", "\x16\x03\x01\x02\x00", "HTTP/1.1 200 OK", "password=hunter2&x", "${jndi:ldap://x}",
	"X-Forwarded-For: 1.2.3.4", "0123456789abcdef0123456789abcdef", "eval(base64_decode(", "/wp-login.php",
	"\r\n\r\n", "POST /upload.php", "Host: www.example.com", "Content-Length: 123456", "%2e%2e%2f",
	"\\windows\\system32", "ABCDEFGHIJK", "abcdcdg", "abefefefg", "xabz", "xyyz", "GET x", "adm1n", "12-3456",
};

constexpr size_t kL4Offset = 14 + 20 + 20;  // TCP frames; UDP ones at 14 + 20 + 8

struct Crafted {
	std::vector<Frame> frames;
	std::vector<std::string> payloads;  // each frame's TCP/UDP payload, by sequence number
};

size_t l4_payload_offset(uint8_t proto) { return proto == 6 ? kL4Offset : kL4Offset - 12; }

// Frames whose payload is text made of the pieces and random bytes (a
// piece at its start in some), then the 4-byte sequence number.
Crafted craft(size_t n)
{
	std::mt19937 rng(42);
	Crafted c;
	for (uint32_t seq = 0; seq < n; seq++) {
		std::string text;
		if (seq % 5 == 0)
			text = kPieces[rng() % kPieces.size()];
		text += vr::test::random_payload(rng, rng() % (seq % 7 == 0 ? 1400 : 200));
		for (int j = static_cast<int>(rng() % 4); j > 0; j--)
			text.insert(rng() % (text.size() + 1), kPieces[rng() % kPieces.size()]);
		const uint8_t proto = seq % 2 ? 6 : 17;
		const size_t off = l4_payload_offset(proto);
		while (off + text.size() + 4 < 60)  // no Ethernet padding after the payload
			text += 'p';
		for (int k = 24; k >= 0; k -= 8)
			text += static_cast<char>(seq >> k & 0xff);
		Frame f = vr::test::ipv4_frame(0x0A000001 + seq % 7, 0x0A000101, static_cast<uint16_t>(1024 + seq % 300), 80,
					       proto, off + text.size(), seq);
		std::copy(text.begin(), text.end(), f.begin() + static_cast<long>(off));
		c.payloads.push_back(text);
		c.frames.push_back(std::move(f));
	}
	return c;
}

uint32_t seq_of(const std::string &payload)
{
	const auto *p = reinterpret_cast<const uint8_t *>(payload.data() + payload.size() - 4);
	return static_cast<uint32_t>(p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]);
}

class SimRegex : public SimCard {
protected:
	void TearDown() override
	{
		if (dh.regex_hdlr != nullptr)
			regex_dettach_handler(&dh);
		SimCard::TearDown();
	}
	ProgramResult vr_regex(const std::vector<std::string> &args) { return run("tools/vr_regex", args); }

	// The oracle's view of the loaded list: each regex's group from the
	// DFA file the compiler wrote.
	std::vector<vr::test::LoadedRegex> oracle(const std::string &dfa_path)
	{
		std::ifstream in(dfa_path, std::ios::binary);
		std::ostringstream s;
		s << in.rdbuf();
		vr::regexc::DfaFile f;
		EXPECT_FALSE(vr::regexc::parse_dfa_file(s.str(), f));
		std::map<int, int> group;
		for (const auto &r : f.regexes)
			group[r.id] = r.group_id;
		std::vector<vr::test::LoadedRegex> list;
		for (const auto &[id, text] : kSignatures) {
			vr::test::PcreRegex re(text);
			EXPECT_TRUE(re.ok()) << text << ": " << re.error();
			list.push_back({id, group.count(id) ? group[id] : -1, std::move(re)});
		}
		return list;
	}

	// Replays the pcap into port 0 (the port's total reaching `total`)
	// and returns, per sequence number, the id regex_find_id gives for
	// its record's regex_tag.
	std::map<uint32_t, int> play(const std::string &pcap, uint64_t total)
	{
		replay(0, pcap, total);
		std::map<uint32_t, int> ids;
		wait_until([&] {
			while (auto *h = static_cast<pkt_header *>(rx_get_pkt(dh.rx[0], rx_slot_))) {
				const uint8_t *f = reinterpret_cast<uint8_t *>(h) + VR_PKT_HEADER_LEN;
				const size_t off = l4_payload_offset(f[23]);
				const std::string payload(reinterpret_cast<const char *>(f + off), h->data_len - VR_PKT_HEADER_LEN - off);
				ids[seq_of(payload)] = regex_find_id(dh.regex_hdlr, static_cast<int>(h->regex_tag), regex_slot_);
				read_++;
			}
			return read_ == reg64(VR_REG_RX_PKTS(0)) && reg64(VR_REG_PORT_RX_PKTS(0)) >= total;
		});
		return ids;
	}

	int rx_slot_ = -1;
	int regex_slot_ = -1;
	uint64_t read_ = 0;
};

TEST_F(SimRegex, EveryFramesTagLeadsToTheIdPcre2Names)
{
	start({"rx_stream_num=1"});
	rx_slot_ = attach_privileged(0);
	ASSERT_GE(rx_slot_, 0);
	// The test is an application attached before anything is loaded.
	regex_slot_ = regex_attach_handler(&dh);
	ASSERT_GE(regex_slot_, 0);

	std::string list = "# payload signatures\n";
	for (const auto &[id, text] : kSignatures)
		list += std::to_string(id) + ";" + text + "\n";
	const std::string rules = tmp("rules.txt");
	std::ofstream(rules) << list;

	ProgramResult r = vr_regex({"compile", rules, "balance"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_TRUE(has(r.out, "regex compiler: ")) << r.out;
	EXPECT_TRUE(has(r.out, "30 of 30 regexes in 2 groups (balance)")) << r.out;
	r = vr_regex({"load", "tov0", "1", rules});
	EXPECT_EQ(r.status, 0);
	EXPECT_TRUE(has(r.out, "30 of 30 regexes in ")) << r.out << r.err;
	const std::vector<vr::test::LoadedRegex> loaded = oracle(rules + ".dfa");

	// The dump lists every regex, as the list gave it.
	r = vr_regex({"dump", "tov0", "1"});
	std::string listed;
	for (const auto &[id, text] : kSignatures)
		listed += std::to_string(id) + ";" + text + "\n";
	EXPECT_EQ(r.out, listed);
	r = vr_regex({"stat", "tov0"});
	EXPECT_EQ(r.out, "\n--regex status--\ntype:             1\nmatch length:     0\nblock ram number: 2\n"
			 "enable status:    1\n");

	const Crafted c = craft(600);
	ASSERT_TRUE(vr::test::write_pcap(tmp("payloads.pcap"), c.frames));
	std::map<uint32_t, int> want;
	std::set<int> ids_named;
	for (uint32_t seq = 0; seq < c.payloads.size(); seq++) {
		want[seq] = vr::test::first_match_id(loaded, c.payloads[seq]);
		ids_named.insert(want[seq]);
	}
	// The traffic makes most signatures win somewhere, and leaves some
	// frames unmatched.
	ASSERT_TRUE(ids_named.count(0));
	ASSERT_GE(ids_named.size(), 20u);

	const uint64_t n = c.frames.size();
	const std::map<uint32_t, int> got = play(tmp("payloads.pcap"), n);
	ASSERT_EQ(got.size(), want.size());
	for (const auto &[seq, id] : want)
		EXPECT_EQ(got.at(seq), id) << "frame " << seq << ": " << vr::test::printable(c.payloads[seq]);

	// A list the compiler refuses (a line that is no "<id>;<regex>")
	// leaves no DFA file: the load fails and the card keeps matching with
	// what it had.
	std::ofstream(tmp("bad.txt")) << "1;abc\nno id here\n";
	r = vr_regex({"load", "tov0", "1", tmp("bad.txt")});
	EXPECT_EQ(r.status, 0);
	EXPECT_TRUE(has(r.out, "### Error : open file " + tmp("bad.txt") + ".dfa error! ###\n")) << r.out;
	// A DFA file past the card's limits is refused before anything is
	// written.
	{
		std::ifstream in(rules + ".dfa", std::ios::binary);
		std::ostringstream s;
		s << in.rdbuf();
		vr::regexc::DfaFile f;
		ASSERT_FALSE(vr::regexc::parse_dfa_file(s.str(), f));
		f.groups[0].next[1] = static_cast<uint16_t>(f.groups[0].dfa_size);
		std::ofstream(tmp("wild.dfa"), std::ios::binary) << vr::regexc::dfa_file_bytes(f);
	}
	r = vr_regex({"load_dfa", "tov0", "1", tmp("wild.dfa")});
	EXPECT_TRUE(has(r.out, "### Error: regex_load_dfa refused " + tmp("wild.dfa"))) << r.out;
	EXPECT_FALSE(has(r.out, "Load DFA successfully.")) << r.out;
	EXPECT_EQ(vr_regex({"dump", "tov0", "1"}).out, listed);

	const std::map<uint32_t, int> again = play(tmp("payloads.pcap"), 2 * n);
	EXPECT_EQ(again, got);

	// Switched off: the card tags nothing.
	EXPECT_EQ(vr_regex({"disable", "tov0", "1"}).status, 0);
	for (const auto &[seq, id] : play(tmp("payloads.pcap"), 3 * n))
		ASSERT_EQ(id, 0) << seq;
}

}  // namespace
