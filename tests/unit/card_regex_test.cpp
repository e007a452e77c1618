// The card's regex engine against the DFA files it was loaded from: files
// of random groups in every layout the card takes are loaded by the
// library into a card model, the engine reads its groups back from the
// card's memories, and every payload's match word equals the one the
// file's own tables give (each group walked on its own, the first to
// accept winning), and leads through regex_find_id to the file's id.
// Then the engine on the receive path: compiled regex lists, frames with
// known payloads, regex_tag in the records against PCRE2; its switch, the
// match length, what it scans, and when it reads its groups again.
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "card_dfa.h"
#include "card_model_rig.h"
#include "compile_command.h"
#include "dfa_samples.h"
#include "pcre_oracle.h"
#include "regex_engine.h"
#include "regex_list.h"
#include "regex_region.h"
#include "regex_samples.h"

namespace {

using vr::sim::card::build_frame;
using vr::sim::card::header_len;
using vr::sim::card::PacketSpec;
using vr::sim::card::regex::read_card_groups;
using vr::sim::card::regex::RegexEngine;
using vr::sim::card::regex::scan_payload;
using vr::test::CardModelRig;
using vr::test::GroupShape;
using vr::test::RegexRegion;
using Frame = std::vector<uint8_t>;

struct Layout {
	const char *name;
	std::vector<GroupShape> groups;
	int split;
	size_t winners = groups.size();  // groups whose matches come first for some payloads

