// The port filter engine: four bitmaps of 65,536 bits in the register
// window (TCP destination 0x200000, UDP destination 0x202000, TCP source
// 0x204000, UDP source 0x206000; port p is bit p % 64 of 64-bit word
// p / 64), switched on by bit 0 of register 0x3000.
//
// While on, a TCP or UDP frame whose source port is set in its protocol's
// source bitmap, or whose destination port is set in its destination
// bitmap, is a hit: each bitmap that hit counts it (a frame can count in
// both of its protocol's bitmaps), and the frame is dropped before the
// later engines and the streams (counted as dropped at its port).  The
// bitmaps are read in the window on every frame, as the library last
// stored them; the region's software copies play no part.
//
// Ports are read wherever the parser found the TCP or UDP header: after
// up to two VLAN tags, IPv4 options and IPv6 extension headers, and also in
// the first fragment of a datagram.  A later fragment carries no transport
// header, so it is never a hit; neither is a frame whose transport header
// is cut short before its ports, nor any other protocol.
#include "card_regs.h"
#include "engine.h"

namespace vr::sim::card {
namespace {

inline uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

class PortFilterEngine final : public Engine {
public:
	explicit PortFilterEngine(EngineContext &ctx)
		: ctx_(ctx),
		  bitmaps_(reinterpret_cast<const uint64_t *>(ctx.window(VR_WIN_PORT_BITMAPS, 4 * VR_PORT_BITMAP_BYTES)))
	{
	}

	bool active() override { return (ctx_.bar().r32(VR_REG_FILTER_CTRL) & VR_FILTER_PORT_ON) != 0; }

	Verdict process(EngineFrame &f) override
	{
		const ParsedFrame &p = f.parsed;
		if (p.ip_proto != kIpProtoTcp && p.ip_proto != kIpProtoUdp)
			return Verdict::pass;
		uint16_t sport, dport;
		if (p.has_ports) {
			sport = p.sport;
			dport = p.dport;
		} else if (p.fragment && p.transport_offset != 0 && p.transport_offset + 4u <= f.len) {
			// A first fragment: its transport header is there.
			sport = be16(f.data + p.transport_offset);
			dport = be16(f.data + p.transport_offset + 2);
		} else {
			return Verdict::pass;
		}
		const bool tcp = p.ip_proto == kIpProtoTcp;
		const Bitmap src = tcp ? kTcpSrc : kUdpSrc, dst = tcp ? kTcpDst : kUdpDst;
		const bool src_hit = test(src, sport), dst_hit = test(dst, dport);
		hits_[src] += src_hit;
		hits_[dst] += dst_hit;
		return src_hit || dst_hit ? Verdict::drop : Verdict::pass;
	}

	void publish_counters() override
	{
		for (int b = 0; b < kBitmaps; b++)
			ctx_.bar().w64(kHitRegister[b], hits_[b]);
	}

	void reset(uint32_t flags) override
	{
		if (flags & VR_RESET_COUNTERS)
			for (uint64_t &h : hits_)
				h = 0;
	}

private:
	// In window order.
	enum Bitmap { kTcpDst, kUdpDst, kTcpSrc, kUdpSrc, kBitmaps };
	static constexpr uint64_t kHitRegister[kBitmaps] = {VR_REG_PORT_HITS_TCP_DST, VR_REG_PORT_HITS_UDP_DST,
							    VR_REG_PORT_HITS_TCP_SRC, VR_REG_PORT_HITS_UDP_SRC};
	static constexpr int kWordsPerBitmap = VR_PORT_BITMAP_BYTES / 8;

	bool test(Bitmap b, uint16_t port) const
	{
		const uint64_t word = __atomic_load_n(&bitmaps_[b * kWordsPerBitmap + port / 64], __ATOMIC_RELAXED);
		return (word >> (port % 64)) & 1;
	}

	EngineContext &ctx_;
	const uint64_t *bitmaps_;
	uint64_t hits_[kBitmaps] = {};
};

}  // namespace

extern const EngineRegistration port_filter_engine {
	"port filter", VR_CAP_PORT, EngineSlot::port_filter,
	[](EngineContext &ctx) -> std::unique_ptr<Engine> { return std::make_unique<PortFilterEngine>(ctx); }};

}  // namespace vr::sim::card
