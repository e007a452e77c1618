// virelan-ruled and the rule tools end to end on a virtual card: the
// daemon holds the rule handler and a port slot, so rules and port lists
// outlive the commands that set them; vr_rule, ruleview and ruledel hand
// their requests over and the daemon serves them; traffic hits the rules
// the tools loaded and rulestat shows what the card counted; logroute names
// the log server the settings chose.  Then the daemon is hung (SIGSTOP),
// killed mid-request, fed malformed requests, and stopped, and the tools
// take over as they must.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "port_utils.h"
#include "rule_oracle.h"
#include "rule_utils.h"
#include "sim_e2e.h"

namespace {

using namespace std::chrono_literals;
using namespace vr::test::rules;
using vr::test::Program;
using vr::test::ProgramResult;
using vr::test::e2e::has;
using vr::test::e2e::wait_until;
using Lines = std::multiset<std::string>;

Lines lines_of(const std::string &text)
{
	Lines out;
	std::istringstream in(text);
	for (std::string l; std::getline(in, l);)
		if (!l.empty())
			out.insert(l);
	return out;
}

std::string read_file(const std::string &path)
{
	std::ifstream in(path);
	std::ostringstream s;
	s << in.rdbuf();
	return s.str();
}

// Masks: exact tuples, an address with a destination port, two addresses.
const std::vector<unsigned> kMasks = {kExact, kSip | kDport | kProto, kSip | kDip | kProto};
const Rule kWeb {1, 11, 1, 0, 0, 6, ip(10, 0, 0, 1), 0, 0, 80};                      // dropped
const Rule kDns {2, 22, 0, 0, 0, 17, ip(10, 0, 0, 2), ip(10, 0, 0, 3), 53, 53};       // counted
const Rule kPair {3, 33, 1, 0, 0, 6, ip(10, 0, 0, 4), ip(10, 0, 0, 5), 0, 0};         // dropped
const Rule kPairUdp {3, 34, 0, 0, 0, 17, ip(10, 0, 0, 4), ip(10, 0, 0, 5), 0, 0};     // counted

class SimRuled : public vr::test::e2e::SimCard {
protected:
	void start_card()
	{
		start({"rx_stream_num=1"});
		::setenv("TMPDIR", machine->run_dir().c_str(), 1);
		std::string masks;
		for (unsigned m : kMasks)
			masks += mask_line(m) + "\n";
		file("masks", masks);
		file("rules", kWeb.line() + "\n");
		file("more", "# loaded by vr_rule\n" + kDns.line() + "\n" + kPair.line() + "\n" + kPairUdp.line() + "\n");
		file("tcp-ports", "443\n");
		file("udp-ports", "5353  # mdns\n");
		file("settings", "ServerIP=10.9.0.1\nServerIP=10.9.0.2\nServerIP=10.9.0.3\n");
		file("ruled.conf", "device = tov0\nmask_count = " + std::to_string(kMasks.size()) + "\nmask_file = " +
					   tmp("masks") + "\nrule_file = " + tmp("rules") + "\nsettings_file = " +
					   tmp("settings") + "\nport_list = 6 1 " + tmp("tcp-ports") +
					   "\nrule_enable = 1\nport_enable = 1\nrule_log = " + tmp("log/filtercard.log") +
					   "\npace_ms = 2\n");
	}
	void TearDown() override
	{
		if (daemon_) {
			::kill(daemon_->pid(), SIGCONT);
			daemon_->send_signal(SIGTERM);
			daemon_->finish();
		}
		if (rh_ != nullptr)
			unmap_vaddr(rh_, dh.drv_info->rule_mem_size);
		::unsetenv("TMPDIR");
		SimCard::TearDown();
	}
	std::string file(const std::string &name, const std::string &content)
	{
		std::ofstream(tmp(name)) << content;
		return tmp(name);
	}
	void start_daemon()
	{
		daemon_ = std::make_unique<Program>(
			std::vector<std::string> {vr::test::bin("sbin/virelan-ruled"), "-c", tmp("ruled.conf")});
		ASSERT_TRUE(daemon_->wait_for_out([](const std::string &o) { return has(o, "serving tov0"); }))
			<< daemon_->out();
	}
	ProgramResult tool(const std::string &prog, const std::vector<std::string> &args)
	{
		return vr::test::e2e::run(prog, args);
	}
	// The rule region as a status display sees it (no slot taken).
	rule_handler *region()
	{
		if (rh_ == nullptr)
			rh_ = static_cast<rule_handler *>(rule_map_mem(dh.dev_name));
		return rh_;
	}
	// The dump files the tools made in TMPDIR and left behind.
	int leftovers()
	{
		int n = 0;
		DIR *d = ::opendir(machine->run_dir().c_str());
		while (dirent *e = d != nullptr ? ::readdir(d) : nullptr)
			n += std::strncmp(e->d_name, "vr_rule.", 8) == 0;
		if (d != nullptr)
			::closedir(d);
		return n;
	}

