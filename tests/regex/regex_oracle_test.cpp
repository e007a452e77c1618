// The compiler against PCRE2.  Every regex of the corpus (corpus.txt: a
// few hundred, from literals to counted repetitions, alternations, the
// case-insensitive flag, the payload-start anchor and payload signatures)
// is compiled to a DFA file, read back with the file reader and run over
// each payload by the walk the card does; what it finds is compared with
// what PCRE2 finds for the regex text written in that file.
//
//   - Each regex alone: its file reports a match exactly when PCRE2 finds
//     one, at the byte where PCRE2's first match ends, with its id.  Over
//     all regexes this is the set of regexes that match each payload.
//   - Lists compiled in each mode: each group of the file reports, of its
//     regexes, the one whose match ends first (the earlier in the list when
//     two end at the same byte), as the card reports the first accepting
//     state.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compile_command.h"
#include "dfa_file.h"
#include "pcre_oracle.h"
#include "regex_samples.h"
#include "scratch_dir.h"

namespace {

using namespace vr::regexc;
using vr::test::PcreRegex;
using vr::test::printable;
using vr::test::ScratchDir;

constexpr size_t kRandomPayloads = 400;
constexpr size_t kMixedPayloads = 200;
constexpr unsigned kSeed = 20240611;

struct Corpus {
	std::vector<ListEntry> entries;
	std::vector<ListProblem> problems;
	std::vector<PcreRegex> oracle;  // per entry, from its stored text
	std::vector<std::string> payloads;
	std::vector<long> ends;  // ends[p * entries + r]: PCRE2's earliest end, or -1

