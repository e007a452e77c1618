// The rule table's speed, with the peers measured in the same run:
//   rule_load of 250,000 rules from a file into the table and the card
//     vs reading the same file and inserting the same keys into a
//        std::unordered_map plus a 24-byte store each
//   rule_clear of all 1,048,576 slots (its time, no peer)
// The card's side is memory: the register window and the rule region are
// anonymous mappings, the ready bit always set (the card model keeps it set,
// see docs/card-model.md).
#include <sys/mman.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "peer_report.h"
#include "rule_utils.h"

namespace {

constexpr int kRules = 250000;

struct Env {
	rule_handler *rh;
	void *window;
	std::string rule_file;

	Env()
	{
		rh = static_cast<rule_handler *>(::mmap(nullptr, sizeof(rule_handler), PROT_READ | PROT_WRITE,
						       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
		window = ::mmap(nullptr, VR_DEV_MEM_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (rh == MAP_FAILED || window == MAP_FAILED)
			std::abort();
		*reinterpret_cast<volatile __u64 *>(static_cast<char *>(window) + VR_REG_RULE_WRITE_READY) =
			VR_RULE_WRITE_READY;
		rh->app_pids[0] = ::getpid();
		rh->hw_vaddr[0] = window;
		rh->hw_hash_rules[0] = static_cast<char *>(window) + VR_WIN_RULE_TABLE;
		rh->hw_transtable[0] = static_cast<char *>(window) + VR_WIN_RATIO_TABLE;
		rh->max_rule_num = kRules;
		for (int t = 0; t < VR_RULE_TYPES; t++)
			rh->rule_prior[t] = 16;
		rule_clear(rh, 16, 0);

		// kRules distinct rules of every shape: both endpoints, one address,
		// any port, any protocol.
		char name[] = "/tmp/vr-rule-bench-XXXXXX";
		const int fd = ::mkstemp(name);
		::close(fd);
		rule_file = name;
		std::ofstream out(rule_file);
		std::mt19937 gen(1);
		auto rng = [&gen] { return static_cast<unsigned>(gen()); };
		for (int i = 0; i < kRules; i++) {
			const unsigned type = 1 + rng() % 16;
			const unsigned proto = (i % 3 == 0) ? 17 : (i % 7 == 0) ? 0 : 6;
			const unsigned a = 1 + i / 65536, b = (i >> 8) & 0xFF, c = i & 0xFF;
			char line[128];
			if (i % 4 == 0)
				std::snprintf(line, sizeof(line), "%u;%d;1;0;0;%u;10.%u.%u.%u;0;0;%u;\n", type, i, proto, a,
					      b, c, 1 + rng() % 65535);
			else
				std::snprintf(line, sizeof(line), "%u;%d;%u;0;%u;%u;10.%u.%u.%u;192.168.%u.%u;%u;%u;\n",
					      type, i, rng() % 4, rng() % 3, proto, a, b, c, rng() % 256, rng() % 256,
					      1 + rng() % 65535, rng() % 65536);
			out << line;
		}
	}
	~Env() { ::unlink(rule_file.c_str()); }
};

Env &env()
{
	static Env e;
	return e;
}

void BM_rule_load(benchmark::State &state)
{
	Env &e = env();
	for (auto _ : state) {
		state.PauseTiming();
		rule_clear(e.rh, 16, 0);
		state.ResumeTiming();
		const int n = rule_load(e.rh, const_cast<char *>(e.rule_file.c_str()), 0);
		if (n != kRules)
			state.SkipWithError("not every rule was stored");
	}
	state.SetItemsProcessed(state.iterations() * kRules);
}

// The peer: the same file read line by line, its ten fields parsed, the
// tuple inserted into a hash map and 24 bytes stored per rule.
struct Key {
	uint32_t sip, dip;
	uint16_t sport, dport;
	uint8_t proto;
	bool operator==(const Key &) const = default;
};
struct KeyHash {
	size_t operator()(const Key &k) const
	{
		return std::hash<uint64_t>()((uint64_t(k.sip) << 32 | k.dip) ^ (uint64_t(k.sport) << 24) ^
					     (uint64_t(k.dport) << 8) ^ k.proto);
	}
};

uint32_t parse_ip(const char *&p, const char *end)
{
	uint32_t v = 0;
	for (int part = 0; part < 4 && p < end && *p != ';'; part++) {
		unsigned o = 0;
		p = std::from_chars(p, end, o).ptr;
		v = v << 8 | o;
		if (p < end && *p == '.')
			p++;
	}
	return v;
}

void BM_unordered_map_insert(benchmark::State &state)
{
	Env &e = env();
	std::vector<unsigned char> store(static_cast<size_t>(kRules) * 24);
	for (auto _ : state) {
		std::unordered_map<Key, uint32_t, KeyHash> map;
		map.reserve(kRules);
		FILE *f = std::fopen(e.rule_file.c_str(), "r");
		char *line = nullptr;
		size_t cap = 0;
		ssize_t len;
		while ((len = ::getline(&line, &cap, f)) > 0) {
			const char *p = line, *end = line + len;
			unsigned v[6];
			for (unsigned &x : v) {
				p = std::from_chars(p, end, x).ptr + 1;
			}
			Key k {};
			k.proto = static_cast<uint8_t>(v[5]);
			k.sip = parse_ip(p, end);
			p++;
			k.dip = parse_ip(p, end);
			p++;
			unsigned sport = 0, dport = 0;
			p = std::from_chars(p, end, sport).ptr + 1;
			std::from_chars(p, end, dport);
			k.sport = static_cast<uint16_t>(sport);
			k.dport = static_cast<uint16_t>(dport);
			auto [it, fresh] = map.try_emplace(k, static_cast<uint32_t>(map.size()));
			unsigned char rec[24];
			std::memcpy(rec, &k, sizeof(k));
			std::memcpy(rec + 16, v, 8);
			std::memcpy(&store[static_cast<size_t>(it->second) * 24], rec, 24);
			benchmark::DoNotOptimize(fresh);
		}
		std::free(line);
		std::fclose(f);
		if (map.size() != static_cast<size_t>(kRules))
			state.SkipWithError("keys lost");
		benchmark::ClobberMemory();
	}
	state.SetItemsProcessed(state.iterations() * kRules);
}

void BM_rule_clear_all(benchmark::State &state)
{
	Env &e = env();
	for (auto _ : state)
		rule_clear(e.rh, 16, 0);
	state.SetItemsProcessed(state.iterations() * VR_RULE_TABLE_SLOTS);
}

}  // namespace

BENCHMARK(BM_rule_load)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_unordered_map_insert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_rule_clear_all)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	vr::bench::PeerReporter reporter;
	reporter.pair("load 250,000 rules vs unordered_map + store", "BM_rule_load", "BM_unordered_map_insert");
	benchmark::RunSpecifiedBenchmarks(&reporter);
	benchmark::Shutdown();
	return 0;
}
