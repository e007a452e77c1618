/* The ring rules every reader and writer of a stream follows: the module,
 * the libraries, the card model and the monitors.
 *
 * A ring is a buffer of S bytes and two positions, byte offsets in [0, S):
 *
 *              r                       w
 *   +----------+=======================+--------------+
 *   | free     | pending: records      | free         |   (S bytes)
 *   +----------+=======================+--------------+
 *   0                                                   S
 *
 *   receive stream (region + 4096):  w = the card's write position,
 *       register 0x10008 + 0x80*sid; r = each reader's read position,
 *       register 0x10010 + 0x80*sid + 8*slot (0xFFFFFFFF: slot unused).
 *   send buffer of a transmit slot:  w = the sender's write position,
 *       register 0x14010 + 0x40*sid + 0x20*slot; r = the card's read
 *       position, register 0x14008 + ... .
 *
 * Each position has one writer.  Pending bytes are (w + S - r) mod S; equal
 * positions mean nothing is pending, so a writer never fills the ring up to
 * the reader's position.  A record never wraps:
 *
 *   - a receive record starts before S and may run past it into the slack
 *     the region has behind its buffer; one that reaches or passes S is
 *     followed by a record at 0.  The card keeps one byte free before the
 *     slowest reader it protects.
 *   - a send record is placed only where at least VR_TX_TAIL_ROOM bytes are
 *     left before S; otherwise a fill record (pad_flag 1) takes the rest of
 *     the buffer and the record goes at 0.  A sender keeps at least
 *     VR_TX_KEEP_FREE bytes free.
 *
 * Slaves.  The card protects only the privileged reader (or, without one,
 * the slowest): it may come round and write over records a slave has not
 * read yet, while the slave reads them, or many times over while the slave
 * sleeps.  Positions alone cannot tell a slave how far the card went (they
 * wrap), so a slave also notes the stream's record count (register
 * 0x10040 + 0x80*sid) when it learns the card's write position.  At the
 * next exchange it asks whether the card can have come round to its read
 * position meanwhile (then what lies ahead of it is no longer the records
 * it was reading: it was lapped), and after copying a record whether the
 * card can have come round to that record since the exchange:
 * vr_rx_card_may_have_written, vr_rx_card_may_have_reached.  The card
 * publishes its write
 * position and the count together, at least once every VR_RX_PUBLISH_MAX
 * records it writes into the stream; records past the published position
 * may already be written.
 *
 * Publication order.  A writer writes whole records first and stores its
 * position after them, with a release barrier in between
 * (vr_ring_publish_barrier); a reader loads the other side's position and
 * puts an acquire barrier (vr_ring_consume_barrier) before it reads what
 * the position covers.  A reader's own position is published the same way:
 * everything before it is done with and may be overwritten.  The positions
 * are single 32-bit loads and stores; nothing else is shared and nothing is
 * locked.
 *
 * C, for the kernel and user space alike. */
#ifndef VR_RING_H
#define VR_RING_H

#include "common_hdr.h"

VR_EXTERN_C_BEGIN

#if VR_IN_MODULE
/* The module reaches its positions with readl/writel; these order its
 * plain memory accesses around them. */
#define vr_ring_publish_barrier() wmb()
#define vr_ring_consume_barrier() rmb()
#else
#define vr_ring_publish_barrier() __atomic_thread_fence(__ATOMIC_RELEASE)
#define vr_ring_consume_barrier() __atomic_thread_fence(__ATOMIC_ACQUIRE)
#endif

/* A reader exchanges positions with the card at least once per stride
 * bytes it consumes: 1/64 of the buffer by default, never below 4096. */
#define VR_RING_MIN_STRIDE 4096u
/* A reader's pending-bytes threshold after an exchange (valid_buf_size). */
#define VR_RX_DEFAULT_VALID_BUF 0x400000
/* The module's kernel-stack reader accepts records of at most this many
 * bytes; the card writes none longer into that stream. */
#define VR_PROTOSTK_RECORD_MAX 4096u
/* A sender keeps this much of its buffer free. */
#define VR_TX_KEEP_FREE 8192u
/* A send record goes at w only if this much is left before the end. */
#define VR_TX_TAIL_ROOM 4096u

/* Bytes pending between read position r and write position w in a ring of
 * size bytes (size > 0), in unsigned 32-bit arithmetic. */
static inline __u32 vr_ring_pending(__u32 w, __u32 r, __u32 size)
{
	/* Both positions in the ring (the usual case): no division, the
	 * same result. */
	if (w < size && r < size)
		return w >= r ? w - r : w + size - r;
	return (w + size - r) % size;
}

