// The ring rules shared by the module, the libraries, the card model and
// the monitors: positions, room, the end of the buffer and fill records.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "vr_ring.h"

namespace {

constexpr __u32 kSize = 1u << 20;

TEST(RingRules, PendingNextRoomAndSpan)
{
	struct Case {
		__u32 w, r;
		__u32 pending;   // w ahead of r
		__u64 room;      // what a writer at w may fill before r
	};
	for (Case c : {Case {100, 100, 0, kSize - 1},         // empty: all but one byte
		       Case {200, 100, 100, kSize - 101},
		       Case {100, 200, kSize - 100, 99},       // wrapped
		       Case {99, 100, kSize - 1, 0},           // full: one byte stays free
		       Case {0, kSize - 1, 1, kSize - 2},
		       Case {100, kSize, 100, 0},              // reader outside the ring: no room
		       Case {100, 0xFFFFFFFFu, 101, 0}}) {     // an unused slot's value
		EXPECT_EQ(vr_ring_pending(c.w, c.r, kSize), c.pending) << c.w << " " << c.r;
		EXPECT_EQ(vr_ring_room(c.w, c.r, kSize), c.room) << c.w << " " << c.r;
	}

	struct Step {
		__u32 pos, len;
		__u32 next;  // the next record's position
		__u32 span;  // ring space a receive record of len at pos uses
	};
	for (Step s : {Step {0, 72, 72, 72},
		       Step {kSize - 4000, 4000, 0, 4000},      // ends exactly at the end
		       Step {kSize - 100, 1000, 0, 100},        // runs into the slack
		       Step {kSize - 101, 100, kSize - 1, 100}}) {
		EXPECT_EQ(vr_ring_next(s.pos, s.len, kSize), s.next) << s.pos;
		EXPECT_EQ(vr_rx_record_span(s.pos, s.len, kSize), s.span) << s.pos;
	}
}

TEST(RingRules, RecordLengthsAndStride)
{
	for (__u32 len : {70u, 1000u, 4160u})
		EXPECT_TRUE(vr_rx_record_len_ok(len, VR_RX_RECORD_MAX)) << len;
	for (__u32 len : {0u, 69u, 4161u, 65535u})
		EXPECT_FALSE(vr_rx_record_len_ok(len, VR_RX_RECORD_MAX)) << len;
	EXPECT_TRUE(vr_rx_record_len_ok(4096, VR_PROTOSTK_RECORD_MAX));
	EXPECT_FALSE(vr_rx_record_len_ok(4097, VR_PROTOSTK_RECORD_MAX));

	EXPECT_EQ(vr_ring_default_stride(128u << 10), 4096);
	EXPECT_EQ(vr_ring_default_stride(64u << 20), 1 << 20);
	EXPECT_EQ(vr_ring_default_stride((256u << 10) + 640), 4106);
}

TEST(RingRules, SendBufferRoomAndEnd)
{
	struct Case {
		__u32 w, r;
		bool room;
	};
	for (Case c : {Case {0, 0, true},
		       Case {kSize - 8192, 0, true},    // 8192 free: still room
		       Case {kSize - 8191, 0, false},   // 8191 free: full
		       Case {100, 8292, true},          // wrapped, 8192 free
		       Case {100, 8291, false}}) {
		EXPECT_EQ(vr_tx_has_room(c.w, c.r, kSize) != 0, c.room) << c.w << " " << c.r;
	}
	EXPECT_TRUE(vr_tx_fits_before_end(kSize - 4096, kSize));
	EXPECT_FALSE(vr_tx_fits_before_end(kSize - 4095, kSize));
}

// A fill record written by a sender reads back, as the card decodes it, as
// a fill of the rest of the buffer; a frame's header reads back its length
// and port.
TEST(RingRules, FillRecordAsTheCardReadsIt)
{
	std::vector<__u8> buf(kSize + 64, 0xAA);
	const __u32 w = kSize - 4000;
	vr_tx_put_fill(buf.data(), w, kSize);
	__u16 word0, word8;
	std::memcpy(&word0, &buf[w], 2);
	std::memcpy(&word8, &buf[w + 16], 2);
	EXPECT_TRUE(vr_send_word_is_fill(word0));
	EXPECT_EQ(vr_send_word_total_len(word0), 4000u);
	EXPECT_EQ(vr_send_word_pkt_len(word8), 0u);
	for (__u32 i = 2; i < VR_SEND_HEADER_LEN; i++)
		EXPECT_EQ(buf[w + i], 0) << i;  // every other header byte 0
	EXPECT_EQ(buf[w + VR_SEND_HEADER_LEN], 0xAA);  // nothing past the header

	pkt_header_send h;
	std::memset(&h, 0, sizeof(h));
	h.total_len = vr_send_record_len(1514) & 0xFFF;
	h.no_ipv4 = 1;
	h.pkt_len = 1514;
	h.port_no = 3;
	std::memcpy(&word0, &h, 2);
	std::memcpy(&word8, reinterpret_cast<const __u8 *>(&h) + 16, 2);
	EXPECT_FALSE(vr_send_word_is_fill(word0));
	EXPECT_EQ(vr_send_word_total_len(word0), 1536u);
	EXPECT_EQ(vr_send_word_pkt_len(word8), 1514u);
	EXPECT_EQ(vr_send_word_port(word8), 3);
}

}  // namespace