	friend void PrintTo(const Layout &l, std::ostream *os) { *os << l.name; }
};

class CardRegexLayouts : public ::testing::TestWithParam<Layout> {};

TEST_P(CardRegexLayouts, EveryPayloadGetsTheMatchWordOfTheFilesOwnTables)
{
	const Layout &l = GetParam();
	CardModelRig rig;
	ASSERT_TRUE(rig.ok()) << rig.error();
	RegexRegion region(rig);
	std::mt19937 rng(7);
	const vr::regexc::DfaFile f = vr::test::random_dfa_file(l.groups, l.split, rng);
	ASSERT_EQ(region.load(f), 1);

	const auto groups = read_card_groups(rig.card->bar(), RegexEngine::kBlockRams);
	ASSERT_EQ(groups.size(), l.groups.size());
	std::set<uint32_t> groups_seen;
	for (int i = 0; i < 400; i++) {
		const std::string payload = vr::test::random_payload(rng, rng() % 400);
		const auto *p = reinterpret_cast<const uint8_t *>(payload.data());
		const uint32_t want = vr::test::expected_match_word(f, payload);
		const uint32_t got = scan_payload(groups, p, payload.size());
		ASSERT_EQ(got, want) << vr::test::printable(payload);
		EXPECT_EQ(region.find_id(got), vr::test::expected_id(f, want));
		if (want != 0)
			groups_seen.insert(want >> 24 & 0x7f);
	}
	// The payloads reach every group's accepting states.
	EXPECT_EQ(groups_seen.size(), l.winners);
}

INSTANTIATE_TEST_SUITE_P(
	Loads, CardRegexLayouts,
	::testing::Values(Layout {"OneQdrGroup", {{300, 20}}, 1},
			  // group 1's states lie past the 16384 of the first two lanes
			  Layout {"QdrPairIntoTheThirdLane", {{9000, 300}, {9000, 300}}, 2},
			  Layout {"BlockRamPair", {{100, 5}, {50, 5}}, 0},
			  Layout {"QdrGroupAndBlockRamPair", {{500, 10}, {200, 10}, {56, 4}}, 1},
			  Layout {"FourGroups", {{700, 20}, {300, 10}, {120, 6}, {136, 6}}, 2},
			  Layout {"TwoBlockRamPairs", {{30, 3}, {226, 10}, {128, 8}, {128, 8}}, 0},
			  // group 1 accepts in its start state: every payload, at once
			  Layout {"StartStateAccepts", {{40, 3}, {10, 10}}, 2, 1}),
	[](const ::testing::TestParamInfo<Layout> &i) { return i.param.name; });

// A load with fewer groups after one with more: the card runs the new
// groups only, whatever the earlier load left in its masks.
TEST(CardRegex, ALoadWithFewerGroupsRunsOnlyItsOwn)
{
	CardModelRig rig;
	ASSERT_TRUE(rig.ok()) << rig.error();
	RegexRegion region(rig);
	std::mt19937 rng(11);
	ASSERT_EQ(region.load(vr::test::random_dfa_file({{700, 20}, {300, 10}, {120, 6}, {136, 6}}, 2, rng, 8)), 1);
	const vr::regexc::DfaFile small = vr::test::random_dfa_file({{60, 4}}, 1, rng);
	ASSERT_EQ(region.load(small), 1);
	EXPECT_EQ(rig.reg64(VR_REG_REGEX_QDR_MASK), 0xFFFFFFFF80000000ull);
	EXPECT_EQ(rig.reg64(VR_REG_REGEX_BRAM_MASK), 0u);
	const auto groups = read_card_groups(rig.card->bar(), RegexEngine::kBlockRams);
	ASSERT_EQ(groups.size(), 1u);
	for (int i = 0; i < 200; i++) {
		const std::string payload = vr::test::random_payload(rng, rng() % 200);
		EXPECT_EQ(scan_payload(groups, reinterpret_cast<const uint8_t *>(payload.data()), payload.size()),
			  vr::test::expected_match_word(small, payload));
	}
}

// What the card holds is what runs: a QDR transition past the card's
// 18432 states ends that group's walk, a group whose start lies outside
// its memory never matches, and the other groups go on.
TEST(CardRegex, TransitionsOutsideTheMemoryEndTheGroupsWalk)
{
	CardModelRig rig;
	ASSERT_TRUE(rig.ok()) << rig.error();
	RegexRegion region(rig);
	std::mt19937 rng(3);
	// Group 0: 'a' leads to the accepting state 1, anything else stays.
	// Group 1 (block RAM): 'b' leads to its accepting state 1.
	vr::regexc::DfaFile f = vr::test::random_dfa_file({{2, 1}, {2, 1}}, 1, rng);
	for (int k = 0; k < 2; k++) {
		std::fill(f.groups[k].next.begin(), f.groups[k].next.end(), 0);
		f.groups[k].next['a' + k] = 1;
	}
	ASSERT_EQ(region.load(f), 1);
	// Byte 'x' of group 0's state 0 now leads past the QDR memory.
	const uint64_t word = VR_WIN_REGEX_QDR + VR_REGEX_QDR_WORD_BYTES * ('x' / 8) + 2 * ('x' % 8);
	rig.card->bar().w32(word & ~3ull, 0xFFFFFFFFu);  // 'x' and its neighbour

	auto scan = [&](const std::string &payload) {
		return scan_payload(read_card_groups(rig.card->bar(), RegexEngine::kBlockRams),
				    reinterpret_cast<const uint8_t *>(payload.data()), payload.size());
	};
	EXPECT_EQ(scan("qqa"), 0x80000001u);
	EXPECT_EQ(scan("qxa"), 0u);            // group 0 walked off at 'x'
	EXPECT_EQ(scan("qxab"), 0xA0000001u);  // block-RAM group 0 goes on
	// Group 0 starting past the memory: only the block-RAM group matches.
	rig.card->bar().w64(VR_REG_REGEX_QDR_DESC(0), 18432);
	EXPECT_EQ(scan("ab"), 0xA0000001u);
}

// ---- the engine on the receive path ---------------------------------------

const char kList[] =
	"1;GET /admin\n"
	"2;(?i)user-agent: curl\n"
	"3;\\x00\\x00\\x00\\x00\n"
	"4;passwd\n"
	"5;^SSH-\\d\\.\\d\n"
	"6;[0-9]{6}\n"
	"7;abc\n";

vr::regexc::DfaFile compile(const std::string &list, vr::regexc::Mode mode, std::vector<vr::test::LoadedRegex> &oracle)
{
	std::vector<vr::regexc::ListProblem> problems;
	auto entries = vr::regexc::read_regex_list(list, problems);
	EXPECT_TRUE(problems.empty());
	vr::regexc::CompileOptions options;
	options.mode = mode;
	vr::regexc::ListOutcome out = vr::regexc::compile_entries(entries, options);
	EXPECT_TRUE(out.file.has_value()) << out.failure;
	for (size_t i = 0; i < out.entries.size(); i++)
		oracle.push_back({out.entries[i].id, out.group[i], vr::test::PcreRegex(out.entries[i].text)});
	return *out.file;
}

// A frame carrying payload: TCP or UDP, IPv4 or IPv6.
Frame frame_with(const std::string &payload, uint8_t proto, bool v6 = false)
{
	PacketSpec s;
	s.proto = proto;
	s.v6 = v6;
	s.tcp_flags = vr::sim::card::kTcpAck;
	s.payload_len = static_cast<uint32_t>(payload.size());
	Frame f = build_frame(s);
	std::copy(payload.begin(), payload.end(), f.begin() + header_len(s));
	return f;
}

std::vector<pkt_header> records(const CardModelRig &rig, uint32_t from)
{
	std::vector<pkt_header> out;
	const uint32_t w = rig.reg32(VR_REG_RX_WRITE_PTR(0));
	for (uint32_t r = from; r < w;) {
		pkt_header h;
		std::memcpy(&h, rig.rx_buf(0) + r, sizeof(h));
		if (h.buf_total_len == 0)
			break;
		out.push_back(h);
		r += h.buf_total_len;
	}
	return out;
}

class CardRegexEngine : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_TRUE(rig.ok()) << rig.error();
		rig.setup_rx(1, 8u << 20);
		rig.write32(VR_REG_RX_READ_PTR(0, 0), 0);
		rig.enable_ports(0x1);
	}
	// The frames through port 0; their records' regex_tag.
	std::vector<uint32_t> tags(const std::vector<Frame> &frames)
	{
		const uint32_t from = rig.reg32(VR_REG_RX_WRITE_PTR(0));
		rig.inject(0, frames);
		std::vector<uint32_t> out;
		for (const pkt_header &h : records(rig, from))
			out.push_back(h.regex_tag);
		EXPECT_EQ(out.size(), frames.size());
		return out;
	}
	RegexEngine *engine() { return static_cast<RegexEngine *>(rig.card->engine(vr::sim::card::EngineSlot::regex)); }

	CardModelRig rig;
	RegexRegion region {rig};
};

