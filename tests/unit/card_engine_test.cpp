// The card's engine contract, proved with a probe engine of the test's own
// that uses every hook: installation from the capability word, the
// per-frame hook and its active switch, register reports from module
// stores and from process stores found by polling, ticks on the card thread
// and the busy path, host memory and window bounds, frames an engine
// emits, its counters and the reset flags.  Also: the card's own four
// engines are installed by their bits and leave traffic alone.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "card_model_rig.h"

namespace {

using vr::sim::card::build_frame;
using vr::sim::card::CardConfig;
using vr::sim::card::CardModel;
using vr::sim::card::Engine;
using vr::sim::card::EngineContext;
using vr::sim::card::EngineFrame;
using vr::sim::card::EngineRegistration;
using vr::sim::card::EngineSlot;
using vr::sim::card::PacketSpec;
using vr::sim::card::RegisterWatch;
using vr::sim::card::Sink;
using vr::sim::card::TickResult;
using vr::sim::card::Verdict;
using vr::test::CardModelRig;
using vr::test::wait_for;
using Frame = std::vector<uint8_t>;

// The probe's registers, in a block of the window no one else uses.
constexpr uint64_t kEnable = 0x9000;    // 32: bit 0 = on
constexpr uint64_t kCommand = 0x9008;   // 32, watched
constexpr uint64_t kTable = 0x9100;     // 4 x 64 at 0x10 steps, watched
constexpr uint32_t kTableStride = 0x10;
constexpr uint64_t kRequest = 0x9200;   // 64, watched: a handshake's request...
constexpr uint64_t kDone = 0x9208;      // ...and the card's answer
constexpr uint64_t kFrames = 0x9300;    // 64: frames the probe saw (its counter)

constexpr uint64_t kProbeCap = 1ull << 20;
constexpr uint64_t kOtherCap = 1ull << 21;
constexpr uint16_t kDropPort = 9;       // destination port the probe drops
constexpr uint16_t kEchoPort = 7;       // ... and answers on port 2
constexpr int kEchoOut = 2;
constexpr int kBusyTicks = 2000;        // ticks the probe stays busy after work

struct Report {
	uint64_t off;
	unsigned width;
	uint64_t value;
	bool operator==(const Report &) const = default;
	friend std::ostream &operator<<(std::ostream &os, const Report &r)
	{
		return os << "{0x" << std::hex << r.off << std::dec << ", " << r.width << ", " << r.value << "}";
	}
};

class ProbeEngine final : public Engine {
public:
	explicit ProbeEngine(EngineContext &ctx) : ctx_(ctx) {}

	bool active() override { return (ctx_.bar().r32(kEnable) & 1) != 0; }
	Verdict process(EngineFrame &f) override
	{
		std::lock_guard<std::mutex> g(m_);
		frames_++;
		ports_.insert(f.parsed.sport);
		if (f.parsed.has_ports && f.parsed.dport == kDropPort)
			return Verdict::drop;
		if (f.parsed.has_ports && f.parsed.dport == kEchoPort) {
			Frame echo(f.data, f.data + f.len);
			std::swap_ranges(echo.begin(), echo.begin() + 6, echo.begin() + 6);
			ctx_.queue_transmit(kEchoOut, echo.data(), static_cast<uint32_t>(echo.size()));
		}
		f.hdr.rule_id = 77;
		f.hdr.rule_type = 3;
		return Verdict::pass;
	}
	void publish_counters() override { ctx_.bar().w64(kFrames, frames_); }

	std::vector<RegisterWatch> watched_registers() const override
	{
		return {RegisterWatch::reg32(kCommand), RegisterWatch::array(kTable, 8, 4, kTableStride),
			RegisterWatch::reg64(kRequest)};
	}
	void register_written(uint64_t off, unsigned width, uint64_t value) override
	{
		std::lock_guard<std::mutex> g(m_);
		reports_.push_back({off, width, value});
		report_threads_.push_back(std::this_thread::get_id());
		if (off == kRequest)
			request_ = value;
	}

