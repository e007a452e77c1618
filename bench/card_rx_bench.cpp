// The card model's receive path: 64-byte frames from memory into one
// stream.  The card has its four engines installed, all switched off, as a
// default card has; no engine sees a frame unless a case says so.
//
//   CardRx/OneCore       the pipeline alone on one core, its reader's
//                        position moved on between bursts (no drops)
//   CardRx/OneCore/ActiveEngine
//                        the same with one engine on that lets every frame
//                        pass: what the engine hooks cost; an engine's own
//                        case goes beside it
//   CardRx/OneCore/RuleFilter/<flows>
//                        the rule filter on: 250,000 rules placed by the
//                        library, 8 masks, 1,024 or 65,536 flows of which
//                        half hit a rule (every frame passes)
//   CardRx/OneCore/PortFilter
//                        the same with the card's port filter on, each of
//                        its four bitmaps holding a thousand ports that no
//                        frame carries: two bit tests per frame, every
//                        frame still delivered
//   CardRx/OneCore/RegexEngine
//                        the same with the card's regex engine on, its
//                        groups compiled from a list of payload signatures
//                        that no frame matches and loaded by the library:
//                        each payload walked to its end
//   CardRx/OneCore/FlowMix, CardRx/OneCore/FlowMix/TcpEngine
//                        a mix of 100,000 short TCP sessions and UDP
//                        exchanges (flow_mix.h: 64-byte data frames, 60-byte
//                        control frames), every engine off / the TCP engine
//                        on (verdicts, hashes, out-of-order and old data)
//   CardRx/OneCore/FlowMix/FlatTable
//                        the floor beside the TCP engine: an engine that
//                        keeps each frame's connection in a direct-mapped
//                        table of 64-byte slots as large as the TCP engine's
//                        grows on this mix, on the same 2 MiB pages: the
//                        symmetric hash and one slot read and written per
//                        frame, what a lookup in a flat table costs
//   CardRx/TwoCores      the pipeline on one core, a reader on the other
//                        taking every record and publishing its position
//                        once per stride, as rx_get_pkt does
//   PlainRing/TwoCores   the bound: a bare two-thread ring with the same
//                        record size and the same publication policy
//   PlainRing/OneCore    the bound of CardRx/OneCore: the bare ring's
//                        writer alone on one core, its reader's position
//                        moved on as CardRx/OneCore's is
//   CardThread/Handshake a process stores a request register and waits
//                        for the card thread's answer, one after the other,
//                        with an engine that answers from its tick (the
//                        rate at which a library's register handshakes go
//                        through, as when it rewrites a whole table)
//
// After the run the pipeline's one-core and two-core rates are printed
// beside the bare ring's, with the ratios.
#include <arpa/inet.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "card_model.h"
#include "card_rx_machine.h"
#include "compile_command.h"
#include "huge_buffer.h"
#include "peer_report.h"
#include "regex_list.h"
#include "regex_utils.h"
#include "rule_utils.h"
#include "tcp_tracker.h"

namespace {

using namespace vr::sim;
using namespace vr::sim::card;
using namespace vr::bench;

// Takes every record the card publishes; publishes its read position once
// per stride or when it has caught up, as rx_get_pkt's exchanges do.  It
// works from copies: nothing it reads in its loop shares a cache line with
// what the writer's thread keeps writing (its stack), as a reader in
// another process would.
struct alignas(64) StopFlag {
	std::atomic<bool> stop {false};
};

void reader_loop(Bar bar, const uint8_t *buf, const StopFlag &flag, uint64_t &records)
{
	pin_to_cpu(1);
	uint32_t r = 0, w = 0, since = 0;
	uint64_t n = 0, sum = 0;
	while (!flag.stop.load(std::memory_order_relaxed)) {
		if (r == w || since >= kStride) {
			w = bar.load_acquire32(VR_REG_RX_WRITE_PTR(0));
			bar.publish32(VR_REG_RX_READ_PTR(0, 0), r);
			since = 0;
			if (r == w)
				continue;
		}
		uint16_t len;
		std::memcpy(&len, buf + r, 2);
		sum += buf[r + VR_PKT_HEADER_LEN];
		r += len;
		if (r >= kRing)
			r = 0;
		since += len;
		n++;
	}
	benchmark::DoNotOptimize(sum);
	records = n;
}

// On and letting every frame through.
class PassEngine final : public Engine {
public:
	Verdict process(EngineFrame &) override { return Verdict::pass; }
};

// The floor of a connection lookup: one 64-byte slot per connection in a
// flat table, found by the connection's symmetric hash, no probing (a slot
// holding another connection is taken over).
class FlatTableEngine final : public Engine {
public:
	// The TCP engine's table on the flow mix: about 28,000 connections at
	// once, at most half the slots.
	static constexpr uint32_t kSlots = 1u << 16;

