/*
 * Empties the transmit rings that a sender fills in the card's memory. pass walks the streams and
 * their slots and lets drain_slot take a limited number of records from each, giving every frame
 * to the callback and then publishing the new read position. Each slot remembers its mapped buffer
 * and position between passes, under a lock that reset shares.
 */
#include "tx_drain.h"

#include <algorithm>
#include <cstring>

#include "vr_ring.h"

namespace vr::sim::card {
namespace {

// The sender keeps 8 KiB free and never starts a record within 4 KiB of
// the end; a buffer needs room for both.
constexpr uint32_t kMinTxBuf = 16384;

uint16_t le16(const uint8_t *p)
{
	uint16_t v;
	std::memcpy(&v, p, 2);
	return v;
}

}  // namespace

size_t TxDrain::pass(const Emit &emit)
{
	// Held while emit runs, so the callback must not call pass or reset on this object.
	std::lock_guard<std::mutex> g(lock_);
	if ((bar_.r64(VR_REG_TX_CTRL) & VR_TX_ON) == 0)
		return 0;
	uint32_t count = std::min<uint32_t>(bar_.r32(VR_REG_TX_STREAM_NUM), VR_MAX_STREAMS);
	uint32_t buf_size = bar_.r32(VR_REG_TX_BUF_SIZE);
	size_t sent = 0;
	// Streams 0 .. count-1, then the kernel-stack stream `count` if it fits.
	for (uint32_t sid = 0; sid <= count && sid < VR_MAX_STREAMS; sid++) {
		uint32_t size = sid == count ? kProtostkTxBufSize : buf_size;
		for (int slot = 0; slot < VR_TX_APP_SLOTS; slot++)
			sent += drain_slot(static_cast<int>(sid), slot, size, emit);
	}
	return sent;
}

size_t TxDrain::drain_slot(int sid, int slot, uint32_t size, const Emit &emit)
{
	Slot &s = slots_[sid][slot];
	uint32_t pfn = bar_.r32(VR_REG_TX_PFN(sid, slot));
	// The address is checked and mapped again only when the page number or size changes. A
	// rejected buffer leaves buf null, and the slot is skipped until one of them changes.
	if (pfn != s.pfn || size != s.size) {
		s.pfn = pfn;
		s.size = size;
		s.buf = nullptr;
		// Widened before the shift so that the high bits survive: page 0x123456 lies at
		// 0x123456000, beyond 32 bits.
		uint64_t pa = static_cast<uint64_t>(pfn) << 12;
		if (pfn != 0 && size >= kMinTxBuf && size <= 0x7FFFFFFFu &&
		    pa + size + VR_TX_TAIL_ROOM <= mem_.ram_size())
			s.buf = static_cast<uint8_t *>(mem_.ptr(pa));
		if (s.r >= size)
			s.r = 0;
	}
	if (s.buf == nullptr)
		return 0;
	// Acquire: the records before the sender's position are complete.
	uint32_t w = bar_.load_acquire32(VR_REG_TX_WRITE_PTR(sid, slot));
	if (w >= size)
		return 0;
	uint32_t start = s.r;
	size_t sent = 0;
	// Records beyond the limit wait for the next pass, so one busy slot can't starve the others.
	for (unsigned steps = 0; s.r != w && steps < kTxRecordsPerVisit; steps++) {
		const uint8_t *rec = s.buf + s.r;
		uint16_t word0 = le16(rec);
		bool fill = vr_send_word_is_fill(word0);
		uint32_t total = vr_send_word_total_len(word0);
		uint16_t word8 = le16(rec + 16);
		uint32_t len = vr_send_word_pkt_len(word8);
		if (fill && s.r != 0) {
			s.r = 0;                  // fill record: the rest of the buffer
			continue;
		}
		// A fill record at offset 0 lands here because going back to 0 would make no progress.
		if (fill || total == 0 || s.r + total > size || len + VR_SEND_HEADER_LEN > total) {
			bad_records_.fetch_add(1, std::memory_order_relaxed);
			s.r = w;
			break;
		}
		emit(vr_send_word_port(word8), rec + VR_SEND_HEADER_LEN, len);
		sent++;
		s.r = vr_ring_next(s.r, total, size);
	}
	// Published once, after the frames were emitted, so the sender doesn't see space released
	// while a frame in it is still to be read.
	if (s.r != start)
		bar_.publish32(VR_REG_TX_READ_PTR(sid, slot), s.r);
	return sent;
}

void TxDrain::reset()
{
	std::lock_guard<std::mutex> g(lock_);
	for (int sid = 0; sid < VR_MAX_STREAMS; sid++) {
		for (int slot = 0; slot < VR_TX_APP_SLOTS; slot++) {
			slots_[sid][slot].r = 0;
			bar_.publish32(VR_REG_TX_READ_PTR(sid, slot), 0);
		}
	}
}

}  // namespace vr::sim::card
