// Loading 250,000 rules through virelan-ruled, beside the library doing the
// same load in its own process, measured in the same run on one virtual
// card:
//   ours   `vr_rule load` handed over to the daemon: the tool's whole run,
//          the same tool's run without a request (`vr_rule log_level`:
//          open, attach, detach), their difference (posting the request to
//          its acknowledgement), and the daemon's own time in rule_mng
//   peer   rule_load of the same file by this process, attached to the same
//          card (what the tool does when no daemon answers)
// Each figure is the median of a few runs, the table emptied in between.
// Needs root: it starts a virtual machine.
//
//   ruled_load_bench [--runs N]      (default 3)
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "program.h"
#include "rule_utils.h"
#include "sim_machine.h"

namespace {

using Clock = std::chrono::steady_clock;
using vr::test::Program;
using vr::test::ProgramResult;

constexpr int kRules = 250000;

double ms_since(Clock::time_point t0)
{
	return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v)
{
	std::sort(v.begin(), v.end());
	return v[v.size() / 2];
}

// kRules distinct exact TCP rules over every type.
void write_rules(const std::string &path)
{
	std::ofstream out(path);
	for (int i = 0; i < kRules; i++)
		out << (i % 16 + 1) << ';' << i << ";0;0;0;6;10." << (i >> 16) << '.' << ((i >> 8) & 255) << '.'
		    << (i & 255) << ";192.168." << (i % 251) << '.' << (i % 241 + 1) << ';' << (1024 + i % 50000) << ';'
		    << (80 + i % 7) << ";\n";
}

ProgramResult tool(const std::vector<std::string> &args)
{
	std::vector<std::string> argv {vr::test::bin("tools/vr_rule")};
	argv.insert(argv.end(), args.begin(), args.end());
	return vr::test::run_program(argv, std::chrono::seconds(120));
}

}  // namespace

int main(int argc, char **argv)
{
	int runs = 3;
	if (argc == 3 && std::strcmp(argv[1], "--runs") == 0)
		runs = std::max(1, std::atoi(argv[2]));
	vr::test::SimMachine machine({"rx_stream_num=1", "--up"});
	if (!machine.ok()) {
		std::fprintf(stderr, "ruled_load_bench: the virtual machine did not start: %s\n",
			     machine.start_result().err.c_str());
		return 1;
	}
	const std::string dir = machine.run_dir();
	const std::string rules = dir + "/rules", masks = dir + "/masks", conf = dir + "/ruled.conf";
	write_rules(rules);
	std::ofstream(masks) << "1111100\n";
	std::ofstream(conf) << "device = tov0\nmask_count = 1\nmask_file = " << masks
			    << "\nmax_rules = 300000\nrule_enable = 1\nrule_log = " << dir << "/filtercard.log\n";

	// The peer: this process loads the file itself.
	std::vector<double> peer;
	{
		static dev_handler dh;
		if (device_open(const_cast<char *>("tov0"), &dh) != 1)
			return 1;
		const int slot = rule_attach_handler(&dh);
		if (slot < 0)
			return 1;
		rule_config_maxnum(dh.rule_hdlr, 300000);
		for (int r = 0; r < runs; r++) {
			const auto t0 = Clock::now();
			const int n = rule_load(dh.rule_hdlr, const_cast<char *>(rules.c_str()), slot);
			peer.push_back(ms_since(t0));
			if (n != kRules) {
				std::fprintf(stderr, "ruled_load_bench: rule_load stored %d rules\n", n);
				return 1;
			}
			rule_clear(dh.rule_hdlr, 16, slot);
		}
		rule_dettach_handler(&dh);
		device_close(&dh);
	}

	// Ours: the tool hands the load to the daemon.
	Program daemon({vr::test::bin("sbin/virelan-ruled"), "-c", conf});
	if (!daemon.wait_for_out([](const std::string &o) { return o.find("serving tov0") != std::string::npos; })) {
		std::fprintf(stderr, "ruled_load_bench: the daemon did not start: %s\n", daemon.out().c_str());
		return 1;
	}
	std::vector<double> whole, bare, served;
	for (int r = 0; r < runs; r++) {
		auto t0 = Clock::now();
		tool({"log_level", "tov0", "0"});
		bare.push_back(ms_since(t0));
		const size_t seen = daemon.out().size();
		t0 = Clock::now();
		const ProgramResult res = tool({"load", "tov0", "1", masks, rules});
		whole.push_back(ms_since(t0));
		if (res.out.find("tools") != std::string::npos) {
			std::fprintf(stderr, "ruled_load_bench: the daemon did not acknowledge in time: %s\n", res.out.c_str());
			return 1;
		}
		// "... table 0 -> 250000 rules (X ms)"
		daemon.wait_for_out([&](const std::string &o) { return o.find(" ms)", seen) != std::string::npos; });
		const std::string out = daemon.out();
		const size_t at = out.find(" rules (", seen);
		served.push_back(at == std::string::npos ? 0 : std::atof(out.c_str() + at + 8));
		tool({"clear", "tov0", "0"});
	}
	daemon.send_signal(SIGTERM);
	daemon.finish();

	const double p = median(peer), w = median(whole), b = median(bare), s = median(served);
	std::printf("250000 rules on a virtual card, median of %d runs\n", runs);
	std::printf("  rule_load in the tool's own process (peer)      %8.1f ms  %5.2f M rules/s\n", p, kRules / p / 1000);
	std::printf("  vr_rule load through virelan-ruled, whole run   %8.1f ms\n", w);
	std::printf("    the same tool without a request (log_level)   %8.1f ms\n", b);
	std::printf("    posting to acknowledgement (the difference)   %8.1f ms  %.2fx the peer's load\n", w - b,
		    (w - b) / p);
	std::printf("    the daemon's rule_mng                         %8.1f ms  %5.2f M rules/s\n", s,
		    s > 0 ? kRules / s / 1000 : 0.0);
	std::printf("  the tools wait 3000 ms before they take over: %s\n",
		    w - b < 3000 ? "acknowledged within it" : "NOT within it");
	return 0;
}