	FlatTableEngine() : memory_(kSlots * sizeof(Slot)), slots_(static_cast<Slot *>(memory_.data()))
	{
		std::uninitialized_value_construct_n(slots_, kSlots);
	}
	Verdict process(EngineFrame &f) override
	{
		const ParsedFrame &p = f.parsed;
		if (p.net != NetLayer::ipv4 || !p.has_ports)
			return Verdict::pass;
		uint32_t sip, dip;
		std::memcpy(&sip, p.src_addr, 4);
		std::memcpy(&dip, p.dst_addr, 4);
		uint64_t lo = static_cast<uint64_t>(ntohl(sip)) << 16 | p.sport;
		uint64_t hi = static_cast<uint64_t>(ntohl(dip)) << 16 | p.dport;
		if (lo > hi)
			std::swap(lo, hi);
		const uint32_t hash = tcp::connection_hash(static_cast<uint32_t>(lo >> 16), static_cast<uint16_t>(lo),
							   static_cast<uint32_t>(hi >> 16), static_cast<uint16_t>(hi),
							   p.ip_proto);
		Slot &s = slots_[hash & (kSlots - 1)];
		hi |= static_cast<uint64_t>(p.ip_proto) << 48;
		if (s.lo != lo || s.hi != hi) {
			s.lo = lo;
			s.hi = hi;
			s.frames = 0;
		}
		s.frames++;
		f.hdr.hw_hash_value = hash;
		f.hash_filled = true;
		return Verdict::pass;
	}

private:
	struct alignas(64) Slot {
		uint64_t lo = 0, hi = 0;
		uint64_t frames = 0;
	};
	tcp::HugeBuffer memory_;
	Slot *slots_;
};

void run_one_core(Machine &m, benchmark::State &state)
{
	pin_to_cpu(0);
	size_t next = 0;
	uint64_t bursts = 0;
	for (auto _ : state)
		one_core_burst(m, m.views.data(), m.views.size(), next, bursts);
	m.card->receive_idle();
	state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBurst));
	state.counters["drops"] = static_cast<double>(m.bar.r64(VR_REG_RX_DROP_PKTS(0)));
}

void BM_CardRxOneCore(benchmark::State &state)
{
	Machine m;
	run_one_core(m, state);
}

void BM_CardRxOneCoreActiveEngine(benchmark::State &state)
{
	Machine m;
	m.card->set_engine(EngineSlot::rule_filter, std::make_shared<PassEngine>());
	run_one_core(m, state);
}

// 250,000 rules in the card's table, placed by the library as a serving
// application would, and 8 masks over the shapes of the rules, each shape
// in both orientations where it has two.
constexpr int kRules = 250000;
constexpr uint64_t kRuleRegion = 128u << 20;
constexpr unsigned kKeepSip = 1 << 2, kKeepDip = 1 << 3, kKeepSport = 1 << 4, kKeepDport = 1 << 5, kKeepProto = 1 << 6;

struct RuleSetup {
	std::vector<std::vector<uint8_t>> frames;
	std::vector<FrameView> views;
};

