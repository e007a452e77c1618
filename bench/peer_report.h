// Benchmarks measure our figure and its peer's in the same run; this
// reporter keeps every run's rate and, at the end, prints each figure
// beside its peer with the ratio.  A figure run several times (repetitions,
// best interleaved with its peer's: on a shared machine the speed of
// memory moves within minutes) is its runs' median, and the line says
// how many there were and their range.
#ifndef VR_BENCH_PEER_REPORT_H
#define VR_BENCH_PEER_REPORT_H

#include <benchmark/benchmark.h>

#include <algorithm>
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
			if (r.run_type != Run::RT_Iteration)
				continue;
			auto it = r.counters.find("items_per_second");
			if (it != r.counters.end())
				rates_[r.benchmark_name()].push_back(it->second.value);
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
			const double ours = median(a->second), peer = median(b->second);
			std::printf("%-44s %16.0f %16.0f %7.2fx", p.label.c_str(), ours, peer,
				    peer > 0 ? ours / peer : 0.0);
			if (a->second.size() > 1 || b->second.size() > 1)
				std::printf("   medians of %zu and %zu runs (ours %.0f-%.0f, peer %.0f-%.0f)",
					    a->second.size(), b->second.size(), lowest(a->second), highest(a->second),
					    lowest(b->second), highest(b->second));
			std::printf("\n");
		}
	}

private:
	static double median(std::vector<double> v)
	{
		std::sort(v.begin(), v.end());
		const size_t n = v.size();
		return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
	}
	static double lowest(const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); }
	static double highest(const std::vector<double> &v) { return *std::max_element(v.begin(), v.end()); }

	struct Pair {
		std::string label, ours, peer;
	};
	std::string unit_;
	std::vector<Pair> pairs_;
	std::map<std::string, std::vector<double>> rates_;
};

}  // namespace vr::bench

#endif  // VR_BENCH_PEER_REPORT_H