	std::unique_ptr<Program> daemon_;
	rule_handler *rh_ = nullptr;
};

TEST_F(SimRuled, TheDaemonKeepsRulesAndPortListsWhileTheToolsWorkThroughIt)
{
	start_card();
	ASSERT_GE(attach_privileged(0), 0);
	start_daemon();
	const std::string pid = std::to_string(daemon_->pid());
	EXPECT_TRUE(has(daemon_->out(), "rule file " + tmp("rules") + ": 1 rules loaded")) << daemon_->out();

	// One daemon per card; its state on request.
	ProgramResult r = tool("sbin/virelan-ruled", {"-c", tmp("ruled.conf")});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "virelan-ruled: tov0 is already served by process " + pid + "; one daemon per card\n");
	r = tool("sbin/virelan-ruled", {"-i", "tov0", "-s"});
	EXPECT_EQ(r.status, 0);
	EXPECT_TRUE(has(r.out, "pid: " + pid + "\n")) << r.out;
	EXPECT_TRUE(has(r.out, "rules in the table: 1\n")) << r.out;

	// Port lists: one from the configuration, one loaded now; a later
	// command finds both (the daemon's slot keeps them).
	EXPECT_EQ(tool("tools/vr_port", {"load", "tov0", "17", "1", tmp("udp-ports")}).out, "");
	EXPECT_TRUE(has(tool("tools/vr_port", {"stat", "tov0"}).out, "app num:2\n"));
	EXPECT_EQ(tool("tools/vr_port", {"dump", "tov0", "0"}).out,
		  "#tcp src ports num: 0\n#tcp dst ports num: 1\n443\n#udp src ports num: 0\n#udp dst ports num: 1\n5353\n");

	// A link where dumps used to go: never followed, never removed.
	file("precious", "keep\n");
	ASSERT_EQ(::symlink(tmp("precious").c_str(), tmp(".vr_rule_dump").c_str()), 0);

	// vr_rule load is handed over: nothing printed, the daemon loaded it.
	r = tool("tools/vr_rule", {"load", "tov0", std::to_string(kMasks.size()), tmp("masks"), tmp("more")});
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(region()->total_rule_count, 4);
	const Lines all = {kWeb.line(), kDns.line(), kPair.line(), kPairUdp.line()};
	EXPECT_EQ(lines_of(tool("tools/vr_rule", {"dump", "tov0", "0"}).out), all);
	EXPECT_EQ(lines_of(tool("sbin/ruleview", {"-i", "tov0", "-t", "0"}).out), all);
	EXPECT_EQ(tool("sbin/ruleview", {"-i", "tov0", "-t", "3"}).out, kPair.line() + "\n" + kPairUdp.line() + "\n");
	r = tool("sbin/ruleview", {"-i", "tov0", "-t", "2", "-o", tmp("type2")});
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(read_file(tmp("type2")), kDns.line() + "\n");
	EXPECT_TRUE(has(tool("tools/vr_rule", {"trace", "tov0", "1"}).out, "<" + kDns.line() + ";> prior:16 time:"));

