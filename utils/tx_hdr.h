/* Transmit stream region (control request 4, one per stream id):
 *
 *   0 .. 4095                tx_stream: app_num, two sender slots
 *   4096 + i*B .. +B-1       slot i's send buffer, B = register 0x16008
 *
 * A sender writes pkt_header_send records into its buffer and publishes its
 * write position in register 0x14010 + 0x40*sid + 0x20*slot; the card
 * drains the records and publishes its read position in
 * 0x14008 + 0x40*sid + 0x20*slot.  The ring rules (room, fill records,
 * publication order) are vr_ring.h. */
#ifndef VR_TX_HDR_H
#define VR_TX_HDR_H

#include "vr_defs.h"

VR_EXTERN_C_BEGIN

#define VR_TX_APP_SLOTS 2
#define VR_TX_HEAD_SIZE 4096

typedef struct tx_app_entry {
	int pid;              /* owner, 0 = free */
	int offset;           /* slot index 0 or 1 */
	__u8 *tx_buf;         /* owner's mapping of the send buffer */
	__u32 tx_buf_size;
	int read_ptr;         /* the card's read position as last read */
	int write_ptr;        /* the sender's write position */
	__u32 *hw_read_ptr;
	__u32 *hw_write_ptr;
	int stride;
	int processed_size;
	__u64 tx_pkts;
	__u64 tx_bytes;
	int padding[64];
} tx_app_entry;

VR_CHECK_SIZE(tx_app_entry, 328);
VR_CHECK_OFFSET(tx_app_entry, tx_buf, 8);
VR_CHECK_OFFSET(tx_app_entry, tx_buf_size, 16);
VR_CHECK_OFFSET(tx_app_entry, read_ptr, 20);
VR_CHECK_OFFSET(tx_app_entry, write_ptr, 24);
VR_CHECK_OFFSET(tx_app_entry, hw_read_ptr, 32);
VR_CHECK_OFFSET(tx_app_entry, hw_write_ptr, 40);
VR_CHECK_OFFSET(tx_app_entry, stride, 48);
VR_CHECK_OFFSET(tx_app_entry, processed_size, 52);
VR_CHECK_OFFSET(tx_app_entry, tx_pkts, 56);
VR_CHECK_OFFSET(tx_app_entry, tx_bytes, 64);
VR_CHECK_OFFSET(tx_app_entry, padding, 72);

typedef struct tx_stream {
	int app_num;
	tx_app_entry app_entries[VR_TX_APP_SLOTS];
} tx_stream;

VR_CHECK_SIZE(tx_stream, 664);
VR_CHECK_OFFSET(tx_stream, app_entries, 8);

VR_EXTERN_C_END

#endif /* VR_TX_HDR_H */