	// Serves the handshake: copies the request to the answer, then stays
	// busy for kBusyTicks ticks, noting the card's sleep count at both ends.
	TickResult tick() override
	{
		std::lock_guard<std::mutex> g(m_);
		tick_thread_ = std::this_thread::get_id();
		if (request_ != served_) {
			served_ = request_;
			ctx_.bar().w64(kDone, served_);
			if (card_ != nullptr)
				sleeps_at_work_ = card_->card_thread_sleeps();
			busy_left_ = kBusyTicks;
			return TickResult::busy;
		}
		if (busy_left_ > 0) {
			if (--busy_left_ == 0 && card_ != nullptr)
				sleeps_at_last_busy_ = card_->card_thread_sleeps();
			return TickResult::busy;
		}
		return TickResult::idle;
	}

	void reset(uint32_t flags) override
	{
		std::lock_guard<std::mutex> g(m_);
		resets_.push_back(flags);
		if (flags & VR_RESET_COUNTERS)
			frames_ = 0;
		if (flags & VR_RESET_ENGINES)
			ports_.clear();
	}

	// ---- what the test looks at (from its own thread) --------------------
	const EngineContext &context() const { return ctx_; }
	void watch_sleeps_of(CardModel *card) { card_ = card; }
	uint64_t frames() const { return locked([&] { return frames_; }); }
	size_t ports_seen() const { return locked([&] { return ports_.size(); }); }
	std::vector<Report> reports() const { return locked([&] { return reports_; }); }
	std::vector<std::thread::id> report_threads() const { return locked([&] { return report_threads_; }); }
	std::vector<uint32_t> resets() const { return locked([&] { return resets_; }); }
	std::thread::id tick_thread() const { return locked([&] { return tick_thread_; }); }
	bool busy_over() const { return locked([&] { return served_ != 0 && busy_left_ == 0; }); }
	std::pair<uint64_t, uint64_t> sleeps_while_busy() const
	{
		return locked([&] { return std::make_pair(sleeps_at_work_, sleeps_at_last_busy_); });
	}

private:
	template <class F>
	std::invoke_result_t<F> locked(F f) const
	{
		std::lock_guard<std::mutex> g(m_);
		return f();
	}