	// Traffic: hits of each rule, frames of the port lists, and misses.
	struct Sent {
		FrameTuple t;
		int count;
	};
	const std::vector<Sent> sent = {
		{{ip(10, 0, 0, 1), ip(192, 168, 0, 9), 40000, 80, 6}, 5},   // web, dropped
		{{ip(192, 168, 0, 9), ip(10, 0, 0, 1), 80, 40000, 6}, 3},   // no mask keeps the reply's side
		{{ip(10, 0, 0, 2), ip(10, 0, 0, 3), 53, 53, 17}, 4},         // dns, counted
		{{ip(10, 0, 0, 5), ip(10, 0, 0, 4), 1000, 2000, 6}, 2},      // pair, dropped
		{{ip(10, 0, 0, 4), ip(10, 0, 0, 5), 1000, 2000, 17}, 6},     // pair over UDP, counted
		{{ip(172, 16, 0, 1), ip(172, 16, 0, 2), 1234, 443, 6}, 7},   // the TCP port list
		{{ip(172, 16, 0, 1), ip(172, 16, 0, 2), 1234, 5353, 17}, 8}, // the UDP port list
		{{ip(172, 16, 0, 1), ip(172, 16, 0, 2), 1234, 8080, 6}, 9},  // nothing
	};
	const std::vector<Rule> rules = {kWeb, kDns, kPair, kPairUdp};
	std::vector<vr::test::e2e::Frame> frames;
	uint64_t type_hits[17] = {}, dropped = 0, total = 0;
	for (const Sent &s : sent) {
		const Rule *hit = brute_force(rules, kMasks, s.t);
		const bool port_hit = (s.t.proto == 6 && s.t.dport == 443) || (s.t.proto == 17 && s.t.dport == 5353);
		for (int k = 0; k < s.count; k++)
			frames.push_back(vr::test::ipv4_frame(s.t.sip, s.t.dip, s.t.sport, s.t.dport, s.t.proto, 60,
							       static_cast<uint32_t>(frames.size())));
		if (hit != nullptr)
			type_hits[hit->type] += s.count;
		dropped += (hit != nullptr && hit->drops()) || port_hit ? s.count : 0;
		total += s.count;
	}
	ASSERT_TRUE(vr::test::write_pcap(tmp("in.pcap"), frames));
	replay(0, tmp("in.pcap"), total);
	EXPECT_EQ(reg64(VR_REG_PORT_RX_DROPPED(0)), dropped);

	auto stat_line = [](int type, int rules, uint64_t hits) {
		char buf[200];
		std::snprintf(buf, sizeof(buf), "%6d %7d %10lu %10s %10s %10s %10s %10s %10s %10s %10s %10s %10s\n", type,
			      rules, static_cast<unsigned long>(hits), "*", "*", "*", "*", "*", "*", "*", "*", "*", "*");
		return std::string(buf);
	};
	const std::string header =
		"Type       Rules       Hits      Log(A      B)    BLOCK(A          B          C          D          "
		"E          F          G         H)\n";
	auto total_line = [](int rules, uint64_t hits) {
		char buf[200];
		std::snprintf(buf, sizeof(buf), "Total:%7d %10lu %10d %10d %10d %10d %10d %10d %10d %10d %10d %10d\n",
			      rules, static_cast<unsigned long>(hits), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
		return std::string(buf);
	};
	const uint64_t hits = type_hits[1] + type_hits[2] + type_hits[3];
	r = tool("sbin/rulestat", {"-i", "tov0"});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, header + stat_line(1, 1, type_hits[1]) + stat_line(2, 1, type_hits[2]) +
				 stat_line(3, 2, type_hits[3]) + total_line(4, hits));
	EXPECT_GT(type_hits[3], 0u);

	// The third log server of three serves entry 10 (10 mod 3 = 1: the
	// second); both directions.
	for (const auto &[s, d] : {std::pair {"10.0.0.1", "10.0.0.2"}, std::pair {"10.0.0.2", "10.0.0.1"}}) {
		r = tool("sbin/logroute", {"-i", "tov0", "-s", s, "-d", d});
		EXPECT_EQ(r.out, "hash value= 10\nlog server ip: 0200090a = 10.9.0.2\n");
		EXPECT_EQ(r.status, 0);
	}