TEST_F(CardRegexEngine, RecordsCarryTheMatchOfTheFirstRegexToEnd)
{
	for (vr::regexc::Mode mode : {vr::regexc::Mode::kIncrement, vr::regexc::Mode::kBalance}) {
		std::vector<vr::test::LoadedRegex> oracle;
		ASSERT_EQ(region.load(compile(kList, mode, oracle)), 1);
		std::mt19937 rng(5);
		const std::vector<std::string> pieces {"GET /admin", "User-Agent: CURL", "passwd", "SSH-2.0",
						       "123456", "abc", std::string(4, '\0'), "xyz", "GET /", "12345"};
		std::vector<std::string> payloads {"", "SSH-2.0-OpenSSH", "xSSH-2.0", "pass passwd abc"};
		for (int i = 0; i < 300; i++) {
			std::string p = vr::test::random_payload(rng, rng() % 120);
			for (int j = rng() % 3; j > 0; j--)
				p.insert(rng() % (p.size() + 1), pieces[rng() % pieces.size()]);
			payloads.push_back(p);
		}
		std::vector<Frame> frames;
		for (size_t i = 0; i < payloads.size(); i++)
			frames.push_back(frame_with(payloads[i], i % 2 ? 6 : 17, i % 3 == 0));
		const std::vector<uint32_t> got = tags(frames);
		ASSERT_EQ(got.size(), payloads.size());
		std::set<int> ids;
		for (size_t i = 0; i < payloads.size(); i++) {
			const int want = vr::test::first_match_id(oracle, payloads[i]);
			EXPECT_EQ(region.find_id(got[i]), want) << vr::test::printable(payloads[i]);
			EXPECT_EQ(got[i] != 0, want != 0);
			ids.insert(want);
		}
		EXPECT_EQ(ids, (std::set<int> {0, 1, 2, 3, 4, 5, 6, 7}));  // every regex wins somewhere
	}
}