	EngineContext &ctx_;
	mutable std::mutex m_;   // only for the test's thread: the card serialises the hooks
	CardModel *card_ = nullptr;
	uint64_t frames_ = 0;
	std::set<uint16_t> ports_;
	std::vector<Report> reports_;
	std::vector<std::thread::id> report_threads_;
	std::vector<uint32_t> resets_;
	std::thread::id tick_thread_;
	uint64_t request_ = 0, served_ = 0;
	int busy_left_ = 0;
	uint64_t sleeps_at_work_ = 0, sleeps_at_last_busy_ = 0;
};

std::unique_ptr<Engine> make_probe(EngineContext &ctx) { return std::make_unique<ProbeEngine>(ctx); }

const EngineRegistration kProbe {"probe", kProbeCap, EngineSlot::rule_filter, make_probe};
const EngineRegistration kOther {"other", kOtherCap, EngineSlot::tcp, make_probe};

CardConfig probe_config(uint64_t capability)
{
	CardConfig cfg;
	cfg.capability = capability;
	cfg.engines = {&kProbe, &kOther};
	return cfg;
}

Frame udp(uint16_t sport, uint16_t dport = 80)
{
	PacketSpec s;
	s.sport = sport;
	s.dport = dport;
	s.payload_len = 40;
	return build_frame(s);
}

// The records of stream 0 from offset 0 to the published write position.
std::vector<pkt_header> records(const CardModelRig &rig)
{
	std::vector<pkt_header> out;
	uint32_t w = rig.reg32(VR_REG_RX_WRITE_PTR(0));
	for (uint32_t r = 0; r < w;) {
		pkt_header h;
		std::memcpy(&h, rig.rx_buf(0) + r, sizeof(h));
		if (h.buf_total_len == 0)
			break;
		out.push_back(h);
		r += h.buf_total_len;
	}
	return out;
}

// A card with the probe installed from its capability bit, one receive
// stream read from 0 and every port on.
class CardEngine : public ::testing::Test {
protected:
	CardEngine() : rig(probe_config(kProbeCap)) {}
	void SetUp() override
	{
		ASSERT_TRUE(rig.ok()) << rig.error();
		probe = dynamic_cast<ProbeEngine *>(rig.card->engine(EngineSlot::rule_filter));
		ASSERT_NE(probe, nullptr);
		rig.setup_rx(1, 1 << 20);
		rig.write32(VR_REG_RX_READ_PTR(0, 0), 0);
		rig.enable_ports(0xF);
	}
	CardModelRig rig;
	ProbeEngine *probe = nullptr;
};

// ---- installation ----------------------------------------------------------

struct InstallCase {
	const char *name;
	uint64_t capability;
	bool probe, other;
};

class CardEngineInstall : public ::testing::TestWithParam<InstallCase> {};

TEST_P(CardEngineInstall, EachRegistrationWhoseBitIsSetIsInstalledInItsPlace)
{
	const InstallCase &c = GetParam();
	CardModelRig rig(probe_config(c.capability));
	ASSERT_TRUE(rig.ok()) << rig.error();
	EXPECT_EQ(rig.card->engine_registration(EngineSlot::rule_filter), c.probe ? &kProbe : nullptr);
	EXPECT_EQ(rig.card->engine(EngineSlot::rule_filter) != nullptr, c.probe);
	EXPECT_EQ(rig.card->engine_registration(EngineSlot::tcp), c.other ? &kOther : nullptr);
	EXPECT_EQ(rig.card->engine(EngineSlot::tcp) != nullptr, c.other);
	for (EngineSlot s : {EngineSlot::port_filter, EngineSlot::regex})
		EXPECT_EQ(rig.card->engine(s), nullptr);
	// An engine is made with the card's own context.
	if (auto *p = dynamic_cast<ProbeEngine *>(rig.card->engine(EngineSlot::rule_filter))) {
		EXPECT_EQ(&p->context(), &rig.card->engine_context());
	}
}

INSTANTIATE_TEST_SUITE_P(
	Bits, CardEngineInstall,
	::testing::Values(InstallCase {"None", 0, false, false},
			  InstallCase {"OtherBitsOnly", VR_CAP_PORT | VR_CAP_RULE | VR_CAP_TCP | VR_CAP_REGEX, false, false},
			  InstallCase {"Probe", kProbeCap, true, false},
			  InstallCase {"Other", kOtherCap | VR_CAP_TCP, false, true},
			  InstallCase {"Both", kProbeCap | kOtherCap, true, true}),
	[](const auto &i) { return std::string(i.param.name); });

struct BuiltinCase {
	const char *name;
	uint64_t capability;
	std::vector<std::pair<EngineSlot, std::string>> installed;
};

class CardBuiltinEngines : public ::testing::TestWithParam<BuiltinCase> {};

// The card's own engines: each bit brings its engine into its place; with
// every engine switch on, only the TCP engine acts yet (its verdicts).
TEST_P(CardBuiltinEngines, EachBitBringsItsEngineAndTrafficPassesUntouched)
{
	const BuiltinCase &c = GetParam();
	CardConfig cfg;
	cfg.capability = c.capability;
	CardModelRig rig(cfg);
	ASSERT_TRUE(rig.ok()) << rig.error();
	for (EngineSlot s : {EngineSlot::port_filter, EngineSlot::rule_filter, EngineSlot::regex, EngineSlot::tcp}) {
		auto want = std::find_if(c.installed.begin(), c.installed.end(), [&](const auto &e) { return e.first == s; });
		const EngineRegistration *r = rig.card->engine_registration(s);
		if (want == c.installed.end()) {
			EXPECT_EQ(rig.card->engine(s), nullptr) << static_cast<int>(s);
			continue;
		}
		ASSERT_NE(r, nullptr) << want->second;
		EXPECT_EQ(r->name, want->second);
		EXPECT_EQ(r->place, s);
		EXPECT_NE(c.capability & r->capability, 0u);
		EXPECT_NE(rig.card->engine(s), nullptr);
	}

	rig.setup_rx(1, 1 << 20);
	rig.write32(VR_REG_RX_READ_PTR(0, 0), 0);
	rig.enable_ports(0x1);
	rig.write32(VR_REG_FILTER_CTRL, VR_FILTER_PORT_ON | VR_FILTER_RULE_ON);
	rig.write32(VR_REG_TCP_CTRL, VR_TCP_MNG_ON | VR_TCP_OOO_ON);
	rig.write32(VR_REG_REGEX_CTRL, VR_REGEX_ON);
	PacketSpec tcp;
	tcp.proto = 6;
	tcp.tcp_flags = vr::sim::card::kTcpSyn;
	rig.inject(0, {udp(1000, kDropPort), build_frame(tcp)});
	auto recs = records(rig);
	ASSERT_EQ(recs.size(), 2u);
	for (const pkt_header &h : recs) {
		EXPECT_EQ(h.rule_id, 0u);
		EXPECT_EQ(h.rule_type, 0u);
		EXPECT_EQ(h.regex_tag, 0u);
	}
	const bool tcp_engine = (c.capability & VR_CAP_TCP) != 0;
	EXPECT_EQ(recs[0].tcp_state, tcp_engine ? VR_TCP_UNTRACKED : 0);
	EXPECT_EQ(recs[1].tcp_state, tcp_engine ? VR_TCP_SYN : 0);
	EXPECT_EQ(rig.reg64(VR_REG_PORT_RX_DROPPED(0)), 0u);

	// The rule filter owns the match counters: the counters reset zeroes
	// them when it is there.
	for (int k = 0; k < VR_MATCH_COUNTERS; k++)
		rig.set_reg64(VR_REG_MATCH_COUNTER(k), 100 + k);
	rig.write32(VR_REG_RESET, VR_RESET_COUNTERS);
	bool rule = (c.capability & VR_CAP_RULE) != 0;
	for (int k = 0; k < VR_MATCH_COUNTERS; k++)
		EXPECT_EQ(rig.reg64(VR_REG_MATCH_COUNTER(k)), rule ? 0u : 100u + k) << k;
}

INSTANTIATE_TEST_SUITE_P(
	Bits, CardBuiltinEngines,
	::testing::Values(
		BuiltinCase {"Default", vr::sim::card::kDefaultCapability,
			     {{EngineSlot::port_filter, "port filter"},
			      {EngineSlot::rule_filter, "rule filter"},
			      {EngineSlot::regex, "regex"},
			      {EngineSlot::tcp, "TCP"}}},
		BuiltinCase {"TcpOnly", VR_CAP_TCP, {{EngineSlot::tcp, "TCP"}}},
		BuiltinCase {"PortAndRegex", VR_CAP_PORT | VR_CAP_REGEX,
			     {{EngineSlot::port_filter, "port filter"}, {EngineSlot::regex, "regex"}}},
		BuiltinCase {"RuleOnly", VR_CAP_RULE, {{EngineSlot::rule_filter, "rule filter"}}},
		BuiltinCase {"FrequenciesOnly", vr::sim::card::kDefaultFreqSelections, {}}),
	[](const auto &i) { return std::string(i.param.name); });

// ---- the receive path ------------------------------------------------------

TEST_F(CardEngine, ActiveEngineFillsHeadersAndDropsAndAnInactiveOneIsNotCalled)
{
	// Off: the probe is never asked about a frame.
	rig.inject(0, {udp(1), udp(2, kDropPort)});
	EXPECT_EQ(probe->frames(), 0u);
	EXPECT_EQ(rig.reg64(VR_REG_PORT_RX_DROPPED(0)), 0u);

	// A process switches it on with a plain store: the next burst sees it.
	rig.set_reg32(kEnable, 1);
	rig.inject(1, {udp(3), udp(4, kDropPort), udp(5)});
	EXPECT_EQ(probe->frames(), 3u);
	EXPECT_EQ(rig.reg64(VR_REG_PORT_RX_DROPPED(1)), 1u);
	EXPECT_EQ(rig.reg64(VR_REG_PORT_RX_DROPPED_BYTES(1)), udp(4, kDropPort).size());
	EXPECT_EQ(rig.reg64(VR_REG_PORT_RX_PKTS(1)), 2u);

	rig.set_reg32(kEnable, 0);
	rig.inject(0, {udp(6)});
	EXPECT_EQ(probe->frames(), 3u);

	auto recs = records(rig);
	std::vector<uint32_t> ids;
	for (const pkt_header &h : recs)
		ids.push_back(h.rule_id);
	// udp(1), udp(2) and udp(6) were not seen; 3 and 5 were marked.
	EXPECT_EQ(ids, (std::vector<uint32_t> {0, 0, 77, 77, 0}));
}

// ---- registers -------------------------------------------------------------

TEST_F(CardEngine, ModuleStoresAreReportedAtOnceEveryOneOfThem)
{
	rig.write32(kCommand, 5);
	ASSERT_EQ(probe->reports(), (std::vector<Report> {{kCommand, 4, 5}}))
		<< "reported before the store returns";
	rig.write32(kCommand, 5);            // the same value again: a store all the same
	rig.write64(kTable + 3 * kTableStride, 0x1122334455667788ull);
	rig.write32(kEnable, 1);             // not watched
	rig.write64(kTable + 8, 1);          // between two watched registers
	EXPECT_EQ(probe->reports(), (std::vector<Report> {{kCommand, 4, 5},
							  {kCommand, 4, 5},
							  {kTable + 3 * kTableStride, 8, 0x1122334455667788ull}}));
	for (auto id : probe->report_threads())
		EXPECT_EQ(id, std::this_thread::get_id());

	// The poll does not report again what the module's stores reported.
	rig.card->start();
	rig.set_reg32(kCommand, 6);
	ASSERT_TRUE(wait_for([&] { return probe->reports().size() == 4; }));
	EXPECT_EQ(probe->reports().back(), (Report {kCommand, 4, 6}));
}

TEST_F(CardEngine, ProcessStoresAreFoundByThePollOncePerChange)
{
	rig.set_reg32(kCommand, 9);   // while the card is stopped: found at its first poll
	rig.card->start();
	ASSERT_TRUE(wait_for([&] { return !probe->reports().empty(); }));
	rig.set_reg64(kTable + 2 * kTableStride, 0xAB);
	ASSERT_TRUE(wait_for([&] { return probe->reports().size() >= 2; }));
	rig.set_reg32(kEnable, 1);              // not watched
	rig.set_reg32(kCommand, 10);
	ASSERT_TRUE(wait_for([&] { return probe->reports().size() >= 3; }));
	rig.set_reg64(kRequest, 1ull << 40);
	ASSERT_TRUE(wait_for([&] { return probe->reports().size() >= 4; }));
	rig.card->stop();
	// Many polls ran in between: each value was reported once.
	EXPECT_EQ(probe->reports(), (std::vector<Report> {{kCommand, 4, 9},
							  {kTable + 2 * kTableStride, 8, 0xAB},
							  {kCommand, 4, 10},
							  {kRequest, 8, 1ull << 40}}));
	for (auto id : probe->report_threads())
		EXPECT_NE(id, std::this_thread::get_id());
}

// ---- the card thread -------------------------------------------------------

// A sink that keeps what it is sent and the thread that sent it.
class KeepingSink final : public Sink {
public:
	void send(int port, const uint8_t *frame, uint32_t len) override
	{
		std::lock_guard<std::mutex> g(m_);
		frames_.emplace_back(frame, frame + len);
		ports_.push_back(port);
		thread_ = std::this_thread::get_id();
	}
	std::vector<Frame> frames() const
	{
		std::lock_guard<std::mutex> g(m_);
		return frames_;
	}
	std::vector<int> ports() const
	{
		std::lock_guard<std::mutex> g(m_);
		return ports_;
	}
	std::thread::id thread() const
	{
		std::lock_guard<std::mutex> g(m_);
		return thread_;
	}

private:
	mutable std::mutex m_;
	std::vector<Frame> frames_;
	std::vector<int> ports_;
	std::thread::id thread_;
};

TEST_F(CardEngine, EmittedFramesLeaveOnTheirPortFromTheCardThreadWhereTicksRun)
{
	auto sink = std::make_shared<KeepingSink>();
	rig.card->attach_sink(kEchoOut, sink);
	rig.card->start();
	rig.set_reg32(kEnable, 1);
	Frame ask = udp(1234, kEchoPort);
	rig.inject(0, {ask, udp(1235)});
	ASSERT_TRUE(wait_for([&] { return rig.reg64(VR_REG_PORT_TX_PKTS(kEchoOut)) == 1; }));
	Frame want = ask;
	std::swap_ranges(want.begin(), want.begin() + 6, want.begin() + 6);
	EXPECT_EQ(sink->frames(), std::vector<Frame> {want});
	EXPECT_EQ(sink->ports(), std::vector<int> {kEchoOut});
	EXPECT_EQ(rig.reg64(VR_REG_PORT_TX_BYTES(kEchoOut)), want.size());
	// Ticks run on the thread that feeds the sinks: the card thread.
	ASSERT_TRUE(wait_for([&] { return probe->tick_thread() != std::thread::id(); }));
	EXPECT_EQ(probe->tick_thread(), sink->thread());
	EXPECT_NE(probe->tick_thread(), std::this_thread::get_id());
}

TEST_F(CardEngine, BusyEngineKeepsTheCardThreadAwakeThenItSleepsAgain)
{
	probe->watch_sleeps_of(rig.card.get());
	rig.card->start();
	// A run of handshakes, each one waiting for the card's answer.
	for (uint64_t i = 1; i <= 200; i++) {
		rig.set_reg64(kRequest, i);
		ASSERT_TRUE(wait_for([&] { return rig.reg64(kDone) == i; })) << i;
	}
	ASSERT_TRUE(wait_for([&] { return probe->busy_over(); }));
	// From the last answer to the last busy tick the card did not sleep...
	const auto sleeps = probe->sleeps_while_busy();
	const uint64_t at_work = sleeps.first, at_last_busy = sleeps.second;
	EXPECT_EQ(at_last_busy, at_work);
	// ...and once the engine is idle it goes back to sleeping.
	EXPECT_TRUE(wait_for([&] { return rig.card->card_thread_sleeps() > at_last_busy + 2; }));
}

// ---- memory ----------------------------------------------------------------

struct RangeCase {
	const char *what;
	uint64_t at, len;
	bool ok;
};

TEST_F(CardEngine, HostMemoryAndWindowRefuseRangesTheyDoNotHold)
{
	const EngineContext &ctx = probe->context();
	const uint64_t ram = CardModelRig::kRamSize;
	ASSERT_EQ(ctx.memory().size(), ram);
	const RangeCase ram_cases[] = {
		{"start", 0, 64, true},
		{"last bytes", ram - 64, 64, true},
		{"one byte past the end", ram - 64, 65, false},
		{"at the end", ram, 1, false},
		{"the register window", rig.mem.bar_phys(0), 8, false},
		{"wrapping address", ~0ull - 7, 16, false},
		{"wrapping length", 4096, ~0ull - 100, false},
	};
	for (const RangeCase &c : ram_cases) {
		uint8_t *p = ctx.memory().range(c.at, c.len);
		EXPECT_EQ(p, c.ok ? rig.mem.ptr(c.at) : nullptr) << c.what;
	}

	uint64_t region = rig.alloc(1 << 20);
	EXPECT_EQ(ctx.memory().pages(region >> 12, 1 << 20), rig.mem.ptr(region));
	EXPECT_EQ(ctx.memory().pages(0, 8), nullptr) << "page frame 0 is no region";
	EXPECT_EQ(ctx.memory().pages(0xFFFFFFFF, 8), nullptr);
	EXPECT_EQ(ctx.memory().pages(1ull << 60, 8), nullptr);

	const uint64_t win = 128ull << 20;
	const RangeCase window_cases[] = {
		{"rule table", VR_WIN_RULE_TABLE, win - VR_WIN_RULE_TABLE, true},
		{"last register", win - 8, 8, true},
		{"past the window", win - 8, 9, false},
		{"wrapping", ~0ull, 2, false},
	};
	for (const RangeCase &c : window_cases) {
		uint8_t *p = ctx.window(c.at, c.len);
		EXPECT_EQ(p, c.ok ? static_cast<uint8_t *>(rig.card->bar().base()) + c.at : nullptr) << c.what;
	}
}

// ---- counters and reset ----------------------------------------------------

struct ResetCase {
	const char *name;
	uint32_t flags;
	bool counters_zeroed, state_forgotten;
	bool by_process;   // stored by a process (the running card polls it)
};

class CardEngineReset : public CardEngine, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(CardEngineReset, CountersArePublishedAndEachFlagDoesItsPart)
{
	const ResetCase &c = GetParam();
	rig.set_reg32(kEnable, 1);
	rig.inject(0, {udp(1), udp(2)}, false);
	EXPECT_EQ(rig.reg64(kFrames), 2u) << "published with the pipeline's counters, burst by burst";
	rig.inject(0, {udp(3)});
	EXPECT_EQ(rig.reg64(kFrames), 3u);
	ASSERT_EQ(probe->ports_seen(), 3u);