	// ruledel takes out one type; vr_rule clear 0 empties.
	r = tool("sbin/ruledel", {"-i", "tov0", "-t", "3"});
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(lines_of(tool("sbin/ruleview", {"-i", "tov0", "-t", "0"}).out), (Lines {kWeb.line(), kDns.line()}));
	EXPECT_EQ(tool("tools/vr_rule", {"clear", "tov0", "0"}).out, "");
	EXPECT_EQ(region()->total_rule_count, 0);
	EXPECT_EQ(tool("tools/vr_rule", {"dump", "tov0", "0"}).out, "");

	// The planted link and what it names are as they were; no dump file
	// is left.
	char target[256] = {};
	EXPECT_GT(::readlink(tmp(".vr_rule_dump").c_str(), target, sizeof(target) - 1), 0);
	EXPECT_EQ(read_file(tmp("precious")), "keep\n");
	EXPECT_EQ(leftovers(), 0);

	// The port lists are still there and still filter.
	EXPECT_EQ(tool("tools/vr_port", {"dump", "tov0", "0"}).out,
		  "#tcp src ports num: 0\n#tcp dst ports num: 1\n443\n#udp src ports num: 0\n#udp dst ports num: 1\n5353\n");

	// SIGTERM: the daemon detaches, says so, and leaves no state behind.
	daemon_->send_signal(SIGTERM);
	r = daemon_->finish();
	daemon_.reset();
	EXPECT_EQ(r.status, 0);
	EXPECT_TRUE(has(r.out, "virelan-ruled: stopped serving tov0\n")) << r.out;
	r = tool("sbin/virelan-ruled", {"-i", "tov0", "-s"});
	EXPECT_EQ(r.out, "virelan-ruled: no daemon serves tov0\n");
	EXPECT_EQ(r.status, 1);
	const std::string log = read_file(tmp("log/filtercard.log") + [] {
		char date[16];
		const std::time_t now = std::time(nullptr);
		std::strftime(date, sizeof(date), "%Y-%m-%d", std::localtime(&now));
		return std::string(date);
	}());
	EXPECT_TRUE(has(log, "virelan-ruled: served load of " + tmp("more"))) << log;
	EXPECT_TRUE(has(log, "virelan-ruled: served clear (type 3); table 4 -> 2 rules")) << log;
}