void place_rules(Machine &m, RuleSetup &out, size_t flows)
{
	auto *rh = static_cast<rule_handler *>(m.mem.ptr(kRuleRegion));
	void *window = m.bar.base();
	rh->app_pids[0] = ::getpid();
	rh->hw_vaddr[0] = window;
	rh->hw_hash_rules[0] = static_cast<char *>(window) + VR_WIN_RULE_TABLE;
	rh->max_rule_num = kRules;
	for (int t = 0; t < VR_RULE_TYPES; t++) {
		rh->rule_prior[t] = 16;
		rh->rule_list_head[t] = rh->rule_list_tail[t] = -1;
	}
	const unsigned masks[8] = {kKeepSip | kKeepDip | kKeepSport | kKeepDport | kKeepProto,
				   kKeepSip | kKeepDport | kKeepProto, kKeepDip | kKeepSport | kKeepProto,
				   kKeepSip | kKeepSport | kKeepProto, kKeepDip | kKeepDport | kKeepProto,
				   kKeepSip | kKeepDip | kKeepProto, kKeepSip, kKeepDip};
	m.bar.w64(VR_REG_RULE_HASH_CALCNT, 8);
	for (int k = 0; k < 8; k++)
		m.bar.w64(VR_REG_RULE_MASK(k), masks[k]);
	std::mt19937 rng(9);
	std::vector<rule_ext> rules;
	while (static_cast<int>(rules.size()) < kRules) {
		rule_ext r {};
		r.type = rng() % 16;
		r.rid = static_cast<uint32_t>(rules.size());
		r.sip = 0x0A000000u | (rng() & 0xFFFFFF);
		const unsigned shape = rng() % 5;
		r.proto = shape == 4 ? 0 : 1 + rng() % 2;
		r.dip = (shape == 0 || shape == 3) ? 0xC0000000u | (rng() & 0xFFFFFF) : 0;
		r.sport = (shape == 0 || shape == 2) ? 1 + rng() % 65535 : 0;
		r.dport = (shape == 0 || shape == 1) ? 1 + rng() % 65535 : 0;
		rule_ext copy = r;
		if (rule_add(rh, &copy, 0) >= 0)
			rules.push_back(r);
	}
	// Half the flows hit a rule (either way round), half hit none.
	for (size_t i = 0; i < flows; i++) {
		PacketSpec s;
		uint32_t sip, dip;
		uint16_t sport, dport;
		if (i % 2 == 0) {
			const rule_ext &r = rules[rng() % rules.size()];
			sip = r.sip;
			dip = r.dip ? r.dip : 0xAC100000u | (rng() & 0xFFFFF);
			sport = r.sport ? static_cast<uint16_t>(r.sport) : static_cast<uint16_t>(1024 + rng() % 60000);
			dport = r.dport ? static_cast<uint16_t>(r.dport) : static_cast<uint16_t>(1024 + rng() % 60000);
			s.proto = r.proto == 2 ? 17 : 6;
			if (rng() % 2) {
				std::swap(sip, dip);
				std::swap(sport, dport);
			}
		} else {
			sip = 0x0B000000u | (rng() & 0xFFFFFF);
			dip = 0xAC100000u | (rng() & 0xFFFFF);
			sport = static_cast<uint16_t>(1024 + rng() % 60000);
			dport = static_cast<uint16_t>(1024 + rng() % 60000);
			s.proto = rng() % 2 ? 6 : 17;
		}
		s.src_ip = ipv4(sip >> 24, sip >> 16, sip >> 8, sip);
		s.dst_ip = ipv4(dip >> 24, dip >> 16, dip >> 8, dip);
		s.sport = sport;
		s.dport = dport;
		s.tcp_flags = kTcpAck;
		s.payload_len = kFrameLen - header_len(s);
		out.frames.push_back(build_frame(s));
	}
	for (auto &f : out.frames)
		out.views.push_back({f.data(), static_cast<uint32_t>(f.size())});
	m.bar.w32(VR_REG_FILTER_CTRL, VR_FILTER_RULE_ON);
}

void BM_CardRxOneCoreRuleFilter(benchmark::State &state)
{
	const size_t flows = static_cast<size_t>(state.range(0));
	Machine m;
	RuleSetup setup;
	place_rules(m, setup, flows);
	pin_to_cpu(0);
	size_t next = 0;
	uint64_t bursts = 0;
	for (auto _ : state)
		one_core_burst(m, setup.views.data(), flows, next, bursts);
	m.card->receive_idle();
	state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBurst));
	uint64_t hits = 0;
	for (int t = 0; t < VR_MATCH_COUNTERS; t++)
		hits += m.bar.r64(VR_REG_MATCH_COUNTER(t));
	state.counters["hit_share"] = static_cast<double>(hits) / static_cast<double>(state.iterations() * kBurst);
	state.counters["drops"] = static_cast<double>(m.bar.r64(VR_REG_RX_DROP_PKTS(0)));
}

