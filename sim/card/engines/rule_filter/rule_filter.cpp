#include <time.h>

#include <algorithm>

#include "card_regs.h"
#include "rule_filter_engine.h"
#include "rule_hdr.h"
#include "rule_packets.h"

namespace vr::sim::card::rule {
namespace {

constexpr uint64_t kTableBytes = uint64_t(kTableSlots) * kSlotBytes;
constexpr int kAheadMasks = 16;           // masks whose home slots are fetched ahead
constexpr size_t kExpirePerTick = 256;
constexpr int kRequestsPerTick = 256;
constexpr uint32_t kRirBytes = VR_RULE_RIR_ENTRIES * 32;

uint32_t be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

uint8_t proto_code(uint8_t ip_proto)
{
	return ip_proto == 6 ? kProtoTcp : ip_proto == 17 ? kProtoUdp : kProtoOther;
}

// Which ends a block action resets, and whether it drops the frame.
bool resets_source(unsigned send) { return send == 1 || send == 2 || send == 5 || send == 6; }
bool resets_destination(unsigned send) { return send == 2 || send == 3 || send == 6 || send == 7; }
bool blocks(unsigned send) { return send >= 4 && send <= 7; }

}  // namespace

RuleFilterEngine::RuleFilterEngine(EngineContext &ctx, RuleFilterOptions options)
	: ctx_(ctx), options_(options), table_(ctx.window(VR_WIN_RULE_TABLE, kTableBytes)),
	  conns_(options.max_connections)
{
	// Slot writes land in the table lookups read: the card always takes one.
	ctx_.bar().w64(VR_REG_RULE_WRITE_READY, ctx_.bar().r64(VR_REG_RULE_WRITE_READY) | VR_RULE_WRITE_READY);
}

bool RuleFilterEngine::active()
{
	const Bar &bar = ctx_.bar();
	if ((bar.r32(VR_REG_FILTER_CTRL) & VR_FILTER_RULE_ON) == 0 || !table_.ok())
		return false;
	const int32_t n = static_cast<int32_t>(static_cast<uint32_t>(bar.r64(VR_REG_RULE_HASH_CALCNT)));
	nmasks_ = std::clamp(n, 0, kMasks);
	for (int k = 0; k < nmasks_; k++)
		masks_[k] = bar.r64(VR_REG_RULE_MASK(k));
	prior_mode_ = bar.r32(VR_REG_RULE_PRIOR_ENABLE) != 0;
	default_action_ = bar.r32(VR_REG_RULE_FILT_DEFAULT);
	ratio_on_ = (bar.r64(VR_REG_RULE_RATIO_CTRL) & VR_RULE_RATIO_ON) != 0;
	ratio_mask_ = bar.r64(VR_REG_RULE_RATIO_MASK) & 0xFFF;
	now_ = Clock::now();
	return true;
}

// The frame's tuple under each mask in order.  The home slots of the first
// masks are fetched before the first is read, so that their cache misses
// overlap.
bool RuleFilterEngine::lookup(const Tuple &t, Hit &best) const
{
	uint32_t homes[kAheadMasks];
	const int ahead = std::min(nmasks_, kAheadMasks);
	for (int m = 0; m < ahead; m++) {
		homes[m] = home_slot(masked(t, masks_[m]));
		table_.prefetch(homes[m]);
	}
	bool found = false;
	for (int m = 0; m < nmasks_; m++) {
		const Tuple key = masked(t, masks_[m]);
		Hit h;
		if (!table_.find(key, m < ahead ? homes[m] : home_slot(key), h))
			continue;
		if (!prior_mode_) {
			best = h;
			return true;
		}
		if (!found || h.prior > best.prior)
			best = h;
		found = true;
	}
	return found;
}

Verdict RuleFilterEngine::process(EngineFrame &f)
{
	const ParsedFrame &p = f.parsed;
	if (p.net != NetLayer::ipv4)
		return Verdict::pass;
	Tuple t;
	t.sip = be32(p.src_addr);
	t.dip = be32(p.dst_addr);
	if (p.has_ports) {
		t.sport = p.sport;
		t.dport = p.dport;
	}
	t.proto = proto_code(p.ip_proto);
	const bool tcp = p.ip_proto == 6 && p.has_ports;
	const bool ends = tcp && (p.tcp_flags & 0x05) != 0;  // FIN or RST

	Hit hit;
	if (!lookup(t, hit)) {
		if (ends && !conns_.empty()) {
			conns_.end(conn_key(p.ip_proto, t.sip, t.sport, t.dip, t.dport), done_);
			queue_requests(done_);
		}
		return default_action_ == 1 ? Verdict::drop : Verdict::pass;
	}
	f.hdr.rule_type = hit.type;
	f.hdr.rule_action = hit.action;
	f.hdr.rule_id = hit.rid;
	const bool syn = tcp && (p.tcp_flags & 0x12) == 0x02;
	count(hit, syn);
	if (ratio_on_)
		ratio_share(t, hit, f.hdr);

	const ConnKey key = conn_key(p.ip_proto, t.sip, t.sport, t.dip, t.dport);
	Request r;
	r.sip = t.sip;
	r.dip = t.dip;
	r.sport = t.sport;
	r.dport = t.dport;
	r.proto = p.ip_proto;
	r.rid = hit.rid;
	r.rule_info = hit.rule_info;
	if (ends) {
		// A connection whose end is the first frame seen of it ends with
		// this frame's request.
		if (!conns_.end(key, done_))
			done_.push_back(r);
	} else {
		conns_.hit(key, r, now_, done_);
	}
	queue_requests(done_);

	if (hit.log() != 0)
		send_log(f, t, hit);
	if (tcp && (resets_source(hit.send()) || resets_destination(hit.send())))
		send_resets(f, hit);
	return hit.filt() == 1 || blocks(hit.send()) ? Verdict::drop : Verdict::pass;
}

void RuleFilterEngine::count(const Hit &hit, bool syn)
{
	type_hits_[hit.type - 1]++;
	if (hit.filt() == 1)
		filter_hits_++;
	if (const unsigned k = hit.send(); k >= 1 && k <= 8) {
		if (syn && resets_source(k))
			block_syn_hits_[k - 1]++;
		else
			block_hits_[k - 1]++;
	}
	if (const unsigned l = hit.log(); l == 1 || l == 2)
		log_hits_[l - 1]++;
}

// Ratio rules: entry (rule id AND ratio mask) divides the 8-bit values into
// shares by its thresholds; the frame's share is the first whose threshold
// is at or above the low byte of its tuple's rule hash (the same for both
// directions).  Written to reserved1[0] as share + 1.
void RuleFilterEngine::ratio_share(const Tuple &t, const Hit &hit, pkt_header &hdr) const
{
	const uint64_t entry = hit.rid & ratio_mask_;
	if (entry >= VR_RATIO_ENTRIES)
		return;
	const uint64_t thresholds = ctx_.bar().r64(VR_WIN_RATIO_TABLE + 8 * entry);
	const unsigned v = kRuleHashTables(t.sip, t.dip, t.sport, t.dport) & 0xFF;
	for (unsigned i = 0; i < 8; i++) {
		if (v <= ((thresholds >> (8 * i)) & 0xFF)) {
			hdr.reserved1[0] = static_cast<__u8>(i + 1);
			return;
		}
	}
}

void RuleFilterEngine::send_log(const EngineFrame &f, const Tuple &t, const Hit &hit)
{
	const Bar &bar = ctx_.bar();
	const unsigned entry = kRuleHashTables(t.sip, t.dip, 0, 0) & kLogServerMask;
	const uint32_t server = static_cast<uint32_t>(bar.r64(VR_REG_LOG_SERVER(entry)));
	if (server == 0)
		return;  // no server there: counted, not sent
	const int port = static_cast<int>((bar.r32(VR_REG_SEND_PORTS) >> VR_SEND_PORTS_LOG_SHIFT) & 0x3);
	LogInfo info;
	info.log_action = static_cast<uint8_t>(hit.log());
	info.rule_type = hit.type;
	info.rule_action = hit.action;
	info.rule_id = hit.rid;
	timespec ts {};
	::clock_gettime(CLOCK_REALTIME, &ts);
	info.sec = static_cast<uint32_t>(ts.tv_sec);
	info.nsec = static_cast<uint32_t>(ts.tv_nsec);
	info.port = static_cast<uint8_t>(f.port);
	const std::vector<uint8_t> pkt =
		log_packet(info, f.data, f.len, mac_of_register(bar.r64(VR_REG_PORT_MAC(port))),
			   mac_of_register(bar.r64(VR_REG_LOG_DST_MAC)), bar.r32(VR_REG_LOCAL_IP), server,
			   static_cast<uint16_t>(bar.r32(VR_REG_LOG_SRC_PORT)),
			   static_cast<uint16_t>(bar.r32(VR_REG_LOG_SERVER_PORT)), bar.r32(VR_REG_SEND_MTU));
	ctx_.queue_transmit(port, pkt.data(), static_cast<uint32_t>(pkt.size()));
}

void RuleFilterEngine::send_resets(const EngineFrame &f, const Hit &hit)
{
	TcpFrame tf;
	if (!tcp_frame(f.data, f.len, f.parsed, tf))
		return;
	const Bar &bar = ctx_.bar();
	const int port = static_cast<int>((bar.r32(VR_REG_SEND_PORTS) >> VR_SEND_PORTS_RST_SHIFT) & 0x3);
	const Mac src = mac_of_register(bar.r64(VR_REG_PORT_MAC(port)));
	const Mac dst = mac_of_register(bar.r64(VR_REG_RST_DST_MAC));
	const bool checksum = bar.r32(VR_REG_TCP_CHECKSUM) != 0;
	if (resets_source(hit.send())) {
		const std::vector<uint8_t> pkt = reset_to_source(tf, src, dst, checksum);
		ctx_.queue_transmit(port, pkt.data(), static_cast<uint32_t>(pkt.size()));
	}
	if (resets_destination(hit.send())) {
		const std::vector<uint8_t> pkt = reset_to_destination(tf, src, dst, checksum);
		ctx_.queue_transmit(port, pkt.data(), static_cast<uint32_t>(pkt.size()));
	}
}

void RuleFilterEngine::queue_requests(std::vector<Request> &done)
{
	if (done.empty())
		return;
	for (const Request &r : done) {
		if (pending_.size() < options_.max_pending)
			pending_.push_back(r);
		else
			lost_requests_++;
	}
	done.clear();
	ctx_.wake();
}

// The invalidation queue: entries of 32 bytes at the start of the rule
// region (page frame register 0x1C000), as many as register 0x1C008 says
// (at most 4096); the card writes at its write position (register 0x1C010,
// a byte offset) when that entry's flag is 0, flag last, then moves the
// position on.
bool RuleFilterEngine::write_request(const Request &r)
{
	const Bar &bar = ctx_.bar();
	uint8_t *queue = ctx_.memory().pages(bar.r32(VR_REG_RULE_PFN), kRirBytes);
	const uint32_t entries = std::min<uint32_t>(bar.r32(VR_REG_RULE_RIR_LEN), VR_RULE_RIR_ENTRIES);
	if (queue == nullptr || entries == 0)
		return false;
	const uint32_t size = entries * 32;
	uint32_t pos = bar.r32(VR_REG_RULE_RIR_WRITE_PTR);
	if (pos >= size || pos % 32 != 0)
		pos = 0;
	auto *e = reinterpret_cast<rule_invalid_request *>(queue + pos);
	if (__atomic_load_n(&e->flag, __ATOMIC_ACQUIRE) != 0)
		return false;  // the owner has not taken it yet: the queue is full
	e->sip = r.sip;
	e->dip = r.dip;
	e->rid = r.rid;
	e->sport = r.sport;
	e->dport = r.dport;
	e->proto = r.proto;
	e->rule_info = r.rule_info;
	__atomic_store_n(&e->flag, 1ull, __ATOMIC_RELEASE);
	bar.publish32(VR_REG_RULE_RIR_WRITE_PTR, (pos + 32) % size);
	return true;
}

TickResult RuleFilterEngine::tick()
{
	const Clock::time_point now = Clock::now();
	if (!conns_.empty()) {
		conns_.expire(now - options_.idle_timeout, kExpirePerTick, done_);
		queue_requests(done_);
	}
	if (pending_.empty())
		return TickResult::idle;
	// The card keeps the request gap (register 0x1C018, microseconds)
	// between two requests.
	const auto gap = std::chrono::microseconds(ctx_.bar().r32(VR_REG_RULE_REQ_GAP));
	for (int n = 0; n < kRequestsPerTick && !pending_.empty(); n++) {
		if (now - last_request_ < gap)
			return TickResult::busy;
		if (!write_request(pending_.front()))
			return TickResult::idle;  // full: try again at a later poll
		pending_.pop_front();
		last_request_ = now;
	}
	return pending_.empty() ? TickResult::idle : TickResult::busy;
}

void RuleFilterEngine::publish_counters()
{
	const Bar &bar = ctx_.bar();
	for (int t = 0; t < kTypes; t++)
		bar.w64(VR_REG_MATCH_COUNTER(t), type_hits_[t]);
	bar.w64(VR_REG_RULE_FILTER_HITS, filter_hits_);
	static const uint64_t block_regs[8] = {VR_REG_RULE_BLOCK1_HITS, VR_REG_RULE_BLOCK2_HITS,
					       VR_REG_RULE_BLOCK3_HITS, VR_REG_RULE_BLOCK4_HITS,
					       VR_REG_RULE_BLOCK5_HITS, VR_REG_RULE_BLOCK6_HITS,
					       VR_REG_RULE_BLOCK7_HITS, VR_REG_RULE_BLOCK8_HITS};
	for (unsigned k = 1; k <= 8; k++) {
		bar.w64(block_regs[k - 1], block_hits_[k - 1]);
		if (resets_source(k))
			bar.w64(block_regs[k - 1] + 8, block_syn_hits_[k - 1]);
	}
	bar.w64(VR_REG_RULE_LOG_HITS(1), log_hits_[0]);
	bar.w64(VR_REG_RULE_LOG_HITS(2), log_hits_[1]);
}

void RuleFilterEngine::reset(uint32_t flags)
{
	if (flags & VR_RESET_COUNTERS) {
		std::fill(std::begin(type_hits_), std::end(type_hits_), 0);
		filter_hits_ = 0;
		std::fill(std::begin(block_hits_), std::end(block_hits_), 0);
		std::fill(std::begin(block_syn_hits_), std::end(block_syn_hits_), 0);
		std::fill(std::begin(log_hits_), std::end(log_hits_), 0);
	}
	if (flags & VR_RESET_ENGINES) {
		conns_.clear();
		pending_.clear();
		ctx_.bar().w64(VR_REG_RULE_WRITE_READY, ctx_.bar().r64(VR_REG_RULE_WRITE_READY) | VR_RULE_WRITE_READY);
	}
}

}  // namespace vr::sim::card::rule

namespace vr::sim::card {

extern const EngineRegistration rule_filter_engine {
	"rule filter", VR_CAP_RULE, EngineSlot::rule_filter, [](EngineContext &ctx) -> std::unique_ptr<Engine> {
		return std::make_unique<rule::RuleFilterEngine>(ctx);
	}};

}  // namespace vr::sim::card
