/*
 * Tracks connections in a hash map paired with a list ordered by last hit. Each key sits once in
 * both, so insertions and removals change the two together. Eviction, end and expiry append the
 * stored request to out; clear drops it.
 */
#include "rule_connections.h"

#include <utility>

namespace vr::sim::card::rule {

ConnKey conn_key(uint8_t proto, uint32_t sip, uint16_t sport, uint32_t dip, uint16_t dport)
{
	// Address 1, port 80 packs to 65616; ordering the two values gives both directions one key.
	uint64_t x = uint64_t(sip) << 16 | sport, y = uint64_t(dip) << 16 | dport;
	if (y < x)
		std::swap(x, y);
	return ConnKey {x, y, proto};
}

void Connections::hit(const ConnKey &k, const Request &r, Clock::time_point now, std::vector<Request> &out)
{
	auto it = map_.find(k);
	if (it != map_.end()) {
		it->second.last = now;
		// Relinks the node in place, so the entry's stored iterator stays valid.
		order_.splice(order_.end(), order_, it->second.order);
		return;
	}
	if (max_ == 0)
		return;
	if (map_.size() >= max_) {
		auto oldest = map_.find(order_.front());
		out.push_back(oldest->second.req);
		map_.erase(oldest);
		order_.pop_front();
	}
	order_.push_back(k);
	map_.emplace(k, Entry {r, now, std::prev(order_.end())});
}

bool Connections::end(const ConnKey &k, std::vector<Request> &out)
{
	auto it = map_.find(k);
	if (it == map_.end())
		return false;
	out.push_back(it->second.req);
	order_.erase(it->second.order);
	map_.erase(it);
	return true;
}

void Connections::expire(Clock::time_point before, size_t max, std::vector<Request> &out)
{
	for (size_t n = 0; n < max && !order_.empty(); n++) {
		auto it = map_.find(order_.front());
		// Hits come in time order, so nothing behind a fresh front is older.
		if (it->second.last >= before)
			return;
		out.push_back(it->second.req);
		map_.erase(it);
		order_.pop_front();
	}
}

void Connections::clear()
{
	map_.clear();
	order_.clear();
}

}  // namespace vr::sim::card::rule
