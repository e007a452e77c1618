/* Receive stream region (control request 3, one per stream id):
 *
 *   0 .. 4095        rx_stream: app_num, is_privapp_on, four reader slots
 *   4096 .. 4096+S-1 the packet buffer, S = register 0x12008 bytes
 *
 * The card writes records (pkt_header + frame + fill) back to back and
 * publishes its write position in register 0x10008 + 0x80*sid.  A record
 * never wraps: one that reaches or passes the end is followed by a record at
 * offset 0.  Each reader publishes its read position in register
 * 0x10010 + 0x80*sid + 8*slot; 0xFFFFFFFF there means the slot is unused.
 * The ring rules (pending bytes, room, publication order) are vr_ring.h. */
#ifndef VR_RX_HDR_H
#define VR_RX_HDR_H

#include "vr_defs.h"

VR_EXTERN_C_BEGIN

#define VR_RX_APP_SLOTS 4
#define VR_RX_HEAD_SIZE 4096 /* the rx_stream page in front of the buffer */

typedef struct rx_app_entry {
	int pid;              /* owner, 0 = free */
	int offset;           /* the slot's own index */
	__u8 *pkt_buf;        /* owner's mapping of the packet buffer */
	int pkt_buf_size;
	__u32 *hw_read_ptr;   /* the slot's read-position register */
	__u32 *hw_write_ptr;  /* the stream's write-position register */
	int read_ptr;
	int write_ptr;
	int stride;
	int processed_size;
	int valid_buf_size;
	int prior;            /* 0 = privileged or candidate, 1 = slave */
	int safe_cpu_usage;
	int safe_buff_usage;
	int buff_step;
	__u64 rx_pkts;
	__u64 rx_bytes;
	__u64 drop_pkts;
	__u64 drop_bytes;
	int app_id;
	char app_info[64];
	void *tmp_pkt;        /* one packet handed back, NULL if none */
	int padding[64];      /* reserved; the library keeps the card's record
			       * count at its last exchange, whether the card
			       * may have lapped the reader, the count at attach
			       * and the records refused as not intact in the
			       * first 32 bytes */
} rx_app_entry;

VR_CHECK_SIZE(rx_app_entry, 448);
VR_CHECK_OFFSET(rx_app_entry, pkt_buf, 8);
VR_CHECK_OFFSET(rx_app_entry, pkt_buf_size, 16);
VR_CHECK_OFFSET(rx_app_entry, hw_read_ptr, 24);
VR_CHECK_OFFSET(rx_app_entry, hw_write_ptr, 32);
VR_CHECK_OFFSET(rx_app_entry, read_ptr, 40);
VR_CHECK_OFFSET(rx_app_entry, write_ptr, 44);
VR_CHECK_OFFSET(rx_app_entry, stride, 48);
VR_CHECK_OFFSET(rx_app_entry, processed_size, 52);
VR_CHECK_OFFSET(rx_app_entry, valid_buf_size, 56);
VR_CHECK_OFFSET(rx_app_entry, prior, 60);
VR_CHECK_OFFSET(rx_app_entry, safe_cpu_usage, 64);
VR_CHECK_OFFSET(rx_app_entry, safe_buff_usage, 68);
VR_CHECK_OFFSET(rx_app_entry, buff_step, 72);
VR_CHECK_OFFSET(rx_app_entry, rx_pkts, 80);
VR_CHECK_OFFSET(rx_app_entry, rx_bytes, 88);
VR_CHECK_OFFSET(rx_app_entry, drop_pkts, 96);
VR_CHECK_OFFSET(rx_app_entry, drop_bytes, 104);
VR_CHECK_OFFSET(rx_app_entry, app_id, 112);
VR_CHECK_OFFSET(rx_app_entry, app_info, 116);
VR_CHECK_OFFSET(rx_app_entry, tmp_pkt, 184);
VR_CHECK_OFFSET(rx_app_entry, padding, 192);

typedef struct rx_stream {
	int app_num;          /* live slots, kept by the module's watchdog */
	int is_privapp_on;
	rx_app_entry app_entries[VR_RX_APP_SLOTS];
} rx_stream;

VR_CHECK_SIZE(rx_stream, 1800);
VR_CHECK_OFFSET(rx_stream, is_privapp_on, 4);
VR_CHECK_OFFSET(rx_stream, app_entries, 8);

VR_EXTERN_C_END

#endif /* VR_RX_HDR_H */
