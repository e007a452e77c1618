#include "rx_pipeline.h"

#include <time.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "card_wake.h"
#include "vr_ring.h"

namespace vr::sim::card {
namespace {

constexpr uint64_t kNsPerSec = 1000000000ull;
constexpr uint32_t kTableEntryStride = 8;

int64_t mono_ns()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<int64_t>(ts.tv_sec) * static_cast<int64_t>(kNsPerSec) + ts.tv_nsec;
}

// The IP counter category of each transport protocol (see
// docs/card-model.md); fragments are category 4 whatever they carry.
constexpr std::array<uint8_t, 256> kIpCategory = [] {
	std::array<uint8_t, 256> c {};
	c.fill(7);
	c[kIpProtoTcp] = 0;
	c[kIpProtoUdp] = 1;
	c[kIpProtoIcmp] = c[kIpProtoIcmpv6] = 2;
	c[kIpProtoIpip] = c[kIpProtoIpv6] = 3;
	c[kIpProtoGre] = 5;
	c[kIpProtoEsp] = c[kIpProtoAh] = 6;
	return c;
}();

int ip_category(const ParsedFrame &p)
{
	return p.fragment ? 4 : kIpCategory[p.ip_proto];
}

// An offset in 4-byte units from the start of the record header.
uint8_t header_units(uint32_t frame_offset)
{
	uint32_t off = VR_PKT_HEADER_LEN + frame_offset;
	return off % 4 == 0 && off / 4 <= 0xFF ? static_cast<uint8_t>(off / 4) : 0;
}

// Where the pipeline's fields lie in the header's words.  The header's
// readers take its fields in the host's order, which is little-endian.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);
static_assert(offsetof(pkt_header, regex_tag) == 4 && offsetof(pkt_header, hw_hash_value) == 8 &&
	      offsetof(pkt_header, app_data_offset) == 24 && offsetof(pkt_header, nl_proto) == 26 &&
	      offsetof(pkt_header, nl_offset) == 27 && offsetof(pkt_header, tl_proto) == 28 &&
	      offsetof(pkt_header, tl_offset) == 29 && offsetof(pkt_header, time) == 40 &&
	      offsetof(pkt_header, port_no) == 48 && VR_PKT_HEADER_LEN == 50);
constexpr int kWordTail = 48;
constexpr uint64_t kLowHalf = 0xFFFFFFFFull;

inline void store_word(uint8_t *d, uint64_t v)
{
	std::memcpy(d, &v, sizeof(v));
}

uint32_t record_len(uint32_t cap)
{
	return std::max(kMinRecord, (VR_PKT_HEADER_LEN + cap + 7) & ~7u);
}

// The captured frame and the record's zero fill after the header at d,
// nothing past the record's end.  Short frames are copied with two
// overlapping fixed-size moves instead of a call.
[[gnu::always_inline]] inline void write_frame(uint8_t *d, const uint8_t *frame, uint32_t cap, uint32_t rec)
{
	uint8_t *to = d + VR_PKT_HEADER_LEN;
	if (rec > kMinRecord) {
		// Past the smallest record the fill is under 8 bytes: the
		// record's last 8 bytes are zeroed and the frame then written
		// over their start.
		std::memset(d + rec - 8, 0, 8);
	} else {
		std::memset(to + cap, 0, rec - VR_PKT_HEADER_LEN - cap);
	}
	if (cap >= 32 && cap <= 64) {
		std::memcpy(to, frame, 32);
		std::memcpy(to + cap - 32, frame + cap - 32, 32);
	} else if (cap >= 16 && cap < 32) {
		std::memcpy(to, frame, 16);
		std::memcpy(to + cap - 16, frame + cap - 16, 16);
	} else {
		std::memcpy(to, frame, cap);
	}
}

}  // namespace

RxPipeline::RxPipeline(PhysMem &mem, Bar bar, unsigned publish_batch)
	: mem_(mem), bar_(bar), publish_batch_(std::clamp(publish_batch, 1u, VR_RX_PUBLISH_MAX)), engines_(bar)
{
	base_time_ = bar_.r64(VR_REG_BASE_TIME);
	base_mono_ns_ = mono_ns();
}

void RxPipeline::install_engine(EngineSlot place, std::shared_ptr<Engine> engine, const EngineRegistration *from)
{
	std::lock_guard<std::mutex> g(lock_);
	engines_.install(place, std::move(engine), from);
}

Engine *RxPipeline::engine(EngineSlot place)
{
	std::lock_guard<std::mutex> g(lock_);
	return engines_.engine(place);
}