void BM_CardRxOneCorePortFilter(benchmark::State &state)
{
	Machine m;
	// The frames carry source ports 1024..2047 and destination port 80.
	for (uint64_t bitmap = VR_WIN_TCP_DPORT_BITMAP; bitmap <= VR_WIN_UDP_SPORT_BITMAP;
	     bitmap += VR_PORT_BITMAP_BYTES) {
		for (int port = 3000; port < 4000; port++) {
			const uint64_t word = bitmap + 8 * static_cast<uint64_t>(port / 64);
			m.bar.w64(word, m.bar.r64(word) | 1ull << (port % 64));
		}
	}
	m.bar.w32(VR_REG_FILTER_CTRL, VR_FILTER_PORT_ON);
	run_one_core(m, state);
	state.counters["port_dropped"] = static_cast<double>(m.bar.r64(VR_REG_PORT_RX_DROPPED(0)));
}

// Payload signatures none of the benchmark's frames carries.
const char kSignatures[] =
	"1;GET /admin\n2;(?i)user-agent: (curl|wget)\n3;^SSH-\\d\\.\\d\n4;/etc/(passwd|shadow)\n"
	"5;\\.\\./\\.\\./\n6;(?i)<script>\n7;(?i)union\\s+select\n8;cmd\\.exe\n9;HTTP/1\\.[01] 200\n"
	"10;password=\\w+&\n11;\\$\\{jndi:(ldap|rmi)://\n12;eval\\(base64_decode\n13;wp-login\\.php\n"
	"14;(?i)content-length: \\d{5}\n15;%2e%2e%2f\n16;\\x90{8}\n";

// The signatures compiled and loaded into the card by the library, as
// vr_regex load does, through a regex region of plain memory: "" or what
// went wrong.  The load leaves the engine on.
std::string load_regex_groups(Machine &m)
{
	std::vector<vr::regexc::ListProblem> problems;
	const vr::regexc::ListOutcome out =
		vr::regexc::compile_entries(vr::regexc::read_regex_list(kSignatures, problems), {});
	if (!problems.empty() || !out.file)
		return "the signatures did not compile: " + out.failure;
	const std::string path = m.dir + "/groups.dfa";
	{
		std::ofstream f(path, std::ios::binary);
		f << vr::regexc::dfa_file_bytes(*out.file);
	}
	const size_t bytes = size_t {VR_REGEX_REGION_PAGES} * VR_PAGE_SIZE;
	void *region = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (region == MAP_FAILED)
		return "no memory for a regex region";
	auto *rh = static_cast<regex_handler *>(region);
	rh->app_entries[0].pid = ::getpid();
	rh->app_entries[0].hw_vaddr = m.bar.base();
	std::string p = path;
	const int loaded = regex_load_dfa(rh, 1, p.data(), 0);
	::munmap(region, bytes);
	::unlink(path.c_str());
	return loaded == 1 ? "" : "the library did not load the groups";
}

void BM_CardRxOneCoreRegexEngine(benchmark::State &state)
{
	Machine m;
	const std::string error = load_regex_groups(m);
	if (!error.empty()) {
		state.SkipWithError(error.c_str());
		return;
	}
	// The first burst reads the groups from the card's memories.
	m.card->receive(0, m.views.data(), kBurst);
	run_one_core(m, state);
}

void BM_CardRxOneCoreFlowMix(benchmark::State &state)
{
	Machine m;
	m.use_flow_mix();
	run_one_core(m, state);
}

void BM_CardRxOneCoreFlowMixTcpEngine(benchmark::State &state)
{
	Machine m;
	m.use_flow_mix();
	m.bar.w32(VR_REG_TCP_CTRL, VR_TCP_MNG_ON | VR_TCP_OOO_ON);
	m.bar.w32(VR_REG_TCP_OLD_DATA, 1);
	run_one_core(m, state);
	state.counters["tcp_frames"] = static_cast<double>(m.bar.r64(VR_REG_TCP_RECV_TOTAL));
}

void BM_CardRxOneCoreFlowMixFlatTable(benchmark::State &state)
{
	Machine m;
	m.use_flow_mix();
	m.card->set_engine(EngineSlot::tcp, std::make_shared<FlatTableEngine>());
	run_one_core(m, state);
}

