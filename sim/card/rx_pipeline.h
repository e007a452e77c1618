// The card's receive path: every frame a port takes in goes through
//
//   parse -> port and IP-category counters -> engines -> stream hash ->
//   hash-to-stream table -> record into the stream's ring -> counters
//
// and, when the kernel-stack receive stream is set up, frames for the
// card's own MAC, broadcast and multicast frames are also copied into it.
//
// Ring rules (vr_ring.h; the reader's side is rx_hdr.h).  A record is the 50-byte
// pkt_header, the captured frame and zero fill up to a multiple of 8, at
// least 72 bytes and at most 4160.  It starts before the end of the buffer
// and may run past it into the region's slack; the next record then starts
// at 0.  The card never overwrites bytes a protected reader has not read:
// the stream's privileged slot (register 0x12200 + 8*sid) when that slot's
// read register is in use, otherwise every in-use slot.  No reader in use,
// or no room: the frame is dropped and counted in the stream's drop
// registers.  The write position register and the counters are published
// every `publish_batch` records (or drops) per stream, and at once by
// flush() when the input goes idle.
#ifndef VR_SIM_CARD_RX_PIPELINE_H
#define VR_SIM_CARD_RX_PIPELINE_H

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "bar.h"
#include "common_utils.h"
#include "engine.h"
#include "engine_set.h"
#include "frame_parse.h"
#include "phys_mem.h"
#include "stream_hash.h"
#include "vr_ring.h"

namespace vr::sim::card {

// Largest record the card writes, and so the largest frame it captures.
constexpr uint32_t kMaxRecord = VR_RX_RECORD_MAX;
constexpr uint32_t kMaxCapture = kMaxRecord - VR_PKT_HEADER_LEN;
// Smallest record: the readers accept 70 and up, records are multiples of 8.
constexpr uint32_t kMinRecord = (VR_RX_RECORD_MIN + 7) & ~7u;
// The kernel-stack receive stream's buffer is fixed by the module (256 MiB)
// and its reader accepts records of at most 4096 bytes.
constexpr uint32_t kProtostkRxBufSize = 256u << 20;
constexpr uint32_t kProtostkMaxRecord = VR_PROTOSTK_RECORD_MAX;
// Ring sizes the card accepts: a multiple of 8, at least this big.
constexpr uint32_t kMinRingSize = 2 * kMaxRecord;
// Slaves rely on a publication at least every VR_RX_PUBLISH_MAX records;
// a larger batch is taken as that.
constexpr unsigned kDefaultPublishBatch = VR_RX_PUBLISH_MAX;
// Privileged slot register value for "no privileged reader" (power-on).
constexpr uint64_t kNoPrivilegedSlot = VR_RX_NO_PRIV_SLOT;

class RxPipeline {
public:
	RxPipeline(PhysMem &mem, Bar bar, unsigned publish_batch);
	RxPipeline(const RxPipeline &) = delete;
	RxPipeline &operator=(const RxPipeline &) = delete;

	// Puts an engine in its place (null empties it); see EngineSet::install.
	void install_engine(EngineSlot place, std::shared_ptr<Engine> engine, const EngineRegistration *from);
	Engine *engine(EngineSlot place);
	const EngineRegistration *engine_registration(EngineSlot place);
	// The card's own MAC, for the kernel-stack copy.
	void set_mac(const std::array<uint8_t, 6> &mac);

