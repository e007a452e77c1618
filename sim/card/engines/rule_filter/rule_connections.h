// Connections that hit a rule, until they end, and the invalidation
// requests the card then queues for the rule's owner.
#ifndef VR_SIM_RULE_CONNECTIONS_H
#define VR_SIM_RULE_CONNECTIONS_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>
#include <vector>

namespace vr::sim::card::rule {

using Clock = std::chrono::steady_clock;

// One invalidation request: the frame's own tuple (as the first frame that
// hit the rule carried it), the rule's id and the rule_info bits.
struct Request {
	uint32_t sip = 0, dip = 0;
	uint32_t rid = 0;
	uint16_t sport = 0, dport = 0;
	uint8_t proto = 0;   // the IP protocol number
	uint8_t rule_info = 0;
};

// A connection: protocol and its two endpoints in either order.
struct ConnKey {
	uint64_t a = 0, b = 0;  // (address << 16 | port), the smaller first
	uint8_t proto = 0;
	bool operator==(const ConnKey &) const = default;
};

ConnKey conn_key(uint8_t proto, uint32_t sip, uint16_t sport, uint32_t dip, uint16_t dport);

struct ConnKeyHash {
	size_t operator()(const ConnKey &k) const
	{
		return std::hash<uint64_t>()(k.a * 0x9E3779B97F4A7C15ull ^ k.b ^ (uint64_t(k.proto) << 56));
	}
};

class Connections {
public:
	explicit Connections(size_t max) : max_(max) {}

	bool empty() const { return map_.empty(); }
	size_t size() const { return map_.size(); }
	// A frame of the connection hit a rule: tracked from now on with the
	// request of this first hit, or refreshed.  With the table full the
	// connection idle the longest ends (its request to out).
	void hit(const ConnKey &k, const Request &r, Clock::time_point now, std::vector<Request> &out);
	// The connection ended (a FIN or a RST): its request to out, if it is
	// followed (false if not).
	bool end(const ConnKey &k, std::vector<Request> &out);
	// Connections idle since before `before` end (at most max of them).
	void expire(Clock::time_point before, size_t max, std::vector<Request> &out);
	void clear();

private:
	struct Entry {
		Request req;
		Clock::time_point last;
		std::list<ConnKey>::iterator order;
	};
	size_t max_;
	std::unordered_map<ConnKey, Entry, ConnKeyHash> map_;
	std::list<ConnKey> order_;  // least recently seen first
};

}  // namespace vr::sim::card::rule

#endif  // VR_SIM_RULE_CONNECTIONS_H