const EngineRegistration *RxPipeline::engine_registration(EngineSlot place)
{
	std::lock_guard<std::mutex> g(lock_);
	return engines_.registration(place);
}

void RxPipeline::set_mac(const std::array<uint8_t, 6> &mac)
{
	std::lock_guard<std::mutex> g(lock_);
	mac_ = mac;
}

void RxPipeline::set_base_time(uint64_t value)
{
	std::lock_guard<std::mutex> g(lock_);
	base_time_ = value;
	base_mono_ns_ = mono_ns();
}

void RxPipeline::take_snapshot(Snapshot &s)
{
	s.streams = std::min<uint32_t>(bar_.r32(VR_REG_RX_STREAM_NUM), VR_MAX_STREAMS);
	s.protostk = s.streams < VR_MAX_STREAMS && bar_.r32(VR_REG_RX_PFN(s.streams)) != 0
			     ? static_cast<int>(s.streams) : -1;
	s.placement = Placement {bar_.r32(VR_REG_RX_BUF_SIZE), bar_.r32(VR_REG_SNAPLEN), kMaxCapture, true};
	s.sel4 = HashSelect::from_bitmap(bar_.r64(VR_REG_IPV4_HASH_BITMAP));
	s.sel6 = HashSelect::from_bitmap(bar_.r64(VR_REG_IPV6_HASH_BITMAP));
	uint64_t ns = (base_time_ >> 32) * kNsPerSec + (base_time_ & 0xFFFFFFFFu) +
		      static_cast<uint64_t>(mono_ns() - base_mono_ns_);
	const auto sec = static_cast<__u32>(ns / kNsPerSec);
	const auto nsec5 = static_cast<__u32>(ns % kNsPerSec / 5);
	s.time_word = uint64_t {nsec5} | uint64_t {sec} << 32;
}

RxPipeline::RecordHead RxPipeline::head_of(const pkt_header &hdr)
{
	RecordHead head;
	std::memcpy(head.w, &hdr, sizeof(head.w));
	std::memcpy(&head.tail, reinterpret_cast<const uint8_t *>(&hdr) + kWordTail, sizeof(head.tail));
	return head;
}

pkt_header RxPipeline::header_of(const RecordHead &head)
{
	pkt_header hdr;
	std::memcpy(&hdr, head.w, sizeof(head.w));
	std::memcpy(reinterpret_cast<uint8_t *>(&hdr) + kWordTail, &head.tail, sizeof(head.tail));
	return hdr;
}

inline void RxPipeline::process(int port, const FrameView &f, const Snapshot &s)
{
	// The common frame's parse stays in registers; its address is never
	// taken, as it would be if the full walk returned into it here.
	ParsedFrame p;
	if (!parse_common(f.data, f.len, p)) {
		process_uncommon(port, f, s);
		return;
	}
	after_parse(port, f, p, s);
}

void RxPipeline::process_uncommon(int port, const FrameView &f, const Snapshot &s)
{
	after_parse(port, f, parse_frame_full(f.data, f.len), s);
}

inline void RxPipeline::after_parse(int port, const FrameView &f, const ParsedFrame &p, const Snapshot &s)
{
	PortCounters &pc = ports_[port];
	if (p.fault != FrameFault::none) {
		pc.bad_pkts++;
		pc.bad_bytes += f.len;
		(p.fault == FrameFault::runt ? ip_.err_l2 : ip_.err_l3)++;
		ip_.err_bytes += f.len;
		return;
	}

	// The header's word of offsets and protocols (bytes 24-31).
	uint64_t offsets = uint64_t {header_units(p.net_offset)} << 24;
	uint8_t hash = 0;
	if (p.net == NetLayer::other) {
		ip_.unknown_pkts++;
		ip_.unknown_bytes += f.len;
	} else {
		bool v6 = p.net == NetLayer::ipv6;
		int k = ip_category(p);
		(v6 ? ip_.v6_pkts : ip_.v4_pkts)[k]++;
		(v6 ? ip_.v6_bytes : ip_.v4_bytes)[k] += f.len;
		offsets |= uint64_t {v6 ? 6u : 4u} << 16 | uint64_t {p.ip_proto} << 32;
		if (p.transport_offset != 0)
			offsets |= uint64_t {header_units(p.transport_offset)} << 40;
		if (p.payload_offset != 0)
			offsets |= static_cast<__u16>(VR_PKT_HEADER_LEN + p.payload_offset);
		const uint8_t *ports = p.has_ports ? f.data + p.transport_offset : nullptr;
		hash = stream_hash(v6 ? s.sel6 : s.sel4, fold_addr(p.src_addr, v6),
				   fold_addr(p.dst_addr, v6), ports, ports == nullptr ? nullptr : ports + 2);
	}

	if (engines_.any_active()) {
		through_engines(port, f, hash, offsets, s);
		return;
	}
	// The header's words: the hash, the offsets, the arrival time and the
	// port; the engines' fields are zero.
	const RecordHead head {{0, hash, 0, offsets, 0, s.time_word}, static_cast<uint16_t>(port)};
	route(port, f, p.net == NetLayer::ipv6, hash, head, s);
}

