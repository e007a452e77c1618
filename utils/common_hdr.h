/* Records every engine shares: the driver information page, the packet
 * header the card writes in front of every received frame, and the header a
 * sender writes in front of every frame it sends.
 *
 * Driver information region (control request 2, 8 KiB, written by the
 * module, read by every tool):
 *
 *   0      nic_product_name[9]   identity register 0x100018, MSB first
 *   12     if_num                Ethernet ports (4)
 *   16     cpu_usage[64][16]     column 0: busy % of the stream's CPU
 *   4112   *_mem_size            region sizes in bytes, 0 = no region
 *   4144   *_enable              engines the card has (capability word)
 */
#ifndef VR_COMMON_HDR_H
#define VR_COMMON_HDR_H

#include "vr_defs.h"

VR_EXTERN_C_BEGIN

#define VR_CPU_USAGE_ROWS 64
#define VR_CPU_USAGE_COLS 16

typedef struct driver_info {
	char nic_product_name[9];
	unsigned int if_num;
	int cpu_usage[VR_CPU_USAGE_ROWS][VR_CPU_USAGE_COLS];
	int rx_mem_size;
	int tx_mem_size;
	int port_mem_size;
	int rule_mem_size;
	int tcp_mem_size;
	int regex_mem_size;
	int protostk_rx_mem_size;
	int protostk_tx_mem_size;
	int port_enable;
	int rule_enable;
	int tcp_enable;
	int regex_enable;
} driver_info;

VR_CHECK_SIZE(driver_info, 4160);
VR_CHECK_OFFSET(driver_info, if_num, 12);
VR_CHECK_OFFSET(driver_info, cpu_usage, 16);
VR_CHECK_OFFSET(driver_info, rx_mem_size, 4112);
VR_CHECK_OFFSET(driver_info, tx_mem_size, 4116);
VR_CHECK_OFFSET(driver_info, port_mem_size, 4120);
VR_CHECK_OFFSET(driver_info, rule_mem_size, 4124);
VR_CHECK_OFFSET(driver_info, tcp_mem_size, 4128);
VR_CHECK_OFFSET(driver_info, regex_mem_size, 4132);
VR_CHECK_OFFSET(driver_info, protostk_rx_mem_size, 4136);
VR_CHECK_OFFSET(driver_info, protostk_tx_mem_size, 4140);
VR_CHECK_OFFSET(driver_info, port_enable, 4144);
VR_CHECK_OFFSET(driver_info, rule_enable, 4148);
VR_CHECK_OFFSET(driver_info, tcp_enable, 4152);
VR_CHECK_OFFSET(driver_info, regex_enable, 4156);

/* Product name from the 64-bit identity register: its most significant byte
 * is the first character; the ninth byte stays 0. */
static inline void vr_product_name_from_id(char name[9], __u64 id)
{
	int i;

	for (i = 0; i < 8; i++)
		name[i] = (char)(id >> (56 - 8 * i));
	name[8] = 0;
}

/* Arrival time: seconds and the fraction of the second in units of 5 ns. */
typedef struct pkt_timer {
	__u32 nsec5;
	__u32 sec;
} pkt_timer;

VR_CHECK_SIZE(pkt_timer, 8);
VR_CHECK_OFFSET(pkt_timer, sec, 4);

/* Receive record header, 50 bytes, packed.  The frame follows at offset 50;
 * the whole record (header, frame, fill) takes buf_total_len bytes. */
typedef struct __attribute__((packed)) pkt_header {
	__u16 buf_total_len;
	__u16 data_len;       /* header + frame */
	__u32 regex_tag;
	__u32 hw_hash_value;
	__u8 tcp_state;
	__u8 dir;
	__u8 ooo_flag;
	__u8 old_data_flag;
	__u16 hole_len;
	__u8 rule_type;
	__u8 rule_action;
	__u32 rule_id;
	__u16 app_data_offset;
	__u8 nl_proto;
	__u8 nl_offset;       /* in units of 4 bytes from the header start */
	__u8 tl_proto;
	__u8 tl_offset;       /* in units of 4 bytes from the header start */
	__u8 reserved1[2];
	__u8 reserved2[8];
	pkt_timer time;
	__u8 port_no;
	__u8 frame_type;
} pkt_header;

#define VR_PKT_HEADER_LEN 50

VR_CHECK_SIZE(pkt_header, VR_PKT_HEADER_LEN);
VR_CHECK_OFFSET(pkt_header, data_len, 2);
VR_CHECK_OFFSET(pkt_header, regex_tag, 4);
VR_CHECK_OFFSET(pkt_header, hw_hash_value, 8);
VR_CHECK_OFFSET(pkt_header, tcp_state, 12);
VR_CHECK_OFFSET(pkt_header, dir, 13);
VR_CHECK_OFFSET(pkt_header, ooo_flag, 14);
VR_CHECK_OFFSET(pkt_header, old_data_flag, 15);
VR_CHECK_OFFSET(pkt_header, hole_len, 16);
VR_CHECK_OFFSET(pkt_header, rule_type, 18);
VR_CHECK_OFFSET(pkt_header, rule_action, 19);
VR_CHECK_OFFSET(pkt_header, rule_id, 20);
VR_CHECK_OFFSET(pkt_header, app_data_offset, 24);
VR_CHECK_OFFSET(pkt_header, nl_proto, 26);
VR_CHECK_OFFSET(pkt_header, nl_offset, 27);
VR_CHECK_OFFSET(pkt_header, tl_proto, 28);
VR_CHECK_OFFSET(pkt_header, tl_offset, 29);
VR_CHECK_OFFSET(pkt_header, reserved1, 30);
VR_CHECK_OFFSET(pkt_header, reserved2, 32);
VR_CHECK_OFFSET(pkt_header, time, 40);
VR_CHECK_OFFSET(pkt_header, port_no, 48);
VR_CHECK_OFFSET(pkt_header, frame_type, 49);

/* A receive record is valid only with 70 <= buf_total_len <= 4160. */
#define VR_RX_RECORD_MIN 70
#define VR_RX_RECORD_MAX 4160

/* Send record header, 18 bytes, packed; the frame follows at offset 18.
 *   bytes 0-1   total_len:12 | pad_flag:2 | no_ipv4:2
 *   bytes 2-7   timestamp (48 bits)
 *   bytes 8-15  reserved
 *   bytes 16-17 pkt_len:14 | port_no:2
 * total_len is (frame length + 18) rounded up to 16; a fill record
 * (pad_flag 1) carries no frame and takes the rest of the buffer. */
typedef struct __attribute__((packed)) pkt_header_send {
	__u64 total_len : 12;
	__u64 pad_flag : 2;
	__u64 no_ipv4 : 2;
	__u64 timestamp : 48;
	__u64 reserved;
	__u16 pkt_len : 14;
	__u16 port_no : 2;
} pkt_header_send;

#define VR_SEND_HEADER_LEN 18

VR_CHECK_SIZE(pkt_header_send, VR_SEND_HEADER_LEN);
VR_CHECK_OFFSET(pkt_header_send, reserved, 8);

/* Bytes a frame of len bytes takes in a send buffer, header included. */
static inline unsigned int vr_send_record_len(unsigned int len)
{
	return (len + VR_SEND_HEADER_LEN + 15u) & ~15u;
}

VR_EXTERN_C_END

#endif /* VR_COMMON_HDR_H */