/* The default stride of a ring of size bytes. */
static inline int vr_ring_default_stride(__u32 size)
{
	__u32 s = size / 64;

	return s < VR_RING_MIN_STRIDE ? (int)VR_RING_MIN_STRIDE : (int)s;
}

/* The position after a record of len bytes at pos: 0 once it reaches or
 * passes the end. */
static inline __u32 vr_ring_next(__u32 pos, __u32 len, __u32 size)
{
	return pos + len >= size ? 0 : pos + len;
}

/* Bytes the writer at w may fill before it comes within one byte of a
 * reader at r.  A reader position outside the ring leaves none. */
static inline __u64 vr_ring_room(__u32 w, __u32 r, __u32 size)
{
	return r >= size ? 0 : ((__u64)r + size - w - 1) % size;
}

/* Ring space a receive record of len bytes at w uses: itself, or the rest
 * of the ring when it reaches the end (what lies past the end is slack). */
static inline __u32 vr_rx_record_span(__u32 w, __u32 len, __u32 size)
{
	return w + len >= size ? size - w : len;
}

/* Whether a receive record's buf_total_len is one a reader accepts; max is
 * VR_RX_RECORD_MAX for the applications' streams. */
static inline int vr_rx_record_len_ok(__u32 len, __u32 max)
{
	return len >= VR_RX_RECORD_MIN && len <= max;
}

/* The card writes at most this many records into a receive stream before
 * it publishes its write position and the stream's counters again. */
#define VR_RX_PUBLISH_MAX 32u

/* Whether the card may have written more than bytes bytes into a receive
 * stream since a reader saw its write position, for a reader that read the
 * stream's record count as count_then just before it saw that position, and
 * reads it as count_now now.  The card has written at most count_now -
 * count_then + VR_RX_PUBLISH_MAX records since, each taking at most max_len
 * bytes of the ring.  A count that went back (the card's counters were
 * cleared) answers 1. */
static inline int vr_rx_card_may_have_written(__u32 bytes, __u64 count_then, __u64 count_now, __u32 max_len)
{
	__u64 records;

	if (count_now < count_then)
		return 1;
	records = count_now - count_then + VR_RX_PUBLISH_MAX;
	return records > bytes / max_len; /* records * max_len > bytes */
}

/* Whether the card may have written into the ring byte at off by now, for
 * a slave that saw the card's write position w when the stream's record
 * count read count_then (read before w), and that reads count_now after it
 * copied what lies at off: the card reaches off once it has written more
 * than the bytes from w to off.  A record at w itself answers 1. */
static inline int vr_rx_card_may_have_reached(__u32 w, __u64 count_then, __u64 count_now, __u32 off,
					      __u32 size, __u32 max_len)
{
	__u32 before = vr_ring_pending(off, w, size);

	return before == 0 || vr_rx_card_may_have_written(before, count_then, count_now, max_len);
}

/* Whether a sender whose slot stands at w, with the card at r, has room
 * for one more record: at most size - VR_TX_KEEP_FREE bytes in use. */
static inline int vr_tx_has_room(__u32 w, __u32 r, __u32 size)
{
	return vr_ring_pending(w, r, size) <= size - VR_TX_KEEP_FREE;
}

/* Whether a send record may start at w, or a fill record must take the
 * rest of the buffer first. */
static inline int vr_tx_fits_before_end(__u32 w, __u32 size)
{
	return w + VR_TX_TAIL_ROOM <= size;
}

/* Writes the fill record that takes the buffer from w to its end; the
 * sender then goes on at 0.  The card learns of it with the next record. */
static inline void vr_tx_put_fill(__u8 *buf, __u32 w, __u32 size)
{
	pkt_header_send fill;

	__builtin_memset(&fill, 0, sizeof(fill));
	fill.total_len = (size - w) & 0xFFF;
	fill.pad_flag = 1;
	__builtin_memcpy(buf + w, &fill, sizeof(fill));
}

/* The first and last 16-bit words of a send record header, as the card
 * reads them. */
static inline __u32 vr_send_word_total_len(__u16 word0) { return word0 & 0xFFFu; }
static inline int vr_send_word_is_fill(__u16 word0) { return ((word0 >> 12) & 3u) == 1u; }
static inline __u32 vr_send_word_pkt_len(__u16 word8) { return word8 & 0x3FFFu; }
static inline int vr_send_word_port(__u16 word8) { return word8 >> 14; }

VR_EXTERN_C_END

#endif /* VR_RING_H */
