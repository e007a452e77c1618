// The card's transmit side: every transmit slot whose write position
// (0x14010 + 0x40*sid + 0x20*slot, the sender's) differs from the card's
// read position (0x14008 + ..., the card's) is drained record by record.
// A record is an 18-byte pkt_header_send and its frame; fill records
// (pad_flag 1) send the card back to offset 0.  Slots of streams
// 0 .. (register 0x16010) - 1 use the buffer size in register 0x16008; the
// kernel-stack slot (stream number = register 0x16010) has the module's
// fixed 128 MiB.  Nothing is drained while bit 0 of 0x16030 is clear.
#ifndef VR_SIM_CARD_TX_DRAIN_H
#define VR_SIM_CARD_TX_DRAIN_H

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "bar.h"
#include "common_utils.h"
#include "phys_mem.h"

namespace vr::sim::card {

constexpr uint32_t kProtostkTxBufSize = 128u << 20;
// Records taken from one slot before the card moves on to the next.
constexpr unsigned kTxRecordsPerVisit = 256;

class TxDrain {
public:
	using Emit = std::function<void(int port, const uint8_t *frame, uint32_t len)>;

	TxDrain(PhysMem &mem, Bar bar) : mem_(mem), bar_(bar) {}
	TxDrain(const TxDrain &) = delete;
	TxDrain &operator=(const TxDrain &) = delete;

	// Visits every slot once; returns the number of frames emitted.
	size_t pass(const Emit &emit);
	// Reset flag 1: every read position back to 0.
	void reset();
	// Records that made no sense (zero length, longer than the buffer,
	// shorter than their frame); each made the card skip to the write
	// position of its slot.
	uint64_t bad_records() const { return bad_records_.load(std::memory_order_relaxed); }

private:
	struct Slot {
		uint32_t pfn = 0, size = 0;
		uint8_t *buf = nullptr;
		uint32_t r = 0;
	};

	size_t drain_slot(int sid, int slot, uint32_t size, const Emit &emit);

	PhysMem &mem_;
	Bar bar_;
	std::mutex lock_;
	std::array<std::array<Slot, VR_TX_APP_SLOTS>, VR_MAX_STREAMS> slots_;
	std::atomic<uint64_t> bad_records_ {0};
};

}  // namespace vr::sim::card

#endif  // VR_SIM_CARD_TX_DRAIN_H
