// The TCP engine's connection tracking, apart from the card: TCP
// connections and UDP flows of IPv4 frames, the verdict each frame gets in
// its record header, the requests applications send back, and the
// engine's counters.  The engine (tcp_engine.cpp) feeds it frames and
// requests and writes what it says into headers and registers.
//
// A connection is keyed by its protocol and its two endpoints in either
// order; the client is the side that sent the SYN (the receiver of a
// SYN-ACK, or, for a connection picked up mid-stream, the side with the
// higher port).  Verdicts (tcp_hdr.h): 6 for every packet of a connection
// that has not carried data yet (its opening packet included), 0 / 1 for
// the first packet with data after a whole handshake / without one, 2 / 8
// for later packets, 3 for the packet that acknowledges the second FIN, 4
// for a RST, 5 for the first packet after the connection lay idle longer
// than the timeout, 7 instead of 3, 4 and 5 for a connection that never
// carried data, 9 for frames the engine follows nothing for.
#ifndef VR_SIM_CARD_TCP_TRACKER_H
#define VR_SIM_CARD_TCP_TRACKER_H

#include <array>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "card_regs.h"
#include "frame_parse.h"
#include "huge_buffer.h"
#include "tcp_hdr.h"

namespace vr::sim::card::tcp {

struct TrackerConfig {
	uint64_t idle_timeout_ns = 60ull * 1000000000ull;
	uint32_t max_connections = 1u << 20;  // TCP connections and UDP flows together; a
					      // full table drops the least recently seen of a
					      // few it looks at
	uint32_t max_held_ranges = 8;         // out-of-order ranges kept per direction
};

// What the engine writes into a frame's header.
struct PacketVerdict {
	uint8_t state = VR_TCP_UNTRACKED;
	uint8_t dir = 0;
	uint8_t ooo = 0;
	uint8_t old = 0;
	uint16_t hole = 0;
	bool hashed = false;  // hash holds the connection's hash
	uint32_t hash = 0;
	bool drop = false;    // old data while the card does not deliver it
};

// The engine's counters, one per counter register 0x4400..0x4588.
class Counters {
public:
	static constexpr unsigned long kFirst = VR_REG_TCP_COUNTERS_FIRST;
	static constexpr unsigned kCount = (VR_REG_TCP_COUNTERS_LAST - VR_REG_TCP_COUNTERS_FIRST) / 8 + 1;

	void add(unsigned long reg, uint64_t n = 1) { v_[(reg - kFirst) / 8] += n; }
	uint64_t get(unsigned long reg) const { return v_[(reg - kFirst) / 8]; }
	void clear() { *this = Counters {}; }

private:
	uint64_t v_[kCount] = {};
};

// The symmetric hash of a connection: both directions give the same value.
uint32_t connection_hash(uint32_t ip_a, uint16_t port_a, uint32_t ip_b, uint16_t port_b, uint8_t proto);

class Tracker {
public:
	explicit Tracker(TrackerConfig config = {});

	// One parsed frame at time now_ns.  reorder: out-of-order handling on
	// (bit 1 of 0x4000: report out-of-order data and hold it);
	// deliver_old: the old-data switch (0x4010).
	PacketVerdict process(const uint8_t *frame, uint32_t len, const ParsedFrame &p, uint64_t now_ns,
			      bool reorder, bool deliver_old);

	// Requests from the applications (tuple as they send it: client to
	// server, network byte order).  Whether they found what they name.
	bool forget(const tcp_invalid_request &rq);
	bool free_ooo(const tcp_invalid_request &rq);

	// Forgets every connection (counters stay).
	void clear();

	Counters &counters() { return counters_; }
	uint32_t tcp_connections() const { return tcp_live_; }
	uint32_t udp_flows() const { return udp_live_; }
	uint32_t held_streams() const { return held_streams_; }
	uint32_t held_ranges() const { return held_ranges_; }
	const TrackerConfig &config() const { return config_; }

private:
	// The two endpoints (ip << 16 | port), the smaller first; the protocol
	// above the larger one.
	struct Key {
		uint64_t lo, hi;
		bool operator==(const Key &) const = default;
	};
	struct KeyHash {
		size_t operator()(const Key &k) const { return static_cast<size_t>(k.lo * 0x9E3779B97F4A7C15ull ^ k.hi); }
	};
	struct Range {
		uint32_t begin, end;  // sequence numbers [begin, end)
	};
	struct Side {
		uint32_t next_seq = 0;  // the next byte expected
		uint32_t fin_seq = 0;   // sequence number of its FIN
		bool seq_known = false;
		bool fin = false;
		bool fin_acked = false;
	};
	// One cache line per connection, kept in the table itself.  The rare
	// out-of-order ranges live apart (held_).
	struct alignas(64) Conn {
		Key key {};
		uint32_t hash = 0;
		uint32_t client_ip = 0;
		uint16_t client_port = 0;
		bool syn : 1 = false, syn_ack : 1 = false;  // the handshake seen
		bool mid : 1 = false;                       // picked up mid-stream
		bool data : 1 = false;
		bool holding : 1 = false;                   // holds out-of-order data now (reported)
		bool held : 1 = false;                      // has ranges in held_
		Side side[2];                               // [0] client, [1] server
		uint64_t last_ns = 0;
	};
	static_assert(sizeof(Conn) == 64);
	using Held = std::array<std::vector<Range>, 2>;
	static constexpr uint32_t kNone = UINT32_MAX;
	static constexpr uint32_t kEvictLook = 8;  // connections looked at to make room
	static constexpr size_t kFirstSlots = 1u << 12;

	enum class End { fin, rst, idle, forgotten, room };

	static Key key_of(uint64_t lo, uint64_t hi, uint8_t proto);
	uint32_t find(const Key &k, uint32_t hash) const;
	void make_table(size_t slots);
	void grow();
	void erase_at(uint32_t i);
	uint32_t open(const Key &k, uint32_t hash, uint32_t client_ip, uint16_t client_port, uint64_t now_ns);
	void make_room();
	void close(uint32_t i, End how);
	void drop_held(Conn &c);
	void track_data(Conn &c, int d, uint32_t seq, uint32_t len, bool reorder, bool deliver_old,
			PacketVerdict &v);
	PacketVerdict process_tcp(const uint8_t *frame, uint32_t len, const ParsedFrame &p, const Key &k,
				  uint32_t hash, uint64_t now_ns, bool reorder, bool deliver_old);
	PacketVerdict process_udp(const ParsedFrame &p, const Key &k, uint32_t hash, uint64_t now_ns);
	uint32_t find_request(const tcp_invalid_request &rq) const;

	TrackerConfig config_;
	// Open addressing with linear probing, at most half full.  Beside the
	// connections, one tag byte per slot: 0 for a free slot, else 0x80 |
	// the top 7 bits of the connection's hash.  Probes read the tags (64
	// to a line, a small array that stays in cache) and touch a
	// connection's own line only where its tag matches: finding a
	// connection reads its line and nothing else, a new one none.
	HugeBuffer table_memory_;
	Conn *table_ = nullptr;
	std::vector<uint8_t> tags_;
	size_t slots_ = 0;
	uint32_t mask_ = 0;
	std::unordered_map<Key, Held, KeyHash> held_;
	uint32_t clock_ = 0;  // where the search for room goes on
	uint32_t tcp_live_ = 0, udp_live_ = 0;
	uint32_t held_streams_ = 0, held_ranges_ = 0;
	Counters counters_;
};

}  // namespace vr::sim::card::tcp

#endif  // VR_SIM_CARD_TCP_TRACKER_H
