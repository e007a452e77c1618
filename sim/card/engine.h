// What an engine of the card is, what the card gives it, and when the card
// calls it.  docs/card-model.md ("Engines") walks an engine author through
// it; this header is the reference.
//
// An engine is one object of a class derived from Engine (its hooks) and
// one EngineRegistration (its name, capability bit, place in the receive
// pipeline and factory).  The card creates the engines whose capability bit
// is set in its capability word (CardConfig::capability, register 0x100010)
// when it is built, hands each one an EngineContext, and from then on only
// calls hooks: nothing outside the engine's folder knows its name or its
// registers.  The card's engines are listed in engines/registry.cpp, one
// line each.
//
// Receive pipeline.  Every received frame that parses, after the port and
// IP-category counters, goes through the engines in the order of their
// places
//
//   port filter -> rule filter -> regex engine -> TCP engine
//
// and then through the stream hash and the hash-to-stream table.  One
// engine per place.
//
// Threads.  The card serialises every hook of every engine of one card
// under its receive lock: no two hooks of one card ever run at once, so an
// engine needs no lock of its own between process, tick, register_written,
// publish_counters and reset.  Which thread calls what:
//
//   active, process, publish_counters   the thread delivering the frames
//                                        (a port's source thread, the card
//                                        thread for loopback, a test), or
//                                        whoever makes the pipeline publish
//   tick, register_written (polled)      the card thread
//   register_written (module write)      the module's thread, inside its
//                                        register store
//   reset                                the module's thread or the card
//                                        thread, as the reset register was
//                                        written
//
// A hook must not block and must not call back into the card except
// through its EngineContext (queue_transmit and wake may be called from any
// hook).  Every hook holds up the receive path while it runs: a tick does a
// bounded piece of work and says busy when more is waiting.
#ifndef VR_SIM_CARD_ENGINE_H
#define VR_SIM_CARD_ENGINE_H

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "bar.h"
#include "card_regs.h"
#include "common_hdr.h"
#include "frame_parse.h"

namespace vr::sim::card {

// An engine's place in the receive pipeline, in pipeline order.
enum class EngineSlot { port_filter, rule_filter, regex, tcp };
constexpr int kEngineSlots = 4;

enum class Verdict {
	pass,  // go on through the pipeline
	drop,  // not delivered; counted in the port's dropped counters
};

// One frame as the engines see it.  `hdr` is the record header the card
// will write (buf_total_len, data_len and time are filled later); engines
// fill their own fields in it: rule_type/rule_action/rule_id, regex_tag,
// tcp_state/dir/ooo_flag/old_data_flag/hole_len.  An engine that sets
// hw_hash_value also sets hash_filled, and the card then keeps that value
// instead of writing its stream hash there.
struct EngineFrame {
	int port;
	const uint8_t *data;
	uint32_t len;              // the whole frame, before any snap length
	const ParsedFrame &parsed;
	pkt_header &hdr;
	bool hash_filled;
};

// The machine's RAM, where the module's regions live (the rule table, the
// TCP request queues, the port region...).  An address an engine reads
// from a register is untrusted: ask for the whole range it will touch, and
// a range that does not lie entirely in RAM gives null.
class HostMemory {
public:
	HostMemory() = default;
	HostMemory(uint8_t *base, uint64_t size) : base_(base), size_(size) {}

	// The bytes [phys, phys + len), or null.
	uint8_t *range(uint64_t phys, uint64_t len) const
	{
		if (base_ == nullptr || len > size_ || phys > size_ - len)
			return nullptr;
		return base_ + phys;
	}
	// The bytes [pfn << 12, (pfn << 12) + len), or null; page frame 0 is
	// the registers' "no region".
	uint8_t *pages(uint64_t pfn, uint64_t len) const
	{
		return pfn == 0 || pfn > (~0ull >> 12) ? nullptr : range(pfn << 12, len);
	}
	uint64_t size() const { return size_; }

private:
	uint8_t *base_ = nullptr;
	uint64_t size_ = 0;
};

// What the card gives an engine.  It outlives the engine.
class EngineContext {
public:
	static constexpr uint64_t kWindowSize = VR_BAR0_MIN_SIZE;   // 128 MiB

	using Transmit = std::function<void(int port, const uint8_t *frame, uint32_t len)>;

	EngineContext(HostMemory memory, Bar bar, Transmit transmit, std::function<void()> wake)
		: memory_(memory), bar_(bar), transmit_(std::move(transmit)), wake_(std::move(wake))
	{
	}