	if (c.by_process) {
		rig.card->start();
		rig.set_reg32(VR_REG_RESET, c.flags);
		ASSERT_TRUE(wait_for([&] { return rig.reg32(VR_REG_RESET) == 0; }));
	} else {
		rig.write32(VR_REG_RESET, c.flags);
	}
	EXPECT_EQ(probe->resets(), std::vector<uint32_t> {c.flags});
	EXPECT_EQ(rig.reg64(kFrames), c.counters_zeroed ? 0u : 3u);
	EXPECT_EQ(probe->ports_seen(), c.state_forgotten ? 0u : 3u);
	rig.inject(0, {udp(4)});
	EXPECT_EQ(rig.reg64(kFrames), c.counters_zeroed ? 1u : 4u);
}

INSTANTIATE_TEST_SUITE_P(
	Flags, CardEngineReset,
	::testing::Values(ResetCase {"Datapath", VR_RESET_DATAPATH, false, false, false},
			  ResetCase {"Counters", VR_RESET_COUNTERS, true, false, false},
			  ResetCase {"Engines", VR_RESET_ENGINES, false, true, false},
			  ResetCase {"Unload", VR_RESET_UNLOAD, true, true, false},
			  ResetCase {"CountersByAProcess", VR_RESET_COUNTERS, true, false, true},
			  ResetCase {"EnginesByAProcess", VR_RESET_ENGINES, false, true, true}),
	[](const auto &i) { return std::string(i.param.name); });

}  // namespace