	// Runs n frames that arrived on `port` through the pipeline (thread
	// safe; callers on several threads are serialised).
	void receive(int port, const FrameView *frames, size_t n);
	// The input is idle: publish every stream's position and counters.
	void flush();
	// Card thread, once per poll: the engines' watched registers and
	// ticks, then publishes what no receive call has touched since the
	// previous poll (a source that went quiet without flushing).  True when
	// an engine is busy.
	bool card_poll();
	// A store by the module to a register an engine may watch.
	void module_write(uint64_t off);
	// Reset register flags VR_RESET_DATAPATH / COUNTERS / ENGINES; the
	// engines hear of every flag after the pipeline.
	void reset(uint32_t flags);
	// The base time register (0x1208) holds `value` from now on.
	void set_base_time(uint64_t value);

private:
	struct alignas(64) Stream {
		uint64_t checked_epoch = ~0ull; // ring_epoch_ when the PFN register was last read
		uint64_t priv_in = ~0ull; // receive call that last read the privileged slot register
		uint64_t priv = kNoPrivilegedSlot; // its value then
		uint32_t pfn = 0;        // PFN register value `buf` was made for
		uint32_t size = 0;       // ring size `buf` was checked for
		uint8_t *buf = nullptr;  // the machine's pointer; null = no ring
		uint32_t w = 0;          // where the next record goes
		uint32_t unpublished = 0; // records and drops since the last publication
		uint64_t room = 0;       // bytes known to be free (a lower bound)
		bool room_known = false;
		uint64_t pkts = 0, bytes = 0, drop_pkts = 0, drop_bytes = 0;
	};
	struct PortCounters {
		uint64_t rx_pkts = 0, rx_bytes = 0, bad_pkts = 0, bad_bytes = 0;
		uint64_t dropped_pkts = 0, dropped_bytes = 0;
	};
	struct IpCounters {
		uint64_t v4_pkts[VR_IP_CATEGORIES] {}, v6_pkts[VR_IP_CATEGORIES] {};
		uint64_t v4_bytes[VR_IP_CATEGORIES] {}, v6_bytes[VR_IP_CATEGORIES] {};
		uint64_t unknown_pkts = 0, unknown_bytes = 0;
		uint64_t err_l2 = 0, err_l3 = 0, err_bytes = 0;
	};
	// How a record goes into one stream.
	struct Placement {
		uint32_t size;       // ring size
		uint32_t snaplen;    // 0 = none
		uint32_t cap_limit;  // most frame bytes a record carries
		bool truncate;       // longer frames: captured up to cap_limit, or dropped
	};
	// A record's header as the eight-byte words it takes in the ring
	// (bytes 0-47) and its last two bytes: built in registers and stored
	// whole, never assembled field by field in memory and read back.  The
	// first word's two lengths are deliver's.
	struct RecordHead {
		uint64_t w[6];
		uint16_t tail;
	};
	// Register values read once per receive call.
	struct Snapshot {
		uint32_t streams;        // ordinary receive streams
		int protostk;            // kernel-stack stream id, or -1
		Placement placement;     // of the ordinary streams (buffer size, snap length)
		HashSelect sel4, sel6;
		uint64_t time_word;      // the header's arrival time word
	};

	void take_snapshot(Snapshot &s);
	// The header as words and as the record's fields (for the engines).
	static RecordHead head_of(const pkt_header &hdr);
	static pkt_header header_of(const RecordHead &head);
	// One frame's way through the pipeline; inlined into the burst's loop,
	// as deliver is into it, so a frame costs no calls on its way.
	[[gnu::always_inline]] inline void process(int port, const FrameView &f, const Snapshot &s);
	// Frames the inline parse leaves, out of the common path.
	[[gnu::noinline]] void process_uncommon(int port, const FrameView &f, const Snapshot &s);
	// The rest of a frame's way once it is parsed.
	[[gnu::always_inline]] inline void after_parse(int port, const FrameView &f, const ParsedFrame &p,
						       const Snapshot &s);
	// The engines' part of it (the frame's header is then theirs to
	// fill), out of the common path.
	void through_engines(int port, const FrameView &f, uint8_t hash, uint64_t offsets, const Snapshot &s);
	// Into the stream the hash picks (and the kernel stack's copy).
	[[gnu::always_inline]] inline void route(int port, const FrameView &f, bool v6, uint8_t hash,
						 const RecordHead &head, const Snapshot &s);
	// Whether stream sid has a usable ring of `size` bytes.  The PFN and
	// privileged slot registers are read again only when a PFN may have
	// changed or a new receive call began (check_ring); within one call a
	// ring found usable stays so (PFNs and sizes change under the lock
	// only): one bit test a frame.
	bool ring_ready(int sid, uint32_t size)
	{
		if ((ready_ >> sid & 1) != 0)
			return true;
		const bool ready = check_ring(sid, size);
		ready_ |= uint64_t {ready} << sid;
		return ready;
	}
	bool check_ring(int sid, uint32_t size);
	// Writes one record into stream sid, or counts a drop there.
	[[gnu::always_inline]] inline void deliver(int sid, const Placement &pl, const RecordHead &head,
						   const FrameView &f);
	uint64_t room_now(int sid, uint32_t size, uint32_t w, bool *has_reader);
	void publish(int sid);
	void flush_locked();
	// The port, IP-category and error counters, and the engines' (every
	// engine's, or those active in the burst).
	void write_shared_counters(bool all_engines);

	PhysMem &mem_;
	Bar bar_;
	unsigned publish_batch_;
	std::mutex lock_;
	EngineSet engines_;
	std::array<uint8_t, 6> mac_ {};
	uint64_t base_time_ = 0;     // (sec << 32) + nsec
	int64_t base_mono_ns_ = 0;   // host monotonic time when it was set
	uint64_t receive_calls_ = 0, calls_at_last_check_ = 0;
	uint64_t ready_ = 0;         // streams found usable in this receive call
	static_assert(VR_MAX_STREAMS <= 64);
	// Bumped whenever a PFN or the buffer size may have changed: the
	// receive path reads the PFN registers again only then.
	uint64_t ring_epoch_ = 0;
	bool dirty_ = false;
	std::array<Stream, VR_MAX_STREAMS> streams_;
	std::array<PortCounters, VR_PORTS> ports_;
	IpCounters ip_;
};

}  // namespace vr::sim::card

#endif  // VR_SIM_CARD_RX_PIPELINE_H