	long end(size_t p, size_t r) const { return ends[p * entries.size() + r]; }
};

std::string read_corpus_file()
{
	std::ifstream in(REGEX_CORPUS, std::ios::binary);
	std::ostringstream s;
	s << in.rdbuf();
	return s.str();
}

Corpus build_corpus()
{
	Corpus c;
	c.entries = read_regex_list(read_corpus_file(), c.problems);
	for (const ListEntry &e : c.entries)
		c.oracle.emplace_back(e.stored);

	std::mt19937 rng(kSeed);
	for (size_t i = 0; i < kRandomPayloads; i++)
		c.payloads.push_back(vr::test::random_payload(rng, rng() % 161));
	// Per regex: a path through it alone, inside other bytes (at the start
	// for an anchored one), and with one byte changed.
	std::vector<std::string> samples;
	for (const ListEntry &e : c.entries) {
		ParsedRegex parsed;
		if (parse_regex(e.text, parsed))
			continue;
		const std::string s = vr::test::sample_of(parsed.root, rng);
		samples.push_back(s);
		c.payloads.push_back(s);
		const bool anchored = e.text.find('^') != std::string::npos;
		c.payloads.push_back((anchored ? "" : vr::test::random_payload(rng, rng() % 20)) + s +
				     vr::test::random_payload(rng, rng() % 20));
		if (!s.empty()) {
			std::string changed = s;
			changed[rng() % s.size()] = static_cast<char>(rng() % 256);
			c.payloads.push_back(changed);
		}
	}
	// Two regexes' paths in one payload, to see which one a group reports.
	for (size_t i = 0; i < kMixedPayloads && !samples.empty(); i++)
		c.payloads.push_back(samples[rng() % samples.size()] + vr::test::random_payload(rng, rng() % 4) +
				     samples[rng() % samples.size()]);

	c.ends.assign(c.payloads.size() * c.entries.size(), -1);
	for (size_t r = 0; r < c.entries.size(); r++) {
		if (!c.oracle[r].ok())
			continue;
		for (size_t p = 0; p < c.payloads.size(); p++)
			if (auto e = c.oracle[r].earliest_end(c.payloads[p]))
				c.ends[p * c.entries.size() + r] = static_cast<long>(*e);
	}
	return c;
}

const Corpus &corpus()
{
	static const Corpus c = build_corpus();
	return c;
}

// The file of a compiled list, read back and checked as a loader would.
::testing::AssertionResult read_back(const std::string &bytes, DfaFile &f)
{
	if (auto e = parse_dfa_file(bytes, f))
		return ::testing::AssertionFailure() << "unreadable DFA file: " << *e;
	if (auto e = check_dfa_limits(f))
		return ::testing::AssertionFailure() << "DFA file breaks a card limit: " << *e;
	if (f.type != VR_REGEX_TYPE_APP_PROTO)
		return ::testing::AssertionFailure() << "type " << f.type;
	return ::testing::AssertionSuccess();
}

// Collects mismatches and reports the first few.
class Mismatches {
public:
	void add(const std::string &what)
	{
		if (count_++ < 15)
			text_ << what << "\n";
	}
	::testing::AssertionResult result() const
	{
		if (count_ == 0)
			return ::testing::AssertionSuccess();
		return ::testing::AssertionFailure() << count_ << " mismatches, the first:\n" << text_.str();
	}

private:
	size_t count_ = 0;
	std::ostringstream text_;
};

TEST(RegexOracle, CorpusIsReadAndEveryRegexCompilesAlone)
{
	const Corpus &c = corpus();
	for (const ListProblem &p : c.problems)
		ADD_FAILURE() << "corpus line " << p.line << ": " << p.message;
	ASSERT_GE(c.entries.size(), 300u);
	for (size_t r = 0; r < c.entries.size(); r++) {
		EXPECT_TRUE(c.oracle[r].ok()) << c.entries[r].stored << ": PCRE2: " << c.oracle[r].error();
		Dfa d;
		auto why = compile_regex(c.entries[r].text, 0, kMaxRegexStates, CardLimits {}, d);
		EXPECT_FALSE(why) << c.entries[r].text << ": " << why.value_or("");
	}
	std::printf("corpus: %zu regexes, %zu payloads\n", c.entries.size(), c.payloads.size());
}

TEST(RegexOracle, EachRegexAloneFindsWhatPcre2Finds)
{
	const Corpus &c = corpus();
	Mismatches bad;
	size_t hits = 0;
	for (size_t r = 0; r < c.entries.size(); r++) {
		const ListEntry &e = c.entries[r];
		ListOutcome o = compile_entries({e}, CompileOptions {});
		if (!o.file) {
			bad.add(e.text + ": not compiled: " + o.failure + " " + o.reason[0]);
			continue;
		}
		DfaFile f;
		ASSERT_TRUE(read_back(dfa_file_bytes(*o.file), f)) << e.text;
		ASSERT_EQ(f.regexes.size(), 1u);
		ASSERT_EQ(f.regexes[0].text, e.stored);
		ASSERT_EQ(f.group_num, 1);
		for (size_t p = 0; p < c.payloads.size(); p++) {
			const GroupWalk w = walk_group(f.groups[0], c.payloads[p]);
			const long want = c.end(p, r);
			const long got = w.state < 0 ? -1 : static_cast<long>(w.end);
			if (want >= 0)
				hits++;
			if (got != want || (w.state >= 0 && accept_id(f.groups[0], w.state) != e.id))
				bad.add(e.stored + " over " + printable(c.payloads[p]) + ": PCRE2 end " + std::to_string(want) +
					", DFA end " + std::to_string(got));
		}
	}
	EXPECT_TRUE(bad.result());
	// the payloads built from the regexes do hit them
	EXPECT_GE(hits, c.entries.size());
}

struct ListCase {
	const char *name;
	int first_id, last_id;  // the corpus entries of the list
	Mode mode;
};

class RegexOracleLists : public ::testing::TestWithParam<ListCase> {};

TEST_P(RegexOracleLists, EachGroupReportsTheMatchThatEndsFirst)
{
	const ListCase &lc = GetParam();
	const Corpus &c = corpus();
	std::vector<size_t> members;  // corpus index of each list entry
	std::string list = "# " + std::string(lc.name) + "\n";
	for (size_t r = 0; r < c.entries.size(); r++)
		if (c.entries[r].id >= lc.first_id && c.entries[r].id <= lc.last_id) {
			members.push_back(r);
			list += std::to_string(c.entries[r].id) + ";" + c.entries[r].text + "\n";
		}
	ASSERT_FALSE(members.empty());
	ASSERT_LE(members.size(), size_t {VR_REGEX_MAX_RULE});

	ScratchDir dir;
	ASSERT_TRUE(dir.ok());
	ASSERT_TRUE(dir.write("list", list));
	CompileOptions options;
	options.mode = lc.mode;
	std::ostringstream out, err;
	const int status = compile_list(dir.file("list"), options, out, err);
	ASSERT_NE(status, kNoFile) << err.str();
	std::string bytes;
	ASSERT_TRUE(dir.read("list.dfa", bytes));
	DfaFile f;
	ASSERT_TRUE(read_back(bytes, f));
	ASSERT_EQ(f.regexes.size(), members.size());

	// group -> its regexes (corpus indexes, in list order)
	std::map<int, std::vector<size_t>> groups;
	size_t placed = 0;
	for (size_t i = 0; i < members.size(); i++) {
		const DfaFileRegex &line = f.regexes[i];
		EXPECT_EQ(line.id, c.entries[members[i]].id);
		EXPECT_EQ(line.text, c.entries[members[i]].stored);
		const bool reported = err.str().find("id " + std::to_string(line.id) + " not placed") != std::string::npos;
		EXPECT_EQ(line.group_id < 0, reported) << "id " << line.id << "\n" << err.str();
		if (line.group_id >= 0) {
			groups[line.group_id].push_back(members[i]);
			placed++;
		}
	}
	EXPECT_EQ(status == kAllPlaced, placed == members.size());
	if (lc.mode == Mode::kBalance && members.size() >= 2) {
		EXPECT_EQ(f.group_num, 2);
	}
	if (lc.mode == Mode::kOriginal) {
		EXPECT_EQ(f.group_num, 1);
	}

	Mismatches bad;
	for (size_t p = 0; p < c.payloads.size(); p++) {
		for (const auto &[g, regs] : groups) {
			long want_end = -1;
			int want_id = 0;
			for (size_t r : regs) {
				const long e = c.end(p, r);
				if (e >= 0 && (want_end < 0 || e < want_end)) {
					want_end = e;
					want_id = c.entries[r].id;
				}
			}
			const DfaFileGroup &grp = f.groups[static_cast<size_t>(g)];
			const GroupWalk w = walk_group(grp, c.payloads[p]);
			const int got_id = w.state < 0 ? 0 : accept_id(grp, w.state);
			const long got_end = w.state < 0 ? -1 : static_cast<long>(w.end);
			if (got_id != want_id || got_end != want_end)
				bad.add("group " + std::to_string(g) + " over " + printable(c.payloads[p]) + ": PCRE2 id " +
					std::to_string(want_id) + " end " + std::to_string(want_end) + ", DFA id " +
					std::to_string(got_id) + " end " + std::to_string(got_end));
		}
	}
	EXPECT_TRUE(bad.result());
	std::printf("%s (%s): %zu of %zu regexes placed in %d groups\n", lc.name, mode_name(lc.mode), placed,
		    members.size(), f.group_num);
}

INSTANTIATE_TEST_SUITE_P(
	Corpus, RegexOracleLists,
	::testing::Values(ListCase {"syntax", 1, 199, Mode::kIncrement}, ListCase {"web", 200, 269, Mode::kIncrement},
			  ListCase {"hosts", 270, 499, Mode::kIncrement}, ListCase {"syntax", 1, 199, Mode::kBalance},
			  ListCase {"signatures", 200, 499, Mode::kBalance}, ListCase {"syntax", 1, 199, Mode::kOriginal},
			  ListCase {"banners", 330, 369, Mode::kOriginal}),
	[](const ::testing::TestParamInfo<ListCase> &info) {
		return std::string(info.param.name) + "_" + mode_name(info.param.mode);
	});

}  // namespace
