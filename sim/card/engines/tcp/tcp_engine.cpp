// The TCP engine, switched by bit 0 of register 0x4000 (out-of-order
// handling: bit 1; old data delivered: register 0x4010).  For every IPv4
// TCP or UDP frame it writes the connection's verdict, direction, hash and
// out-of-order marks into the record header (tcp_tracker.h); it serves the
// request queue of every TCP stream (0x18000 + 0x20*sid) from the card
// thread; it keeps the counters vr_tcp shows.
#include "tcp_engine.h"

#include <chrono>
#include <cstring>

#include "card_regs.h"

namespace vr::sim::card::tcp {
namespace {

uint64_t host_ns()
{
	return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
					     std::chrono::steady_clock::now().time_since_epoch())
					     .count());
}

class TcpEngine final : public Engine {
public:
	TcpEngine(EngineContext &ctx, TcpEngineOptions options)
		: ctx_(ctx), options_(std::move(options)), tracker_(options_.tracker)
	{
		if (!options_.clock)
			options_.clock = host_ns;
	}

	bool active() override
	{
		ctrl_ = ctx_.bar().r32(VR_REG_TCP_CTRL);
		deliver_old_ = ctx_.bar().r32(VR_REG_TCP_OLD_DATA) != 0;
		if (!(ctrl_ & VR_TCP_MNG_ON))
			return false;
		now_ = options_.clock();
		return true;
	}

	Verdict process(EngineFrame &f) override
	{
		const PacketVerdict v = tracker_.process(f.data, f.len, f.parsed, now_, (ctrl_ & VR_TCP_OOO_ON) != 0,
							 deliver_old_);
		if (v.drop)
			return Verdict::drop;
		f.hdr.tcp_state = v.state;
		f.hdr.dir = v.dir;
		f.hdr.ooo_flag = v.ooo;
		f.hdr.old_data_flag = v.old;
		f.hdr.hole_len = v.hole;
		if (v.hashed) {
			f.hdr.hw_hash_value = v.hash;
			f.hash_filled = true;
		}
		return Verdict::pass;
	}

	void publish_counters() override
	{
		const Bar &bar = ctx_.bar();
		Counters &c = tracker_.counters();
		for (unsigned long off = Counters::kFirst; off <= VR_REG_TCP_COUNTERS_LAST; off += 8)
			bar.w64(off, c.get(off));
		bar.w64(VR_REG_TCP_MNG_STATUS(0), tracker_.tcp_connections());
		bar.w64(VR_REG_TCP_MNG_STATUS(1), tracker_.config().max_connections);
		bar.w64(VR_REG_TCP_MNG_STATUS(2), tracker_.udp_flows());
		bar.w64(VR_REG_TCP_REORDER_STATUS(0), tracker_.held_streams());
		bar.w64(VR_REG_TCP_REORDER_STATUS(1), tracker_.held_ranges());
		bar.w64(VR_REG_TCP_Q_DMA_STATUS, requests_taken_);
	}

	TickResult tick() override
	{
		bool served = false;
		const Bar &bar = ctx_.bar();
		const uint32_t size = bar.r32(VR_REG_TCP_Q_SIZE);
		uint32_t streams = bar.r32(VR_REG_TCP_STREAM_NUM);
		if (streams > VR_MAX_STREAMS)
			streams = VR_MAX_STREAMS;
		if (size != 0 && size % VR_TIR_RECORD_SIZE == 0 && size <= VR_TCP_Q_BYTES) {
			for (uint32_t sid = 0; sid < streams; sid++)
				served |= serve_queue(sid, size);
		}
		if (served) {
			// The counters show the requests at once.
			publish_counters();
			quiet_ticks_ = 0;
			return TickResult::busy;
		}
		if (quiet_ticks_ < options_.busy_ticks) {
			quiet_ticks_++;
			return TickResult::busy;
		}
		return TickResult::idle;
	}

	void reset(uint32_t flags) override
	{
		if (flags & VR_RESET_COUNTERS) {
			tracker_.counters().clear();
			requests_taken_ = 0;
		}
		if (flags & VR_RESET_ENGINES)
			tracker_.clear();
	}

private:
	// Takes the requests of stream sid's queue, up to the write position
	// the applications published; the read position follows.  A queue
	// whose positions lie outside it is left alone.
	bool serve_queue(uint32_t sid, uint32_t size)
	{
		const Bar &bar = ctx_.bar();
		const uint8_t *queue = ctx_.memory().pages(bar.r32(VR_REG_TCP_Q_PFN(sid)), size);
		if (queue == nullptr)
			return false;
		uint32_t r = bar.r32(VR_REG_TCP_Q_READ_PTR(sid));
		// The records up to the write position are whole.
		const uint32_t w = bar.load_acquire32(VR_REG_TCP_Q_WRITE_PTR(sid));
		if (r == w || r >= size || w >= size || r % VR_TIR_RECORD_SIZE || w % VR_TIR_RECORD_SIZE)
			return false;
		Counters &c = tracker_.counters();
		while (r != w) {
			tcp_invalid_request rq;
			std::memcpy(&rq, queue + r, sizeof(rq));
			requests_taken_++;
			c.add(VR_REG_TCP_OTHER_READ);
			if (rq.command == VR_TIR_FORGET) {
				c.add(VR_REG_TCP_HOST_DEL);
				if (tracker_.forget(rq))
					c.add(VR_REG_TCP_HOST_DONE);
			} else if (rq.command == VR_TIR_FREE_OOO) {
				c.add(VR_REG_TCP_HOST_OOO_FREE);
				if (tracker_.free_ooo(rq))
					c.add(VR_REG_TCP_HOST_OOO_DONE);
			}
			r += VR_TIR_RECORD_SIZE;
			if (r == size)
				r = 0;
		}
		// Everything before it is taken: the applications may write there.
		bar.publish32(VR_REG_TCP_Q_READ_PTR(sid), r);
		return true;
	}

	EngineContext &ctx_;
	TcpEngineOptions options_;
	Tracker tracker_;
	uint32_t ctrl_ = 0;
	bool deliver_old_ = false;
	uint64_t now_ = 0;
	uint64_t requests_taken_ = 0;
	unsigned quiet_ticks_ = 0;
};

}  // namespace

std::unique_ptr<Engine> make_tcp_engine(EngineContext &ctx, TcpEngineOptions options)
{
	return std::make_unique<TcpEngine>(ctx, std::move(options));
}

}  // namespace vr::sim::card::tcp

namespace vr::sim::card {

extern const EngineRegistration tcp_engine {
	"TCP", VR_CAP_TCP, EngineSlot::tcp,
	[](EngineContext &ctx) -> std::unique_ptr<Engine> { return tcp::make_tcp_engine(ctx); }};

}  // namespace vr::sim::card