void BM_CardRxTwoCores(benchmark::State &state)
{
	Machine m;
	StopFlag flag;
	uint64_t records = 0;
	std::thread reader([&] { reader_loop(m.bar, m.buf, flag, records); });
	pin_to_cpu(0);
	size_t next = 0;
	for (auto _ : state) {
		m.card->receive(0, &m.views[next], kBurst);
		next = (next + kBurst) % kFlows;
	}
	m.card->receive_idle();
	flag.stop = true;
	reader.join();
	uint64_t drops = m.bar.r64(VR_REG_RX_DROP_PKTS(0));
	state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBurst - drops));
	state.counters["drops"] = static_cast<double>(drops);
}

// The bound of the two-core case: the same records through a bare ring
// (card_rx_machine.h), the same reader.
void BM_PlainRingTwoCores(benchmark::State &state)
{
	Machine m;
	StopFlag flag;
	uint64_t records = 0;
	std::thread reader([&] { reader_loop(m.bar, m.buf, flag, records); });
	pin_to_cpu(0);
	PlainRingWriter ring(m);
	size_t next = 0;
	for (auto _ : state) {
		ring.burst(&m.views[next]);
		next = (next + kBurst) % kFlows;
	}
	ring.flush();
	flag.stop = true;
	reader.join();
	state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBurst - ring.drops));
	state.counters["drops"] = static_cast<double>(ring.drops);
}

// The bound of the one-core case: the bare ring's writer alone, its
// reader's position moved on as CardRx/OneCore's is.
void BM_PlainRingOneCore(benchmark::State &state)
{
	Machine m;
	pin_to_cpu(0);
	PlainRingWriter ring(m);
	size_t next = 0;
	uint64_t bursts = 0;
	for (auto _ : state) {
		ring.burst(&m.views[next]);
		next = (next + kBurst) % kFlows;
		if (++bursts % 64 == 0) {
			ring.flush();
			m.bar.w32(VR_REG_RX_READ_PTR(0, 0), m.bar.r32(VR_REG_RX_WRITE_PTR(0)));
		}
	}
	ring.flush();
	state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBurst - ring.drops));
	state.counters["drops"] = static_cast<double>(ring.drops);
}

// Answers a request register from its tick, and stays busy while requests
// keep coming.  Its two registers lie in a block no one else uses.
constexpr uint64_t kRequest = 0x9200;
constexpr uint64_t kDone = 0x9208;
constexpr int kQuietTicks = 1000;

class HandshakeEngine final : public Engine {
public:
	explicit HandshakeEngine(EngineContext &ctx) : ctx_(ctx) {}
	bool active() override { return false; }
	Verdict process(EngineFrame &) override { return Verdict::pass; }
	std::vector<RegisterWatch> watched_registers() const override { return {RegisterWatch::reg64(kRequest)}; }
	void register_written(uint64_t, unsigned, uint64_t value) override { request_ = value; }
	TickResult tick() override
	{
		if (request_ != done_) {
			done_ = request_;
			ctx_.bar().w64(kDone, done_);
			quiet_ = 0;
			return TickResult::busy;
		}
		return ++quiet_ < kQuietTicks ? TickResult::busy : TickResult::idle;
	}

private:
	EngineContext &ctx_;
	uint64_t request_ = 0, done_ = 0;
	int quiet_ = 0;
};

void BM_CardThreadHandshake(benchmark::State &state)
{
	Machine m;
	m.card->set_engine(EngineSlot::rule_filter, std::make_shared<HandshakeEngine>(m.card->engine_context()));
	m.card->start();
	uint64_t n = 0;
	for (auto _ : state) {
		m.bar.w64(kRequest, ++n);
		while (m.bar.r64(kDone) != n)
			std::this_thread::yield();
	}
	m.card->stop();
	state.SetItemsProcessed(static_cast<int64_t>(n));
}