void RxPipeline::through_engines(int port, const FrameView &f, uint8_t hash, uint64_t offsets, const Snapshot &s)
{
	// Parsed again here rather than handed over: the common path then keeps
	// its parse in registers.
	const ParsedFrame p = parse_frame(f.data, f.len);
	// The engines see and fill the header as the record's; the card
	// writes its stream hash unless one of them wrote a hash.
	pkt_header hdr = header_of({{0, 0, 0, offsets, 0, s.time_word}, static_cast<uint16_t>(port)});
	EngineFrame ef {port, f.data, f.len, p, hdr, false};
	if (engines_.process(ef) == Verdict::drop) {
		ports_[port].dropped_pkts++;
		ports_[port].dropped_bytes += f.len;
		return;
	}
	RecordHead filled = head_of(hdr);
	if (!ef.hash_filled)
		filled.w[1] = (filled.w[1] & ~kLowHalf) | hash;
	route(port, f, p.net == NetLayer::ipv6, hash, filled, s);
}

inline void RxPipeline::route(int port, const FrameView &f, bool v6, uint8_t hash, const RecordHead &head,
			      const Snapshot &s)
{
	PortCounters &pc = ports_[port];
	if (s.streams == 0) {
		// No receive stream is set up: nowhere to put the frame.
		pc.dropped_pkts++;
		pc.dropped_bytes += f.len;
		return;
	}
	uint64_t table = v6 ? VR_REG_STREAM_TBL_V6 : VR_REG_STREAM_TBL_V4;
	uint32_t entry = bar_.r32(table + kTableEntryStride * hash);
	// An entry that names no receive stream (the module's 0xC0C0C0C0 fill)
	// spreads the hash values evenly: hash mod number of streams.
	uint32_t sid = entry < s.streams ? entry : hash % s.streams;
	pc.rx_pkts++;
	pc.rx_bytes += f.len;
	deliver(static_cast<int>(sid), s.placement, head, f);

	// The kernel stack also gets frames for the card's MAC, broadcast and
	// multicast: whole frames only, in records its reader accepts.
	if (s.protostk >= 0 &&
	    ((f.data[0] & 1) != 0 || std::memcmp(f.data, mac_.data(), mac_.size()) == 0))
		deliver(s.protostk,
			Placement {kProtostkRxBufSize, 0, kProtostkMaxRecord - VR_PKT_HEADER_LEN, false},
			head, f);
}

bool RxPipeline::check_ring(int sid, uint32_t size)
{
	Stream &st = streams_[sid];
	// The PFN register shares its cache line with the positions the
	// readers keep writing: it is read again only when a PFN may have
	// changed (a module store, or a change the card thread saw).
	if (st.checked_epoch != ring_epoch_ || size != st.size) {
		st.checked_epoch = ring_epoch_;
		uint32_t pfn = bar_.r32(VR_REG_RX_PFN(sid));
		if (pfn != st.pfn || size != st.size) {
			st.pfn = pfn;
			st.size = size;
			st.buf = nullptr;
			st.room_known = false;
			uint64_t pa = static_cast<uint64_t>(pfn) << 12;
			if (pfn != 0 && size >= kMinRingSize && size % 8 == 0 && size <= 0x7FFFFFFFu &&
			    pa + size + kMaxRecord <= mem_.ram_size())
				st.buf = static_cast<uint8_t *>(mem_.ptr(pa));
			if (st.w >= size)
				st.w = 0;
		}
	}
	// The privileged slot register lies apart from the positions and is
	// hardly ever written: once per burst, and a new value means the room
	// must be measured against another reader.
	if (st.priv_in != receive_calls_) {
		st.priv_in = receive_calls_;
		uint64_t priv = bar_.r64(VR_REG_RX_PRIV_SLOT(sid));
		if (priv != st.priv) {
			st.priv = priv;
			st.room_known = false;
		}
	}
	return st.buf != nullptr;
}

