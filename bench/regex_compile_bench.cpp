// Compiling 500 payload signatures: our compiler (each regex to its
// minimal DFA, then packed into the card's groups by the default mode)
// beside Hyperscan's hs_compile_multi of the same set, the software
// matcher a user would otherwise pick.  Same regexes, same run; the
// states and table bytes of our groups and the size of Hyperscan's
// database are printed beside the times.
//
// The set: the signatures of the compiler's oracle corpus, and signatures
// made from templates (request paths, parameters, headers) up to 500.
#include <hs/hs.h>

#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "group_pack.h"
#include "peer_report.h"
#include "regex_compile.h"
#include "regex_list.h"

namespace {

using namespace vr::regexc;

// A corpus that alone reaches this count is used whole, with no template signature added.
constexpr size_t kSignatures = 500;

// The corpus entries come first, then template strings numbered by a plain counter. Nothing is
// random, so the same corpus gives the same set in the same order on each run.
std::vector<std::string> signatures()
{
	std::vector<std::string> out;
	std::ifstream in(REGEX_CORPUS, std::ios::binary);
	std::ostringstream s;
	s << in.rdbuf();
	std::vector<ListProblem> problems;
	for (const ListEntry &e : read_regex_list(s.str(), problems))
		if (e.id >= 200)  // the signature sections
			out.push_back(e.text);

	static const char *dirs[] = {"admin", "login", "wp-admin", "cgi-bin", "api", "upload", "shell",
				     "config", "backup", "manager", "console", "debug", "portal", "remote"};
	static const char *files[] = {"index", "upload", "shell", "cmd", "config", "test", "info",
				      "login", "eval", "update", "export", "proxy", "status", "exec"};
	static const char *exts[] = {"php", "asp", "aspx", "jsp", "cgi", "pl", "py", "do"};
	static const char *params[] = {"id", "cmd", "file", "path", "page", "url", "q", "user", "dir"};
	// The index wraps around the array's length. The array must arrive by reference: as a pointer,
	// sizeof would no longer give its element count.
	auto pick = [](const auto &arr, size_t i) { return std::string(arr[i % (sizeof(arr) / sizeof(arr[0]))]); };
	// Starts with the corpus texts, so that a template string equal to one of them is not added
	// twice.
	std::set<std::string> seen(out.begin(), out.end());
	// i counts attempts, not additions: a duplicate uses up an i and leaves out as it was. The
	// loop ends only if the templates can yield enough distinct strings to reach kSignatures.
	for (size_t i = 0; out.size() < kSignatures; i++) {
		// a moves on every 5 attempts and b every 35, so the word lists shift against each other.
		// For i = 37, a is 7 and b is 1, and case 2 gives (?i)login\.php\?cmd=\d+.
		const size_t a = i / 5, b = i / 5 / 7;
		std::string r;
		auto cat = [&r](std::initializer_list<std::string> parts) {
			for (const std::string &p : parts)
				r.append(p);
		};
		switch (i % 5) {
		case 0:
			cat({"(GET|POST) /", pick(dirs, a), "/", pick(files, b), "\\.", pick(exts, a + b)});
			break;
		case 1:
			cat({"/", pick(dirs, b), "/", pick(files, a), "\\.", pick(exts, b), "\\?", pick(params, a), "="});
			break;
		case 2:
			cat({"(?i)", pick(files, a), "\\.", pick(exts, a + b), "\\?", pick(params, b), "=\\d+"});
			break;
		case 3:
			cat({"/", pick(dirs, a), "/\\.\\./", pick(files, a + b)});
			break;
		default:
			cat({"(?i)x-", pick(files, a), "-", pick(params, b), ": [a-z0-9]{4}"});
			break;
		}
		if (seen.insert(r).second)
			out.push_back(r);
	}
	return out;
}

// Built on the first call and kept, so all three benchmarks compile the same strings.
const std::vector<std::string> &the_set()
{
	static const std::vector<std::string> s = signatures();
	return s;
}

void BM_OursAlone(benchmark::State &state)
{
	const auto &set = the_set();
	size_t states = 0, refused = 0;
	for (auto _ : state) {
		// Reset on each pass, so the counters describe one pass over the set, however many
		// iterations run.
		states = refused = 0;
		for (size_t i = 0; i < set.size(); i++) {
			Dfa d;
			// A true result means the regex was refused. It still counts as an item in the rate
			// below.
			if (compile_regex(set[i], static_cast<int32_t>(i), kMaxRegexStates, CardLimits {}, d))
				refused++;
			else
				states += d.size();
		}
	}
	state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * set.size()));
	state.counters["states"] = static_cast<double>(states);
	state.counters["refused"] = static_cast<double>(refused);
}