// Milliseconds a tool took.
template <typename F>
long long timed_ms(F f)
{
	const auto t0 = std::chrono::steady_clock::now();
	f();
	return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

TEST_F(SimRuled, TheToolsTakeOverFromAHungDaemonAndOneThatHasGone)
{
	start_card();
	start_daemon();
	const pid_t pid = daemon_->pid();

	// Hung: the tool waits out its 3,000 polls, clears the request and
	// does the work itself.
	ASSERT_EQ(::kill(pid, SIGSTOP), 0);
	ProgramResult r;
	long long ms = timed_ms([&] { r = tool("tools/vr_rule", {"clear", "tov0", "0"}); });
	EXPECT_EQ(r.out, "");
	EXPECT_GE(ms, 3000);
	EXPECT_EQ(region()->clear_rule_type, 0);
	EXPECT_EQ(region()->total_rule_count, 0);
	ms = timed_ms([&] {
		r = tool("tools/vr_rule", {"load", "tov0", std::to_string(kMasks.size()), tmp("masks"), tmp("more")});
	});
	EXPECT_EQ(r.out, "tools refresh rule type using " + tmp("more") + ", success!\n");
	EXPECT_GE(ms, 3000);
	EXPECT_EQ(region()->total_rule_count, 3);
	ms = timed_ms([&] { r = tool("sbin/ruleview", {"-i", "tov0", "-t", "2"}); });
	EXPECT_EQ(r.out, kDns.line() + "\n");
	EXPECT_GE(ms, 3000);
	ASSERT_EQ(::kill(pid, SIGCONT), 0);
	EXPECT_EQ(tool("sbin/ruleview", {"-i", "tov0", "-t", "2"}).out, kDns.line() + "\n") << daemon_->out();

	// Gone: the tool is alone, says so, and starts from an empty table.
	daemon_->send_signal(SIGTERM);
	r = daemon_->finish();
	EXPECT_EQ(r.status, 0) << r.out;
	daemon_.reset();
	r = tool("tools/vr_rule", {"load", "tov0", std::to_string(kMasks.size()), tmp("masks"), tmp("rules")});
	EXPECT_EQ(r.out, "Warning:no application is open\ntools refresh rule type using " + tmp("rules") + ", success!\n");
	r = tool("sbin/ruledel", {"-i", "tov0", "-t", "0"});
	EXPECT_EQ(r.out, "Warning:no application is open\n");
	EXPECT_EQ(r.status, 0);
}

TEST_F(SimRuled, TheDaemonOutlivesBadRequestsAndToolsKilledMidRequest)
{
	start_card();
	start_daemon();
	const pid_t pid = daemon_->pid();
	rule_handler *rh = region();
	ASSERT_NE(rh, nullptr);
	auto served = [&](int *field) { return wait_until([&] { return __atomic_load_n(field, __ATOMIC_ACQUIRE) == 0; }, 3s); };
	auto post_load = [&](const std::string &path) {
		std::memset(rh->load_file_path, 0, sizeof(rh->load_file_path));
		std::memcpy(rh->load_file_path, path.data(), std::min(path.size(), sizeof(rh->load_file_path)));
		__atomic_store_n(&rh->load_rule_flag, 1, __ATOMIC_RELEASE);
		return served(&rh->load_rule_flag);
	};

	// A path with no end in the field, a FIFO, a directory, a file that is
	// gone by the time the daemon looks.
	EXPECT_TRUE(post_load(std::string(200, 'A')));
	ASSERT_EQ(::mkfifo(tmp("fifo").c_str(), 0600), 0);
	EXPECT_TRUE(post_load(tmp("fifo")));
	EXPECT_TRUE(post_load(machine->run_dir()));
	ASSERT_EQ(::kill(pid, SIGSTOP), 0);
	file("vanishing", kDns.line() + "\n");
	std::snprintf(rh->load_file_path, sizeof(rh->load_file_path), "%s", tmp("vanishing").c_str());
	__atomic_store_n(&rh->load_rule_flag, 1, __ATOMIC_RELEASE);
	::unlink(tmp("vanishing").c_str());
	ASSERT_EQ(::kill(pid, SIGCONT), 0);
	EXPECT_TRUE(served(&rh->load_rule_flag));
	EXPECT_EQ(::kill(pid, 0), 0);
	EXPECT_EQ(rh->total_rule_count, 1);  // the configuration's rule only
	EXPECT_TRUE(has(daemon_->out(), "load request refused: " + tmp("fifo") + " is not a regular file"))
		<< daemon_->out();

	// A tool killed while its request waits: the daemon serves it when it
	// runs again, and then the next tool's request.
	ASSERT_EQ(::kill(pid, SIGSTOP), 0);
	{
		Program load({vr::test::bin("tools/vr_rule"), "load", "tov0", std::to_string(kMasks.size()), tmp("masks"),
			      tmp("more")});
		EXPECT_TRUE(wait_until([&] { return __atomic_load_n(&rh->load_rule_flag, __ATOMIC_ACQUIRE) != 0; }));
		load.send_signal(SIGKILL);
		EXPECT_EQ(load.finish().signal, SIGKILL);
	}
	ASSERT_EQ(::kill(pid, SIGCONT), 0);
	EXPECT_TRUE(served(&rh->load_rule_flag));
	EXPECT_EQ(rh->total_rule_count, 4);
	const ProgramResult r = tool("sbin/ruleview", {"-i", "tov0", "-t", "3"});
	EXPECT_EQ(r.out, kPair.line() + "\n" + kPairUdp.line() + "\n");
	EXPECT_TRUE(has(daemon_->out(), "served dump (type 3)")) << daemon_->out();
	EXPECT_EQ(::kill(pid, 0), 0);
}

}  // namespace