	const HostMemory &memory() const { return memory_; }
	// The card's register window (Bar: relaxed loads and stores).
	const Bar &bar() const { return bar_; }
	// The bytes [off, off + len) of the register window (the large windows:
	// rule table, port bitmaps, regex memories), or null when the range
	// leaves it.  For offsets computed from register values.
	uint8_t *window(uint64_t off, uint64_t len) const
	{
		if (len > kWindowSize || off > kWindowSize - len)
			return nullptr;
		return static_cast<uint8_t *>(bar_.base()) + off;
	}
	// A frame the engine emits (a log or reset packet): copied now, sent
	// on the port from the card thread and counted in the port's transmit
	// counters (not sent while the port is off).
	void queue_transmit(int port, const uint8_t *frame, uint32_t len) const { transmit_(port, frame, len); }
	// Wakes the card thread: it polls and ticks at once instead of at the
	// end of its sleep.
	void wake() const { wake_(); }

private:
	HostMemory memory_;
	Bar bar_;
	Transmit transmit_;
	std::function<void()> wake_;
};

// Registers an engine acts on: `count` registers of `width` bytes (4 or 8),
// `stride` bytes apart from `first`.
struct RegisterWatch {
	uint64_t first;
	unsigned width;
	uint32_t count = 1;
	uint32_t stride = 8;

	static RegisterWatch reg32(uint64_t off) { return {off, 4}; }
	static RegisterWatch reg64(uint64_t off) { return {off, 8}; }
	static RegisterWatch array(uint64_t first, unsigned width, uint32_t count, uint32_t stride)
	{
		return {first, width, count, stride};
	}
};

enum class TickResult {
	idle,  // nothing waiting: the card thread may sleep (20 us, doubling to 1 ms)
	busy,  // did work or expects more soon: poll and tick again at once
};

class Engine {
public:
	virtual ~Engine() = default;

	// ---- receive path --------------------------------------------------
	// Asked once per receive burst, before its frames: whether process()
	// is to see them.  An engine reads its enable register here; one that
	// says no costs nothing per frame.
	virtual bool active() { return true; }
	// One frame of the burst (only while active).  Fills the engine's own
	// header fields; a drop is counted in the port's dropped counters and
	// ends the frame's way through the pipeline.
	virtual Verdict process(EngineFrame &frame) = 0;
	// The pipeline publishes its counters (after every burst the engine
	// was active for, when the input goes idle, after a counters reset):
	// write the engine's counter registers.
	virtual void publish_counters() {}

	// ---- registers -----------------------------------------------------
	// The registers the engine acts on; asked once, when it is installed.
	// Keep them to control registers: the card thread compares every one
	// at each poll.  Large tables are read in place when needed.
	virtual std::vector<RegisterWatch> watched_registers() const { return {}; }
	// A watched register holds a new value.  A store by the module is
	// reported at once, every store, even one that repeats the value.  A
	// store by a process is found by the card thread's poll, which reports
	// a value that differs from the last one reported (so a process that
	// stores twice before a poll is seen once, with its last value).  A
	// module store that the poll happens to see first is reported twice.
	// Read the report as "the register now holds value", not as a count.
	virtual void register_written(uint64_t /*off*/, unsigned /*width*/, uint64_t /*value*/) {}

	// ---- card thread ---------------------------------------------------
	// Called at every poll of the card thread, active or not: queues,
	// timeouts, handshakes.  Return busy while work keeps coming (a
	// library waiting on a handshake register) and the card thread does
	// not sleep between polls; return idle once it has gone quiet for a
	// while, and the card thread backs off again.
	virtual TickResult tick() { return TickResult::idle; }

	// ---- reset register (0x100000) ------------------------------------
	// The flags the card acted on (VR_RESET_DATAPATH, VR_RESET_COUNTERS,
	// VR_RESET_ENGINES, possibly combined), after the pipeline's own reset:
	// on VR_RESET_COUNTERS zero the engine's counters (publish_counters
	// follows at once), on VR_RESET_ENGINES forget every tracked state.
	virtual void reset(uint32_t /*flags*/) {}
};

// How the card finds an engine.  Each engine's folder defines one.
struct EngineRegistration {
	const char *name;
	uint64_t capability;   // its bit of the capability word
	EngineSlot place;
	std::unique_ptr<Engine> (*create)(EngineContext &ctx);
};

// The card's engines (engines/registry.cpp), in no particular order.
const std::vector<const EngineRegistration *> &builtin_engines();

}  // namespace vr::sim::card

#endif  // VR_SIM_CARD_ENGINE_H