// Times compiling and packing together: the compiled list is rebuilt in every iteration. A refused
// regex never reaches pack, but tags stay indexes into the whole set.
void BM_OursPacked(benchmark::State &state)
{
	const auto &set = the_set();
	size_t states = 0, placed = 0, groups = 0, bytes = 0;
	for (auto _ : state) {
		std::vector<Compiled> compiled;
		for (size_t i = 0; i < set.size(); i++) {
			Compiled c;
			c.tag = static_cast<int32_t>(i);
			if (!compile_regex(set[i], c.tag, kMaxRegexStates, CardLimits {}, c.dfa))
				compiled.push_back(std::move(c));
		}
		const Packing p = pack(Mode::kIncrement, compiled, CardLimits {});
		states = placed = bytes = 0;
		groups = p.groups.size();
		for (const PackedGroup &g : p.groups) {
			states += g.dfa.size();
			placed += g.tags.size();
			// One byte for each of 256 input values per state, twice that for a qdr group: 1000
			// states take 256000 or 512000 bytes.
			bytes += g.dfa.size() * 256 * (g.qdr ? 2 : 1);
		}
	}
	state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * set.size()));
	state.counters["states"] = static_cast<double>(states);
	state.counters["placed"] = static_cast<double>(placed);
	state.counters["groups"] = static_cast<double>(groups);
	state.counters["table_bytes"] = static_cast<double>(bytes);
}

void BM_HyperscanMulti(benchmark::State &state)
{
	const auto &set = the_set();
	std::vector<std::string> texts;
	std::vector<unsigned> flags, ids;
	for (size_t i = 0; i < set.size(); i++) {
		// rfind from position 0 matches only at the very start. The four-character prefix is cut
		// off and passed as HS_FLAG_CASELESS instead.
		const bool caseless = set[i].rfind("(?i)", 0) == 0;
		texts.push_back(caseless ? set[i].substr(4) : set[i]);
		flags.push_back(HS_FLAG_DOTALL | (caseless ? HS_FLAG_CASELESS : 0));
		ids.push_back(static_cast<unsigned>(i + 1));
	}
	// These pointers point into texts, so they are taken only once it is full: a later push_back
	// could move the strings.
	std::vector<const char *> exprs;
	for (const std::string &t : texts)
		exprs.push_back(t.c_str());
	size_t bytes = 0;
	for (auto _ : state) {
		hs_database_t *db = nullptr;
		hs_compile_error_t *err = nullptr;
		if (hs_compile_multi(exprs.data(), flags.data(), ids.data(), static_cast<unsigned>(exprs.size()),
				     HS_MODE_BLOCK, nullptr, &db, &err) != HS_SUCCESS) {
			// The message belongs to err, so it is handed over before err is freed.
			state.SkipWithError(err && err->message ? err->message : "hs_compile_multi failed");
			hs_free_compile_error(err);
			return;
		}
		hs_database_size(db, &bytes);
		hs_free_database(db);
	}
	state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * set.size()));
	state.counters["db_bytes"] = static_cast<double>(bytes);
}

// MinTime and Iterations add a suffix to the reported name, such as /min_time:1.000 or
// /iterations:2. Changing one here means changing the names paired in main.
BENCHMARK(BM_OursAlone)->Name("RegexCompile/OursAlone")->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_OursPacked)->Name("RegexCompile/OursPacked")->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_HyperscanMulti)->Name("RegexCompile/Hyperscan")->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	// This first call also builds the set, before any benchmark is timed.
	std::printf("%zu signatures\n", the_set().size());
	vr::bench::PeerReporter reporter("regexes/s");
	// Names must match the reported ones exactly, or the line prints as not run. The single
	// Hyperscan run serves as peer for both pairs.
	reporter.pair("500 signatures, each to its minimal DFA", "RegexCompile/OursAlone/min_time:1.000",
		      "RegexCompile/Hyperscan/min_time:1.000");
	reporter.pair("500 signatures, DFAs packed into groups", "RegexCompile/OursPacked/iterations:2",
		      "RegexCompile/Hyperscan/min_time:1.000");
	benchmark::RunSpecifiedBenchmarks(&reporter);
	benchmark::Shutdown();
	return 0;
}
