/*
 * Follows TCP connections and UDP flows in an open-addressed hash table and gives each frame a
 * verdict: state, direction, hash and order marks. process turns away what it can't track, builds
 * a key that is the same for both directions, and hands over to process_tcp or process_udp, which
 * find, open or close the entry. Data beyond a sequence hole is remembered only as ranges in a
 * separate map, while flags in the connection say whether it has an entry there. Opening may evict
 * or grow and closing shifts entries, so slot numbers and references to connections don't outlive
 * those calls. The live and held totals have to change together with the table and the map.
 */
#include "tcp_tracker.h"

#include <arpa/inet.h>

#include <algorithm>
#include <memory>

namespace vr::sim::card::tcp {
namespace {

constexpr uint8_t kFin = 0x01;
constexpr uint8_t kSyn = 0x02;
constexpr uint8_t kRst = 0x04;
constexpr uint8_t kAck = 0x10;

inline uint32_t be32(const uint8_t *p)
{
	return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
	       static_cast<uint32_t>(p[2]) << 8 | p[3];
}

inline uint16_t be16(const uint8_t *p)
{
	return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// a - b in sequence space: negative when a comes before b.
inline int32_t seq_diff(uint32_t a, uint32_t b)
{
	// The subtraction wraps, so order holds across the 32-bit limit: 0x10 against 0xFFFFFFF0 gives
	// 32, hence later. It is meaningful while the two lie less than 2^31 apart.
	return static_cast<int32_t>(a - b);
}

// Address and port fill the low 48 bits, which leaves room for the protocol above them in a key.
inline uint64_t endpoint(uint32_t ip, uint16_t port)
{
	return static_cast<uint64_t>(ip) << 16 | port;
}

// The set top bit keeps a tag from being 0, the mark of an empty slot. The other seven bits are
// the hash's highest, while the slot comes from its lowest, so neighbours in a run tend to differ
// in tag.
inline uint8_t tag_of(uint32_t hash)
{
	return static_cast<uint8_t>(0x80u | hash >> 25);
}

// The hash of a connection from its endpoints, the smaller first.
inline uint32_t hash_endpoints(uint64_t lo, uint64_t hi, uint8_t proto)
{
	uint64_t x = lo * 0x9E3779B97F4A7C15ull ^ (hi + 0x632BE59BD9B4E019ull + proto) * 0xC2B2AE3D27D4EB4Full;
	x ^= x >> 29;
	x *= 0xBF58476D1CE4E5B9ull;
	x ^= x >> 32;
	return static_cast<uint32_t>(x);
}

}  // namespace

uint32_t connection_hash(uint32_t ip_a, uint16_t port_a, uint32_t ip_b, uint16_t port_b, uint8_t proto)
{
	uint64_t a = endpoint(ip_a, port_a), b = endpoint(ip_b, port_b);
	// Ordering the endpoints gives both directions the same hash, as process does for its frames.
	if (a > b)
		std::swap(a, b);
	return hash_endpoints(a, b, proto);
}

Tracker::Tracker(TrackerConfig config) : config_(config)
{
	clear();
}

Tracker::Key Tracker::key_of(uint64_t lo, uint64_t hi, uint8_t proto)
{
	return Key {lo, hi | static_cast<uint64_t>(proto) << 48};
}

// Tags are compared first, so the larger connection records are read only on a likely match. The
// loop has no other bound than an empty slot, which exists because open keeps the table at most
// half full.
uint32_t Tracker::find(const Key &k, uint32_t hash) const
{
	const uint8_t tag = tag_of(hash);
	for (uint32_t i = hash & mask_;; i = (i + 1) & mask_) {
		const uint8_t t = tags_[i];
		if (t == 0)
			return kNone;
		if (t == tag && table_[i].hash == hash && table_[i].key == k)
			return i;
	}
}

// An empty table of `slots` slots (a power of two).
void Tracker::make_table(size_t slots)
{
	HugeBuffer memory(slots * sizeof(Conn));
	table_ = static_cast<Conn *>(memory.data());
	// The slots must hold constructed, default-valued connections before anything is assigned to
	// them.
	std::uninitialized_value_construct_n(table_, slots);
	// Move assignment swaps the buffers, so the previous table's memory, if still held here, is
	// freed when this function returns.
	table_memory_ = std::move(memory);
	tags_.assign(slots, 0);
	slots_ = slots;
	mask_ = static_cast<uint32_t>(slots - 1);
	clock_ = 0;
}

// Twice the slots; every connection moves to its place in the new table.
void Tracker::grow()
{
	// Holding the old memory here keeps it mapped while its connections are copied; otherwise
	// make_table would free it.
	HugeBuffer old_memory = std::move(table_memory_);
	const Conn *old = table_;
	const std::vector<uint8_t> old_tags = std::move(tags_);
	make_table(2 * old_tags.size());
	for (size_t j = 0; j < old_tags.size(); j++) {
		if (old_tags[j] == 0)
			continue;
		// The stored hash saves computing it again; only the mask has become wider. No key
		// comparison is needed, since the old table's keys are distinct.
		uint32_t i = old[j].hash & mask_;
		while (tags_[i] != 0)
			i = (i + 1) & mask_;
		table_[i] = old[j];
		tags_[i] = old_tags[j];
	}
}

// Empties slot i.  Backward shift: every later connection of the run that
// may move into the gap does, so that no probe stops short of its
// connection (connections move: no slot number is kept across this).
void Tracker::erase_at(uint32_t i)
{
	for (uint32_t j = (i + 1) & mask_; tags_[j] != 0; j = (j + 1) & mask_) {
		const uint32_t home = table_[j].hash & mask_;
		// True when the home lies after the gap and up to j, going round the table's end; such a
		// connection must stay, or it would sit before its home. With the gap at 5 and j at 6,
		// home 6 stays and home 5 moves. With the gap in the last slot and j at 0, home 0 stays.
		const bool between = i <= j ? (home > i && home <= j) : (home > i || home <= j);
		if (!between) {
			table_[i] = table_[j];
			tags_[i] = tags_[j];
			// The moved connection leaves a new gap, which the rest of the run is checked against.
			i = j;
		}
	}
	tags_[i] = 0;
}

// A full table: the least recently seen of the next few connections (from
// where the last search stopped) makes room.
void Tracker::make_room()
{
	uint32_t victim = kNone, looked = 0;
	const uint32_t n = static_cast<uint32_t>(slots_);
	for (uint32_t steps = 0; steps < n && looked < kEvictLook; steps++) {
		// The position is kept between calls, so successive evictions go round the table rather
		// than press on the same slots. Empty slots don't count toward kEvictLook, but the walk
		// ends after one full round.
		clock_ = (clock_ + 1) & mask_;
		if (tags_[clock_] == 0)
			continue;
		const Conn &c = table_[clock_];
		looked++;
		if (victim == kNone || c.last_ns < table_[victim].last_ns)
			victim = clock_;
	}
	if (victim != kNone)
		close(victim, End::room);
}

// The key must not be in the table yet: nothing here looks for it. Making room and growing both
// come before the search for a slot, because both move connections. With 1024 slots and 512 live,
// 2 * 513 exceeds 1024, so the table doubles first. The result is a slot of the table as it stands
// afterwards.
uint32_t Tracker::open(const Key &k, uint32_t hash, uint32_t client_ip, uint16_t client_port, uint64_t now_ns)
{
	if (tcp_live_ + udp_live_ >= config_.max_connections)
		make_room();
	// At most half full: probes stay short.
	if (2 * (static_cast<size_t>(tcp_live_) + udp_live_ + 1) > slots_)
		grow();
	uint32_t i = hash & mask_;
	while (tags_[i] != 0)
		i = (i + 1) & mask_;
	tags_[i] = tag_of(hash);
	Conn &c = table_[i];
	// Closing clears only the tag, so old contents must be wiped before the slot is used again.
	c = Conn {};
	c.key = k;
	c.hash = hash;
	c.client_ip = client_ip;
	c.client_port = client_port;
	c.last_ns = now_ns;
	if (static_cast<uint8_t>(k.hi >> 48) == kIpProtoTcp)
		tcp_live_++;
	else
		udp_live_++;
	return i;
}

// The two flags are separate: held says that held_ has an entry for the key, holding that the
// stream is counted in held_streams_. Without reordering, ranges are kept but the stream isn't
// counted, so each flag is undone by itself.
void Tracker::drop_held(Conn &c)
{
	if (c.held) {
		auto it = held_.find(c.key);
		if (it != held_.end()) {
			held_ranges_ -= static_cast<uint32_t>(it->second[0].size() + it->second[1].size());
			held_.erase(it);
		}
		c.held = false;
	}
	if (c.holding) {
		c.holding = false;
		held_streams_--;
		counters_.add(VR_REG_TCP_OOO_STREAMS_CLOSED);
	}
}

void Tracker::close(uint32_t i, End how)
{
	Conn &c = table_[i];
	// Must come before erase_at, which may put another connection in this slot; the key is needed
	// to find the ranges.
	drop_held(c);
	if (static_cast<uint8_t>(c.key.hi >> 48) == kIpProtoTcp) {
		counters_.add(VR_REG_TCP_STREAMS_CLOSED);
		if (c.data)
			counters_.add(how == End::idle ? VR_REG_TCP_DATA_CLOSED_IDLE : VR_REG_TCP_DATA_CLOSED);
		if (how == End::fin)
			counters_.add(VR_REG_TCP_FIN_CLOSE);
		else if (how == End::rst)
			counters_.add(VR_REG_TCP_RST_CLOSE);
		else if (how == End::room) {
			counters_.add(VR_REG_TCP_STREAMS_DROPPED);
			counters_.add(c.data ? VR_REG_TCP_RPLC_DATA : VR_REG_TCP_RPLC_EMPTY);
		}
		tcp_live_--;
	} else {
		udp_live_--;
	}
	// Last, since c may refer to a different connection afterwards. Callers work out the verdict's
	// state from the connection before they call close.
	erase_at(i);
}

// Sequence bookkeeping of one side's data: in order, beyond a hole (held
// as a range until the hole fills), or already seen.
void Tracker::track_data(Conn &c, int d, uint32_t seq, uint32_t len, bool reorder, bool deliver_old,
			 PacketVerdict &v)
{
	Side &s = c.side[d];
	const uint32_t end = seq + len;
	// The first data seen from a side sets its position; there is nothing earlier to compare it
	// with.
	if (!s.seq_known) {
		s.seq_known = true;
		s.next_seq = end;
		return;
	}
	if (seq_diff(end, s.next_seq) <= 0) {
		counters_.add(VR_REG_TCP_DROP_OLD);
		counters_.add(VR_REG_TCP_DROP_RETRSN);
		if (!deliver_old)
			v.drop = true;
		else
			v.old = 1;
		return;
	}
	if (seq_diff(seq, s.next_seq) > 0) {
		// Beyond a hole: kept as a range (merged with those it meets).
		Range r {seq, end};
		// Creates the map entry if there is none. One entry serves both directions, a list of
		// ranges for each.
		auto &h = held_[c.key][d];
		c.held = true;
		for (auto it = h.begin(); it != h.end();) {
			// Touching ranges merge as well as overlapping ones: 1200-1300 and 1300-1400 become
			// 1200-1400. The list is unsorted, so the whole of it is searched.
			if (seq_diff(it->begin, r.end) <= 0 && seq_diff(r.begin, it->end) <= 0) {
				if (seq_diff(it->begin, r.begin) < 0)
					r.begin = it->begin;
				if (seq_diff(it->end, r.end) > 0)
					r.end = it->end;
				it = h.erase(it);
				held_ranges_--;
			} else {
				++it;
			}
		}
		// Checked after merging, which may have freed places. When the list is full the range is
		// not remembered, but the frame is still delivered and marked below.
		if (h.size() < config_.max_held_ranges) {
			h.push_back(r);
			held_ranges_++;
		}
		if (reorder) {
			// With 1000 expected, a frame at 1200 reports a hole of 200. The header field has 16
			// bits, so larger holes read 65535.
			const uint32_t hole = seq - s.next_seq;
			v.ooo = 1;
			v.hole = static_cast<uint16_t>(std::min<uint32_t>(hole, 0xFFFF));
			counters_.add(VR_REG_TCP_OOO_PKTS_TOTAL);
			if (!c.holding) {
				c.holding = true;
				held_streams_++;
				counters_.add(VR_REG_TCP_OOO_STREAMS);
			}
		}
		return;
	}
	if (seq_diff(seq, s.next_seq) < 0) {
		// Partly seen already: delivered for its new bytes, marked old.
		counters_.add(VR_REG_TCP_DROP_OLD);
		counters_.add(VR_REG_TCP_DROP_OVERLAP);
		v.old = 1;
	}
	s.next_seq = end;
	if (!c.held)
		return;
	auto it = held_.find(c.key);
	if (it == held_.end())
		return;
	// The hole may be filled: take in the ranges that now follow.
	auto &h = it->second[d];
	// Ranges lie in no order, and taking one in may make another reachable, so the search starts
	// again after each removal; erasing also invalidates the iterator. If next_seq reaches 1200
	// and 1200-1300 is held, it goes on to 1300. Each round removes a range, so the loop ends.
	for (bool more = true; more;) {
		more = false;
		for (auto r = h.begin(); r != h.end(); ++r) {
			if (seq_diff(r->begin, s.next_seq) <= 0) {
				if (seq_diff(r->end, s.next_seq) > 0)
					s.next_seq = r->end;
				h.erase(r);
				held_ranges_--;
				more = true;
				break;
			}
		}
	}
	// The entry goes only when both directions are empty, as the other side may still wait for a
	// hole to fill.
	if (it->second[0].empty() && it->second[1].empty()) {
		held_.erase(it);
		c.held = false;
		if (c.holding) {
			c.holding = false;
			held_streams_--;
			counters_.add(VR_REG_TCP_OOO_STREAMS_CLOSED);
		}
	}
}

PacketVerdict Tracker::process_tcp(const uint8_t *frame, uint32_t len, const ParsedFrame &p, const Key &k,
				   uint32_t hash, uint64_t now_ns, bool reorder, bool deliver_old)
{
	const uint8_t flags = p.tcp_flags;
	// Without a complete basic header, sequence numbers and payload count as 0, and the steps that
	// depend on them are skipped; flags still take effect.
	const bool whole = p.payload_offset != 0 && p.transport_offset + 20u <= len;
	const uint8_t *th = frame + p.transport_offset;
	const uint32_t seq = whole ? be32(th + 4) : 0;
	const uint32_t ack = whole ? be32(th + 8) : 0;
	// The payload ends with the IP datagram: Ethernet pads short frames.
	uint32_t ip_end = p.net_offset + static_cast<uint32_t>(be16(frame + p.net_offset + 2));
	if (ip_end > len)
		ip_end = len;
	const uint32_t payload = whole && p.payload_offset < ip_end ? ip_end - p.payload_offset : 0;
	const bool syn = flags & kSyn, has_ack = flags & kAck;

	counters_.add(VR_REG_TCP_RECV_TOTAL);
	if (syn)
		counters_.add(has_ack ? VR_REG_TCP_RECV_SYN_ACK : VR_REG_TCP_RECV_SYN);
	else if (has_ack)
		counters_.add(VR_REG_TCP_RECV_ACK);
	if (flags & kFin)
		counters_.add(VR_REG_TCP_RECV_FIN);
	if (flags & kRst)
		counters_.add(VR_REG_TCP_RECV_RST);

	PacketVerdict v;
	v.hashed = true;
	v.hash = hash;
	const uint32_t sip = be32(p.src_addr);
	uint32_t i = find(k, hash);
	if (i != kNone) {
		Conn &c = table_[i];
		// Direction 0 is from the client, 1 toward it. It also indexes the connection's two sides.
		v.dir = sip == c.client_ip && p.sport == c.client_port ? 0 : 1;
		if (now_ns - c.last_ns > config_.idle_timeout_ns) {
			// Idle too long: this packet carries the end; the next one
			// opens the connection anew.
			v.state = c.data ? VR_TCP_IDLE_CLOSE : VR_TCP_CLOSE_NO_DATA;
			close(i, End::idle);
			return v;
		}
	} else {
		if (flags & kRst) {
			// A reset for an unknown connection opens nothing: there would be nothing left to
			// follow.
			counters_.add(VR_REG_TCP_DROP_NO_HIT);
			counters_.add(VR_REG_TCP_DROP_NO_HIT_RST);
			v.state = VR_TCP_UNTRACKED;
			return v;
		}
		// The client: the SYN's sender, the SYN-ACK's receiver, else
		// (picked up mid-stream) the side with the higher port.
		const bool sender_is_client = syn ? !has_ack : p.sport >= p.dport;
		const uint32_t dip = be32(p.dst_addr);
		i = open(k, hash, sender_is_client ? sip : dip, sender_is_client ? p.sport : p.dport, now_ns);
		Conn &c = table_[i];
		c.syn = syn && !has_ack;
		c.syn_ack = syn && has_ack;
		// Anything but a plain SYN, a SYN-ACK included, means the beginning was missed; the
		// connection's data is then reported with the mid-stream states.
		c.mid = !c.syn;
		const int d = sender_is_client ? 0 : 1;
		Side &s = c.side[d];
		if (whole) {
			s.seq_known = true;
			// SYN and FIN each take a sequence number: a SYN at 1000 without payload makes 1001
			// the next one expected.
			s.next_seq = seq + payload + (syn ? 1 : 0) + (flags & kFin ? 1 : 0);
			if (flags & kFin) {
				s.fin = true;
				s.fin_seq = seq + payload + (syn ? 1 : 0);
			}
		}
		counters_.add(VR_REG_TCP_PROC_NEW);
		counters_.add(VR_REG_TCP_STREAMS);
		v.dir = static_cast<uint8_t>(d);
		// The frame that opens a connection reports this state whatever its flags, and its payload
		// doesn't set c.data.
		v.state = VR_TCP_SYN;
		return v;
	}

	Conn &c = table_[i];
	c.last_ns = now_ns;
	counters_.add(VR_REG_TCP_OTHER_UPDT);
	if (syn)
		counters_.add(VR_REG_TCP_PROC_SYN);
	if (has_ack)
		counters_.add(VR_REG_TCP_PROC_ACK);
	if (flags & kFin)
		counters_.add(VR_REG_TCP_PROC_FIN);
	if (flags & kRst) {
		counters_.add(VR_REG_TCP_PROC_RST);
		v.state = c.data ? VR_TCP_RST_CLOSE : VR_TCP_CLOSE_NO_DATA;
		close(i, End::rst);
		return v;
	}
	const int d = v.dir;
	Side &me = c.side[d], &peer = c.side[1 - d];
	uint32_t data_seq = seq;
	if (syn) {
		// Each half of the handshake counts only from the proper side: the SYN-ACK from the
		// server, the plain SYN from the client.
		if (has_ack && d == 1)
			c.syn_ack = true;
		if (!has_ack && d == 0)
			c.syn = true;
		// Mostly the side that didn't open the connection; a repeated SYN must not move a position
		// already known.
		if (whole && !me.seq_known) {
			me.seq_known = true;
			me.next_seq = seq + 1;
		}
		data_seq = seq + 1;  // the SYN takes one sequence number
	}
	if (payload > 0 && whole) {
		track_data(c, d, data_seq, payload, reorder, deliver_old, v);
		// A dropped frame leaves before the data state and FIN steps.
		if (v.drop)
			return v;
		if (!c.data) {
			c.data = true;
			counters_.add(VR_REG_TCP_DATA_STREAMS);
			// Ordinary first data needs both halves of the handshake seen. Otherwise the
			// connection becomes mid-stream for good, so later data is reported the same way.
			if (!(c.syn && c.syn_ack) || c.mid) {
				c.mid = true;
				v.state = VR_TCP_FIRST_DATA_MID;
			} else {
				v.state = VR_TCP_FIRST_DATA;
			}
			if (v.ooo)
				counters_.add(VR_REG_TCP_FIRST_DATA_OOO);
		} else {
			v.state = c.mid ? VR_TCP_DATA_MID : VR_TCP_DATA;
		}
	} else {
		v.state = !c.data ? VR_TCP_SYN : c.mid ? VR_TCP_DATA_MID : VR_TCP_DATA;
	}
	if ((flags & kFin) && whole && !me.fin) {
		me.fin = true;
		me.fin_seq = data_seq + payload;
		// The FIN's own number is consumed only once all data before it has arrived. A frame at
		// 500 with 100 bytes and FIN has fin_seq 600, and next_seq goes from 600 to 601; with a
		// hole before it, next_seq stays put.
		if (me.seq_known && me.next_seq == me.fin_seq)
			me.next_seq = me.fin_seq + 1;
	}
	// An acknowledgement of 601 or later covers a FIN at 600.
	if (has_ack && whole && peer.fin && seq_diff(ack, peer.fin_seq + 1) >= 0)
		peer.fin_acked = true;
	// The closing state goes to the frame that acknowledges the second FIN, not to a frame
	// carrying one.
	if (c.side[0].fin_acked && c.side[1].fin_acked) {
		v.state = c.data ? VR_TCP_FIN_CLOSE : VR_TCP_CLOSE_NO_DATA;
		close(i, End::fin);
	}
	return v;
}

PacketVerdict Tracker::process_udp(const ParsedFrame &p, const Key &k, uint32_t hash, uint64_t now_ns)
{
	PacketVerdict v;
	v.hashed = true;
	v.hash = hash;
	v.state = VR_TCP_UNTRACKED;
	const uint32_t sip = be32(p.src_addr);
	uint32_t i = find(k, hash);
	if (i != kNone && now_ns - table_[i].last_ns > config_.idle_timeout_ns) {
		close(i, End::idle);  // a flow that went quiet starts again
		// The slot may now hold another flow. Opening anew also makes this frame's sender the
		// client, whoever it was before.
		i = kNone;
	}
	if (i == kNone)
		i = open(k, hash, sip, p.sport, now_ns);
	else
		table_[i].last_ns = now_ns;
	// Taken only now, because open may have moved the table to new memory.
	const Conn &c = table_[i];
	v.dir = sip == c.client_ip && p.sport == c.client_port ? 0 : 1;
	return v;
}

PacketVerdict Tracker::process(const uint8_t *frame, uint32_t len, const ParsedFrame &p, uint64_t now_ns,
			       bool reorder, bool deliver_old)
{
	// A fragment or a frame without ports can't be matched to a connection. It passes with a
	// default verdict, so no hash is claimed for it.
	if (p.fault != FrameFault::none || p.net != NetLayer::ipv4 || p.fragment || !p.has_ports ||
	    (p.ip_proto != kIpProtoTcp && p.ip_proto != kIpProtoUdp)) {
		counters_.add(VR_REG_TCP_UPLD_TOTAL);
		counters_.add(VR_REG_TCP_UPLD_NOTCP);
		return PacketVerdict {};
	}
	uint64_t lo = endpoint(be32(p.src_addr), p.sport), hi = endpoint(be32(p.dst_addr), p.dport);
	if (lo > hi)
		std::swap(lo, hi);
	const Key k = key_of(lo, hi, p.ip_proto);
	const uint32_t hash = hash_endpoints(lo, hi, p.ip_proto);
	PacketVerdict v = p.ip_proto == kIpProtoTcp
				  ? process_tcp(frame, len, p, k, hash, now_ns, reorder, deliver_old)
				  : process_udp(p, k, hash, now_ns);
	// Dropped retransmissions are left out of the upload count.
	if (!v.drop) {
		counters_.add(VR_REG_TCP_UPLD_TOTAL);
		if (p.ip_proto != kIpProtoTcp)
			counters_.add(VR_REG_TCP_UPLD_NOTCP);
	}
	return v;
}

uint32_t Tracker::find_request(const tcp_invalid_request &rq) const
{
	// Requests carry network byte order, while keys are built from host order. Since the endpoints
	// are sorted, a request may name them either way round.
	uint64_t lo = endpoint(ntohl(rq.sip), ntohs(rq.sport)), hi = endpoint(ntohl(rq.dip), ntohs(rq.dport));
	if (lo > hi)
		std::swap(lo, hi);
	return find(key_of(lo, hi, kIpProtoTcp), hash_endpoints(lo, hi, kIpProtoTcp));
}

bool Tracker::forget(const tcp_invalid_request &rq)
{
	const uint32_t i = find_request(rq);
	if (i == kNone)
		return false;
	close(i, End::forgotten);
	return true;
}

// The connection stays open and its expected sequence number is unchanged, so later data beyond
// the same hole is held again.
bool Tracker::free_ooo(const tcp_invalid_request &rq)
{
	const uint32_t i = find_request(rq);
	if (i == kNone)
		return false;
	Conn &c = table_[i];
	// Read first, because drop_held clears the flag.
	const bool held = c.held;
	drop_held(c);
	return held;
}

void Tracker::clear()
{
	// The new table discards all connections without closing them one by one, so no close counters
	// move and the totals must be zeroed here. The event counters themselves are kept.
	make_table(kFirstSlots);
	held_.clear();
	tcp_live_ = udp_live_ = 0;
	held_streams_ = held_ranges_ = 0;
}

}  // namespace vr::sim::card::tcp