uint64_t RxPipeline::room_now(int sid, uint32_t size, uint32_t w, bool *has_reader)
{
	uint32_t rd[VR_RX_APP_SLOTS];
	for (int j = 0; j < VR_RX_APP_SLOTS; j++)
		rd[j] = bar_.load_acquire32(VR_REG_RX_READ_PTR(sid, j));
	// Free bytes before the reader at r: one byte always stays free, so a
	// full ring never looks empty.  A position outside the ring leaves none.
	auto free_before = [&](uint32_t r) -> uint64_t { return vr_ring_room(w, r, size); };
	uint64_t priv = bar_.r64(VR_REG_RX_PRIV_SLOT(sid));
	if (priv < VR_RX_APP_SLOTS && rd[priv] != VR_RX_SLOT_UNUSED) {
		*has_reader = true;
		return free_before(rd[priv]);
	}
	uint64_t room = ~0ull;
	*has_reader = false;
	for (uint32_t r : rd) {
		if (r != VR_RX_SLOT_UNUSED) {
			*has_reader = true;
			room = std::min(room, free_before(r));
		}
	}
	return *has_reader ? room : 0;
}

inline void RxPipeline::deliver(int sid, const Placement &pl, const RecordHead &head, const FrameView &f)
{
	Stream &st = streams_[sid];
	uint32_t cap = f.len;
	if (pl.snaplen != 0 && pl.snaplen < cap)
		cap = pl.snaplen;
	bool fits = cap <= pl.cap_limit || pl.truncate;
	cap = std::min(cap, pl.cap_limit);
	uint32_t rec = record_len(cap);
	uint32_t size = pl.size;
	bool written = false;
	if (fits) {
		if (ring_ready(sid, size)) {
			// Ring space the record uses: itself, or the rest of the ring
			// when it reaches the end (the part past it lies in the slack).
			uint64_t need = vr_rx_record_span(st.w, rec, size);
			if (!st.room_known || need > st.room) {
				// The readers' positions are read only when the room
				// last seen runs out, and at least once every 1/16 of
				// the ring (a privileged reader that left hands the
				// protection to the others within that).
				bool has_reader;
				uint64_t room = room_now(sid, size, st.w, &has_reader);
				st.room = std::min<uint64_t>(room, std::max<uint64_t>(size / 16, need));
				st.room_known = has_reader;
			}
			if (need <= st.room) {
				st.room -= need;
				uint8_t *d = st.buf + st.w;
				// The header's words stored straight into the ring, the
				// two lengths in the first.
				store_word(d, (head.w[0] & ~kLowHalf) | rec | (VR_PKT_HEADER_LEN + cap) << 16);
				for (int k = 1; k < 6; k++)
					store_word(d + 8 * k, head.w[k]);
				std::memcpy(d + kWordTail, &head.tail, sizeof(head.tail));
				write_frame(d, f.data, cap, rec);
				st.w = vr_ring_next(st.w, rec, size);
				st.pkts++;
				st.bytes += f.len;
				written = true;
			}
		}
	}
	if (!written) {
		st.drop_pkts++;
		st.drop_bytes += f.len;
	}
	if (++st.unpublished >= publish_batch_)
		publish(sid);
}

void RxPipeline::receive(int port, const FrameView *frames, size_t n)
{
	if (port < 0 || port >= VR_PORTS)
		return;
	std::lock_guard<std::mutex> g(lock_);
	Snapshot s;
	take_snapshot(s);
	ready_ = 0;
	engines_.begin_burst();
	for (size_t i = 0; i < n; i++)
		process(port, frames[i], s);
	write_shared_counters(false);
	receive_calls_++;
	dirty_ = true;
}

void RxPipeline::publish(int sid)
{
	Stream &st = streams_[sid];
	bar_.publish32(VR_REG_RX_WRITE_PTR(sid), st.w);
	bar_.w64(VR_REG_RX_PKTS(sid), st.pkts);
	bar_.w64(VR_REG_RX_BYTES(sid), st.bytes);
	bar_.w64(VR_REG_RX_DROP_PKTS(sid), st.drop_pkts);
	bar_.w64(VR_REG_RX_DROP_BYTES(sid), st.drop_bytes);
	st.unpublished = 0;
	// A reader napping on the stream wakes to the new position (a barrier
	// and one load when none naps).
	card_wake(rx_napping_word(bar_.base(), sid));
}

