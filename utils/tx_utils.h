/* tx_utils: sending through transmit streams.
 *
 * A transmit stream has two slots; each owns a send buffer and a pair of
 * card registers.  The owner writes records (pkt_header_send + frame) into
 * its buffer and publishes its write position; the card sends them and
 * publishes its read position:
 *
 *   region + 0                 tx_stream (app_num, app_entries[2])
 *   region + 4096 + i*B        slot i's send buffer, B bytes
 *
 * At least 8 KiB of a buffer always stays free.  A record never straddles
 * the end: when fewer than 4096 bytes are left, a fill record takes them and
 * the next record goes at offset 0. */
#ifndef VR_TX_UTILS_H
#define VR_TX_UTILS_H

#include "common_utils.h"

VR_EXTERN_C_BEGIN

/* Region of transmit stream sid, or NULL. */
void *tx_map_mem(char *dev_name, int sid);
/* Slot index 0 or 1 of the caller in stream sid, or -1. */
int tx_attach_stream(dev_handler *dh, int sid);
/* Frees the caller's slot, if any, and unmaps the stream: 1, or -1. */
int tx_detach_stream(dev_handler *dh, int sid);
/* Number of transmit streams. */
int tx_get_stream_num(dev_handler *dh);

/* Largest frame one record can carry. */
#define TX_MAX_FRAME_LEN 4062
/* Frames shorter than this are padded with zero bytes. */
#define TX_MIN_FRAME_LEN 60

/* Writes one frame into the slot's buffer for Ethernet port port_no (0..3)
 * without handing it to the card yet; keeps write_ptr, tx_pkts and tx_bytes
 * of the slot up to date.  1 when written, 0 when the buffer has no room
 * (retry later), -1 for a frame or port out of range (message printed). */
int tx_put_pkt(tx_app_entry *app, const void *frame, int len, int port_no);
/* Hands every record written so far to the card (one register write). */
void tx_flush(tx_app_entry *app);
/* tx_put_pkt, then tx_flush when the frame was written. */
int tx_send_pkt(tx_app_entry *app, const void *frame, int len, int port_no);

VR_EXTERN_C_END

#endif /* VR_TX_UTILS_H */
