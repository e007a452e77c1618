/* rx_utils: reading receive streams in place, and the distribution of
 * packets over the streams.
 *
 * A reader maps a stream (rx_map_mem, done by rx_attach_stream), claims one
 * of its four slots, and reads records where the card wrote them:
 *
 *   region + 0      rx_stream (app_num, is_privapp_on, app_entries[4])
 *   region + 4096   packet buffer: pkt_header + frame + fill, back to back
 *
 * rx_get_pkt hands out the next record and exchanges positions with the card
 * (the card's write position in, this slot's read position out) at most once
 * per `stride` bytes consumed, and whenever the reader has caught up.  A
 * record handed out stays valid until the next rx_get_pkt of the slot. */
#ifndef VR_RX_UTILS_H
#define VR_RX_UTILS_H

#include "common_utils.h"

VR_EXTERN_C_BEGIN

/* ---- the receive ring --------------------------------------------------- */

/* Region of receive stream sid, or NULL. */
void *rx_map_mem(char *dev_name, int sid);
/* Slot index 0..3 of the caller in stream sid (the same slot again if the
 * caller holds one), or -1. */
int rx_attach_stream(dev_handler *dh, int sid);
/* Frees the caller's slot, if any, and unmaps the stream: 1, or -1. */
int rx_detach_stream(dev_handler *dh, int sid);
/* The pkt_header of the next record, or NULL when nothing is handed out. */
void *rx_get_pkt(rx_stream *rx, int app_offset);
/* Like rx_get_pkt, but waits up to timeout_ms milliseconds for a record
 * (0: does not wait; negative: waits for ever).  While nothing comes it
 * looks again and again: spinning at first, then yielding the core, then
 * sleeping between looks in naps that grow from 20 us to 4 ms, so that an
 * idle reader costs almost nothing; once records flow it seldom sleeps.
 * NULL when none came in time, or on the errors of rx_get_pkt. */
void *rx_wait_pkt(rx_stream *rx, int app_offset, int timeout_ms);
/* The next rx_get_pkt of the slot returns pkt again. */
void rx_putback_pkt(rx_stream *rx, void *pkt, int app_offset);

/* For slave readers, which the card does not protect: it may come round
 * and overwrite a record while the reader still reads it, or lap the
 * reader while it sleeps, so that the reader's position falls inside some
 * later frame.  After reading (copying) the record pkt that the last
 * rx_get_pkt of the slot handed out, rx_pkt_intact tells whether what was
 * read is what the card wrote: 1 if the header is one the card writes
 * (valid length, the frame inside it, a port of the card, a length that
 * leads to where the reader went on), the card did not lap the reader
 * before it got to the record, and the card cannot have come round to the
 * record since the reader last learnt its write position (both judged from
 * the stream's record count, vr_ring.h); 0 otherwise (drop the copy and
 * call rx_resync); -1 for a NULL stream or packet or a free slot. */
int rx_pkt_intact(rx_stream *rx, const void *pkt, int app_offset);
/* Starts the slot again at the card's current write position: what is
 * pending is skipped.  The slot's drop_pkts becomes at least the number of
 * records the card wrote since the slot was attached that the reader was
 * not handed intact (rx_pkt_intact refused it, or it was skipped), judged
 * from the stream's record count (it may fall short by one publication).
 * 1, or -1 for a NULL stream or a free slot. */
int rx_resync(rx_stream *rx, int app_offset);

int rx_config_app_prior(rx_app_entry *app, int prior);
int rx_config_app_stride(rx_app_entry *app, int stride);
int rx_config_app_valid_buf_size(rx_app_entry *app, int valid_buf_size);
int rx_config_app_safe_cpu_usage(rx_app_entry *app, int safe_cpu_usage);
int rx_config_privapp_stat(rx_stream *rx, int state);
int rx_config_privapp_readp(dev_handler *dh, int sid, int app_offset);
/* Privileged-application election: flag 1 when the reader starts, 0 when
 * it stops.  Takes a second (the module recounts the stream's readers). */
int rx_config_privapp_sgllmp(dev_handler *dh, int sid, int app_offset, int flag);

/* ---- distribution over the streams -------------------------------------- */

/* Splits "w0:w1:..." in place and stores atoi of each piece; returns the
 * number of pieces. */
int str2ratio(char *str, int *ratio);
/* Gives stream i a contiguous share of the 256 hash values in proportion to
 * ratio[i] (i < sn) and writes both hash-to-stream tables. */
void rx_config_stream_tbl(dev_handler *dh, int *ratio, int sn);
/* The card's 8-bit stream hash of a 4-tuple under a field selection bitmap. */
__u32 compute_stream_hash_value_tuple4(__u32 sip, __u32 dip, __u16 sport, __u16 dport,
				       __u64 bitmap);
__u64 rx_get_hash_t4_bitmap(dev_handler *dh);
int rx_get_stream_num(dev_handler *dh);
void rx_config_dma_ctrl(dev_handler *dh, int rx_ctrl);
void rx_config_snaplen(dev_handler *dh, int snaplen);

VR_EXTERN_C_END

#endif /* VR_RX_UTILS_H */