void RxPipeline::write_shared_counters(bool all_engines)
{
	for (int p = 0; p < VR_PORTS; p++) {
		const PortCounters &c = ports_[p];
		bar_.w64(VR_REG_PORT_RX_PKTS(p), c.rx_pkts);
		bar_.w64(VR_REG_PORT_RX_BYTES(p), c.rx_bytes);
		bar_.w64(VR_REG_PORT_RX_ERRORS(p), c.bad_pkts);
		bar_.w64(VR_REG_PORT_RX_ERROR_BYTES(p), c.bad_bytes);
		bar_.w64(VR_REG_PORT_RX_DROPPED(p), c.dropped_pkts);
		bar_.w64(VR_REG_PORT_RX_DROPPED_BYTES(p), c.dropped_bytes);
	}
	for (int k = 0; k < VR_IP_CATEGORIES; k++) {
		bar_.w64(VR_REG_IP_V4_PKTS(k), ip_.v4_pkts[k]);
		bar_.w64(VR_REG_IP_V6_PKTS(k), ip_.v6_pkts[k]);
		bar_.w64(VR_REG_IP_V4_BYTES(k), ip_.v4_bytes[k]);
		bar_.w64(VR_REG_IP_V6_BYTES(k), ip_.v6_bytes[k]);
	}
	bar_.w64(VR_REG_IP_UNKNOWN_PKTS, ip_.unknown_pkts);
	bar_.w64(VR_REG_IP_UNKNOWN_BYTES, ip_.unknown_bytes);
	bar_.w64(VR_REG_RX_ERROR_PKTS0, ip_.err_l2);
	bar_.w64(VR_REG_RX_ERROR_PKTS1, ip_.err_l3);
	bar_.w64(VR_REG_RX_ERROR_BYTES, ip_.err_bytes);
	if (all_engines)
		engines_.publish_counters();
	else
		engines_.publish_active_counters();
}

void RxPipeline::flush_locked()
{
	for (int sid = 0; sid < VR_MAX_STREAMS; sid++)
		if (streams_[sid].unpublished != 0)
			publish(sid);
	write_shared_counters(true);
	dirty_ = false;
}

void RxPipeline::flush()
{
	std::lock_guard<std::mutex> g(lock_);
	flush_locked();
}

bool RxPipeline::card_poll()
{
	std::unique_lock<std::mutex> g(lock_, std::defer_lock);
	// Without engines a burst in progress can wait for the next poll;
	// with engines their polls and ticks must not be skipped.
	if (engines_.empty()) {
		if (!g.try_lock())
			return false;
	} else {
		g.lock();
	}
	// PFNs stored without the module's accessors (a test, a benchmark)
	// are seen here.
	for (int sid = 0; sid < VR_MAX_STREAMS; sid++)
		if (streams_[sid].checked_epoch == ring_epoch_ && bar_.r32(VR_REG_RX_PFN(sid)) != streams_[sid].pfn) {
			ring_epoch_++;
			break;
		}
	engines_.poll_registers();
	bool busy = engines_.tick();
	if (dirty_ && receive_calls_ == calls_at_last_check_)
		flush_locked();
	calls_at_last_check_ = receive_calls_;
	return busy;
}

void RxPipeline::module_write(uint64_t off)
{
	std::lock_guard<std::mutex> g(lock_);
	if (off >= VR_REG_RX_PFN(0) && off < VR_REG_RX_PFN(VR_MAX_STREAMS) &&
	    (off - VR_REG_RX_PFN(0)) % (VR_REG_RX_PFN(1) - VR_REG_RX_PFN(0)) == 0)
		ring_epoch_++;
	engines_.module_write(off);
}

void RxPipeline::reset(uint32_t flags)
{
	std::lock_guard<std::mutex> g(lock_);
	if (flags & VR_RESET_DATAPATH) {
		for (int sid = 0; sid < VR_MAX_STREAMS; sid++) {
			Stream &st = streams_[sid];
			st.w = 0;
			st.unpublished = 0;
			st.room_known = false;
			bar_.publish32(VR_REG_RX_WRITE_PTR(sid), 0);
			bar_.w64(VR_REG_RX_PRIV_SLOT(sid), kNoPrivilegedSlot);
		}
	}
	if (flags & VR_RESET_COUNTERS) {
		ports_ = {};
		ip_ = {};
		for (int sid = 0; sid < VR_MAX_STREAMS; sid++) {
			Stream &st = streams_[sid];
			st.pkts = st.bytes = st.drop_pkts = st.drop_bytes = 0;
			bar_.w64(VR_REG_RX_PKTS(sid), 0);
			bar_.w64(VR_REG_RX_BYTES(sid), 0);
			bar_.w64(VR_REG_RX_DROP_PKTS(sid), 0);
			bar_.w64(VR_REG_RX_DROP_BYTES(sid), 0);
		}
	}
	if (flags != 0)
		engines_.reset(flags);
	// The engines' counters are published with the pipeline's.
	if (flags & VR_RESET_COUNTERS)
		write_shared_counters(true);
}

}  // namespace vr::sim::card