// The pipeline and its bounds run five times each, interleaved with each
// other (main turns interleaving on): the ratios are of medians taken over
// the same minutes.
constexpr int kPairedRuns = 5;
BENCHMARK(BM_CardRxOneCore)->Name("CardRx/OneCore")->MinTime(1.0)->Repetitions(kPairedRuns);
BENCHMARK(BM_CardRxOneCoreActiveEngine)->Name("CardRx/OneCore/ActiveEngine")->MinTime(2.0);
// The flows of the other one-core cases (their table slots stay in the
// caches), and 64 times as many (every lookup goes to memory).
BENCHMARK(BM_CardRxOneCoreRuleFilter)->Name("CardRx/OneCore/RuleFilter")->Arg(kFlows)->MinTime(2.0);
BENCHMARK(BM_CardRxOneCoreRuleFilter)->Name("CardRx/OneCore/RuleFilter")->Arg(64 * kFlows)->MinTime(2.0);
BENCHMARK(BM_CardRxOneCorePortFilter)->Name("CardRx/OneCore/PortFilter")->MinTime(2.0);
BENCHMARK(BM_CardRxOneCoreRegexEngine)->Name("CardRx/OneCore/RegexEngine")->MinTime(2.0);
BENCHMARK(BM_CardRxOneCoreFlowMix)->Name("CardRx/OneCore/FlowMix")->MinTime(2.0);
BENCHMARK(BM_CardRxOneCoreFlowMixTcpEngine)->Name("CardRx/OneCore/FlowMix/TcpEngine")->MinTime(2.0);
BENCHMARK(BM_CardRxOneCoreFlowMixFlatTable)->Name("CardRx/OneCore/FlowMix/FlatTable")->MinTime(2.0);
// Ten seconds in all: a reader that keeps up for that long, without a drop,
// keeps up.
BENCHMARK(BM_CardRxTwoCores)->Name("CardRx/TwoCores")->MinTime(2.0)->Repetitions(kPairedRuns)->UseRealTime();
BENCHMARK(BM_PlainRingTwoCores)
	->Name("PlainRing/TwoCores")
	->MinTime(2.0)
	->Repetitions(kPairedRuns)
	->UseRealTime();
BENCHMARK(BM_PlainRingOneCore)->Name("PlainRing/OneCore")->MinTime(1.0)->Repetitions(kPairedRuns);
BENCHMARK(BM_CardThreadHandshake)->Name("CardThread/Handshake")->MinTime(2.0)->UseRealTime();

}  // namespace

int main(int argc, char **argv)
{
	// Repetitions interleaved unless the command line says otherwise (a
	// later flag wins).
	std::vector<char *> args(argv, argv + argc);
	char interleave[] = "--benchmark_enable_random_interleaving=true";
	args.insert(args.begin() + 1, interleave);
	int n_args = static_cast<int>(args.size());
	benchmark::Initialize(&n_args, args.data());
	vr::bench::PeerReporter reporter;
	// The repeated cases' names carry their repetitions.
	const std::string kRepeats = "/repeats:" + std::to_string(kPairedRuns);
	const std::string kOneCore = "CardRx/OneCore/min_time:1.000" + kRepeats;
	reporter.pair("rule filter, 8 masks, 250,000 rules, 1024 flows", "CardRx/OneCore/RuleFilter/1024/min_time:2.000",
		      kOneCore);
	reporter.pair("rule filter, as above, 65,536 flows", "CardRx/OneCore/RuleFilter/65536/min_time:2.000",
		      kOneCore);
	reporter.pair("card rx path, one core, vs the bare ring", kOneCore,
		      "PlainRing/OneCore/min_time:1.000" + kRepeats);
	reporter.pair("card rx path, reader on the other core", "CardRx/TwoCores/min_time:2.000" + kRepeats + "/real_time",
		      "PlainRing/TwoCores/min_time:2.000" + kRepeats + "/real_time");
	reporter.pair("card rx path, one core, port filter on", "CardRx/OneCore/PortFilter/min_time:2.000",
		      kOneCore);
	reporter.pair("card rx path, one core, regex engine on", "CardRx/OneCore/RegexEngine/min_time:2.000",
		      kOneCore);
	reporter.pair("flow mix, TCP engine on vs every engine off", "CardRx/OneCore/FlowMix/TcpEngine/min_time:2.000",
		      "CardRx/OneCore/FlowMix/min_time:2.000");
	reporter.pair("flow mix, TCP engine vs a flat-table lookup", "CardRx/OneCore/FlowMix/TcpEngine/min_time:2.000",
		      "CardRx/OneCore/FlowMix/FlatTable/min_time:2.000");
	reporter.pair("flow mix, flat-table lookup vs every engine off", "CardRx/OneCore/FlowMix/FlatTable/min_time:2.000",
		      "CardRx/OneCore/FlowMix/min_time:2.000");
	benchmark::RunSpecifiedBenchmarks(&reporter);
	benchmark::Shutdown();
	return 0;
}