TEST_F(CardRegexEngine, OnlyTcpAndUdpPayloadsUpToTheMatchLengthAreScanned)
{
	std::vector<vr::test::LoadedRegex> oracle;
	ASSERT_EQ(region.load(compile(kList, vr::regexc::Mode::kIncrement, oracle)), 1);
	PacketSpec icmp;
	icmp.proto = 1;
	icmp.payload_len = 20;
	Frame other = build_frame(icmp);
	std::copy_n("abcabcabc", 9, other.begin() + header_len(icmp));
	// A 1-byte UDP payload: the frame is padded with zeros that are not
	// payload (regex 3 would match four of them).
	const Frame padded = frame_with("x", 17);
	ASSERT_EQ(padded.size(), 60u);
	std::vector<uint32_t> t = tags({other, padded, frame_with("zzabc", 6)});
	EXPECT_EQ(t[0], 0u);
	EXPECT_EQ(t[1], 0u);
	EXPECT_EQ(region.find_id(t[2]), 7);

	ASSERT_EQ(regex_match_len(region.rh, 4, RegexRegion::kSlot), 4);
	t = tags({frame_with("zabc", 6), frame_with("zzabc", 6), frame_with("123456", 17)});
	EXPECT_EQ(region.find_id(t[0]), 7);
	EXPECT_EQ(t[1], 0u);
	EXPECT_EQ(t[2], 0u);
	ASSERT_EQ(regex_match_len(region.rh, 0, RegexRegion::kSlot), 0);
	EXPECT_EQ(region.find_id(tags({frame_with("zzabc", 6)})[0]), 7);
}

TEST_F(CardRegexEngine, GroupsAreReadOncePerLoadAndWhenSwitchedOn)
{
	std::vector<vr::test::LoadedRegex> oracle;
	ASSERT_EQ(region.load(compile("1;abc\n", vr::regexc::Mode::kIncrement, oracle)), 1);
	std::vector<Frame> frames(64, frame_with("xxabc", 6));
	for (int burst = 0; burst < 20; burst++)
		for (uint32_t t : tags(frames))
			ASSERT_EQ(region.find_id(t), 1);
	EXPECT_EQ(engine()->reads(), 1u);

	// A new load is seen by the next burst, whether the card thread has
	// polled the sequence register or not.
	oracle.clear();
	ASSERT_EQ(region.load(compile("2;xxa\n", vr::regexc::Mode::kIncrement, oracle)), 1);
	EXPECT_EQ(region.find_id(tags({frame_with("xxabc", 6)})[0]), 2);
	EXPECT_EQ(engine()->reads(), 2u);

	// Off: nothing is scanned.  On again: the groups are read again.
	rig.set_reg32(VR_REG_REGEX_CTRL, 0);
	EXPECT_EQ(tags({frame_with("xxabc", 6)})[0], 0u);
	rig.set_reg32(VR_REG_REGEX_CTRL, VR_REGEX_ON);
	rig.card->start();
	EXPECT_TRUE(vr::test::wait_for([&] { return engine()->reads() == 3; }));
	rig.card->stop();
	EXPECT_EQ(region.find_id(tags({frame_with("xxabc", 6)})[0]), 2);
}

}  // namespace
