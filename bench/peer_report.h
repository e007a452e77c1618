// Benchmarks measure our figure and its peer's in the same run; this
// reporter keeps every run's rate and, at the end, prints each figure
// beside its peer with the ratio.
#ifndef VR_BENCH_PEER_REPORT_H
#define VR_BENCH_PEER_REPORT_H

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vr::bench {

class PeerReporter : public benchmark::ConsoleReporter {
public:
	// unit: what the rates count per second.
	explicit PeerReporter(std::string unit = "pps") : unit_(std::move(unit)) {}

	// ours and peer are benchmark names (with their arguments, e.g.
	// "BM_rx_get_pkt/64").
	void pair(std::string label, std::string ours, std::string peer)
	{
		pairs_.push_back({std::move(label), std::move(ours), std::move(peer)});
	}

	void ReportRuns(const std::vector<Run> &runs) override
	{
		for (const Run &r : runs) {
			auto it = r.counters.find("items_per_second");
			if (it != r.counters.end())
				rates_[r.benchmark_name()] = it->second.value;
		}
		ConsoleReporter::ReportRuns(runs);
	}

	void Finalize() override
	{
		ConsoleReporter::Finalize();
		std::printf("\n%-44s %16s %16s %8s\n", "figure", ("ours (" + unit_ + ")").c_str(),
			    ("peer (" + unit_ + ")").c_str(), "ratio");
		for (const Pair &p : pairs_) {
			auto a = rates_.find(p.ours), b = rates_.find(p.peer);
			if (a == rates_.end() || b == rates_.end()) {
				std::printf("%-44s (not run)\n", p.label.c_str());
				continue;
			}
			std::printf("%-44s %16.0f %16.0f %7.2fx\n", p.label.c_str(), a->second, b->second,
				    b->second > 0 ? a->second / b->second : 0.0);
		}
	}

private:
	struct Pair {
		std::string label, ours, peer;
	};
	std::string unit_;
	std::vector<Pair> pairs_;
	std::map<std::string, double> rates_;
};

}  // namespace vr::bench

#endif  // VR_BENCH_PEER_REPORT_H
