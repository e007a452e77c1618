// The card's rule filter: each IPv4 frame is looked up in the card's rule
// table under each mask of the hash mask table, in order; the rule found
// fills the frame's rule fields, counts, and acts (filter, log, resets,
// ratio share); connections that hit a rule are followed until they end and
// then reported to the rule's owner through the invalidation queue.  What
// it does, register by register, is in docs/card-model.md ("Rule filter").
#ifndef VR_SIM_RULE_FILTER_ENGINE_H
#define VR_SIM_RULE_FILTER_ENGINE_H

#include <chrono>
#include <cstdint>
#include <deque>
#include <vector>

#include "engine.h"
#include "rule_connections.h"
#include "rule_table_view.h"

namespace vr::sim::card::rule {

struct RuleFilterOptions {
	// A connection with no frame for this long has ended.
	std::chrono::milliseconds idle_timeout {30000};
	// Connections followed at once; beyond, the one idle longest ends.
	size_t max_connections = 65536;
	// Requests waiting for room in the invalidation queue; beyond, new ones
	// are lost (counted in lost_requests()).
	size_t max_pending = 65536;
};

class RuleFilterEngine final : public Engine {
public:
	explicit RuleFilterEngine(EngineContext &ctx, RuleFilterOptions options = {});

	bool active() override;
	Verdict process(EngineFrame &frame) override;
	void publish_counters() override;
	TickResult tick() override;
	void reset(uint32_t flags) override;

	// For tests and the machine's status.
	size_t connections() const { return conns_.size(); }
	size_t pending_requests() const { return pending_.size(); }
	uint64_t lost_requests() const { return lost_requests_; }

private:
	static constexpr int kMasks = VR_RULE_MASKS;
	static constexpr int kTypes = 16;

	bool lookup(const Tuple &t, Hit &best) const;
	void count(const Hit &hit, bool syn);
	void ratio_share(const Tuple &t, const Hit &hit, pkt_header &hdr) const;
	void send_log(const EngineFrame &f, const Tuple &t, const Hit &hit);
	void send_resets(const EngineFrame &f, const Hit &hit);
	void queue_requests(std::vector<Request> &done);
	bool write_request(const Request &r);

	EngineContext &ctx_;
	RuleFilterOptions options_;
	TableView table_;

	// Read once per burst.
	int nmasks_ = 0;
	uint64_t masks_[kMasks] = {};
	bool prior_mode_ = false;
	uint32_t default_action_ = 0;
	bool ratio_on_ = false;
	uint64_t ratio_mask_ = 0;
	Clock::time_point now_ {};

	// Counters, published to 0x3600..0x36F8.
	uint64_t type_hits_[kTypes] = {};
	uint64_t filter_hits_ = 0;
	uint64_t block_hits_[8] = {};
	uint64_t block_syn_hits_[8] = {};
	uint64_t log_hits_[2] = {};

	Connections conns_;
	std::deque<Request> pending_;
	std::vector<Request> done_;  // scratch
	Clock::time_point last_request_ {};
	uint64_t lost_requests_ = 0;
};

}  // namespace vr::sim::card::rule

#endif  // VR_SIM_RULE_FILTER_ENGINE_H
