/* Port filter region (control request 6, 9 pages): application slots, each
 * slot's mappings of the card's four bitmaps, and the four 65,536-bit
 * bitmaps kept in memory (one bit per port number). */
#ifndef VR_PORT_HDR_H
#define VR_PORT_HDR_H

#include "vr_defs.h"

/* Lays out the region that applications attached to the port filter share. Each application owns a
   slot index, which selects its pid entry and its four card addresses, while the counters and
   in-memory bitmaps exist once for all slots. Setting a port updates the in-memory word first and
   then copies it to the card. */
VR_EXTERN_C_BEGIN

#define VR_PORT_APP_SLOTS 8
#define VR_PORT_BITMAP_WORDS 1024

typedef struct port_handler {
	int app_num;
	int app_pids[VR_PORT_APP_SLOTS];
	/* Addresses valid in the process that owns the slot; another process must use its own entry. */
	__u64 *hw_tcp_dport_bitmap[VR_PORT_APP_SLOTS];
	__u64 *hw_udp_dport_bitmap[VR_PORT_APP_SLOTS];
	__u64 *hw_tcp_sport_bitmap[VR_PORT_APP_SLOTS];
	__u64 *hw_udp_sport_bitmap[VR_PORT_APP_SLOTS];
	int tcp_dports_count;
	int udp_dports_count;
	int tcp_sports_count;
	int udp_sports_count;
	__u64 tcp_dport_bitmap[VR_PORT_BITMAP_WORDS];
	__u64 udp_dport_bitmap[VR_PORT_BITMAP_WORDS];
	__u64 tcp_sport_bitmap[VR_PORT_BITMAP_WORDS];
	__u64 udp_sport_bitmap[VR_PORT_BITMAP_WORDS];
} port_handler;

/* 312 bytes before the bitmaps plus 4 * 8192 bytes of bitmaps. */
VR_CHECK_SIZE(port_handler, 33080);
VR_CHECK_OFFSET(port_handler, app_pids, 4);
VR_CHECK_OFFSET(port_handler, hw_tcp_dport_bitmap, 40);
VR_CHECK_OFFSET(port_handler, hw_udp_dport_bitmap, 104);
VR_CHECK_OFFSET(port_handler, hw_tcp_sport_bitmap, 168);
VR_CHECK_OFFSET(port_handler, hw_udp_sport_bitmap, 232);
VR_CHECK_OFFSET(port_handler, tcp_dports_count, 296);
VR_CHECK_OFFSET(port_handler, udp_dports_count, 300);
VR_CHECK_OFFSET(port_handler, tcp_sports_count, 304);
VR_CHECK_OFFSET(port_handler, udp_sports_count, 308);
VR_CHECK_OFFSET(port_handler, tcp_dport_bitmap, 312);
VR_CHECK_OFFSET(port_handler, udp_dport_bitmap, 8504);
VR_CHECK_OFFSET(port_handler, tcp_sport_bitmap, 16696);
VR_CHECK_OFFSET(port_handler, udp_sport_bitmap, 24888);

/* 33080 bytes do not fit in 8 pages of 4096 (32768). */
#define VR_PORT_REGION_PAGES 9

VR_EXTERN_C_END

#endif /* VR_PORT_HDR_H */
