/* TCP stream region (control request 7, one per stream id, 33 pages):
 *
 *   0        tir_queue[4096]   requests written by applications, read by
 *                              the card (queue registers 0x18000 + 0x20*sid)
 *   131072   app_num
 *   131076   tir_lock          who is posting a request (pid, 0 = nobody)
 *   131080   app_entries[4]
 *
 * The card writes its verdict on every received packet into the packet's
 * pkt_header (tcp_state, dir, hw_hash_value, ooo_flag, old_data_flag,
 * hole_len).  Requests go the other way: a poster writes one record at the
 * queue's write position, then advances the write-position register
 * (0x18010 + 0x20*sid); the card takes records up to it and advances its
 * read position (0x18008 + 0x20*sid).  Positions are byte offsets.
 *
 * The stream table an application keeps (tcp_hash_entry buckets and
 * tcp_stream_node pool) lives in a SysV segment of that application; links
 * in it are int indexes, -1 = none. */
#ifndef VR_TCP_HDR_H
#define VR_TCP_HDR_H

#include "vr_defs.h"
#include "common_hdr.h"

VR_EXTERN_C_BEGIN

#define VR_TCP_APP_SLOTS 4
#define VR_TCP_TIR_ENTRIES 4096

/* Verdicts of the TCP engine in pkt_header.tcp_state, and the node states
 * they give (tcp_stream_node.tcp_state). */
#define VR_TCP_FIRST_DATA 0      /* first data after a handshake */
#define VR_TCP_FIRST_DATA_MID 1  /* first data of a connection picked up mid-stream */
#define VR_TCP_DATA 2            /* later packet of a connection with data */
#define VR_TCP_FIN_CLOSE 3       /* ended by FIN (a connection that carried data) */
#define VR_TCP_RST_CLOSE 4       /* ended by RST */
#define VR_TCP_IDLE_CLOSE 5      /* ended by idle time; also a node dropped for room */
#define VR_TCP_SYN 6             /* opening packet, no data yet */
#define VR_TCP_CLOSE_NO_DATA 7   /* a connection that never carried data ended */
#define VR_TCP_DATA_MID 8        /* later packet of a connection picked up mid-stream */
#define VR_TCP_UNTRACKED 9       /* the engine follows nothing for this packet */
/* Node states of UDP streams. */
#define VR_UDP_NEW 64
#define VR_UDP_MORE 65
#define VR_UDP_DROPPED 66
/* Direction marks of a node besides the packet's own dir. */
#define VR_TCP_DIR_MID 11        /* picked up mid-stream: orientation guessed */
#define VR_UDP_DIR 12
/* Request commands. */
#define VR_TIR_FORGET 1          /* the card forgets the stream */
#define VR_TIR_FREE_OOO 2        /* the card frees the stream's out-of-order data */
#define VR_TIR_RECORD_SIZE 32

typedef struct tcp_invalid_request {
	__u32 hash_value;
	__u16 sport;
	__u16 dport;
	__u32 sip;
	__u32 dip;
	__u32 command;
	__u8 reserved[12];
} tcp_invalid_request;

VR_CHECK_SIZE(tcp_invalid_request, 32);
VR_CHECK_OFFSET(tcp_invalid_request, sport, 4);
VR_CHECK_OFFSET(tcp_invalid_request, dport, 6);
VR_CHECK_OFFSET(tcp_invalid_request, sip, 8);
VR_CHECK_OFFSET(tcp_invalid_request, dip, 12);
VR_CHECK_OFFSET(tcp_invalid_request, command, 16);
VR_CHECK_OFFSET(tcp_invalid_request, reserved, 20);

typedef struct tcp_hash_entry {
	int collision_count;
	int nodes_list;
} tcp_hash_entry;

VR_CHECK_SIZE(tcp_hash_entry, 8);
VR_CHECK_OFFSET(tcp_hash_entry, nodes_list, 4);

typedef struct pkt_tuple4 {
	__u16 sport;
	__u16 dport;
	__u32 sip;
	__u32 dip;
} pkt_tuple4;

VR_CHECK_SIZE(pkt_tuple4, 12);
VR_CHECK_OFFSET(pkt_tuple4, sip, 4);
VR_CHECK_OFFSET(pkt_tuple4, dip, 8);

typedef struct tcp_half_stream_cache {
	int len;
	char data[64];
} tcp_half_stream_cache;

#define VR_TCP_CACHE_BYTES 64

VR_CHECK_SIZE(tcp_half_stream_cache, 68);
VR_CHECK_OFFSET(tcp_half_stream_cache, data, 4);

typedef struct tcp_stream_node {
	char user_defined_tcp_struct[200];
	__u32 hw_hash_value;
	int node_index;
	int hash_index;
	int ooo_count;
	int next;
	int busy_prev;
	int busy_next;
	int ooo_prev;
	int ooo_next;
	int ip_proto;
	pkt_tuple4 t4;
	pkt_header *pkt_hdr;
	int tcp_state;
	int dir;
	int counter_c2s;
	int counter_s2c;
	tcp_half_stream_cache client_cache;
	tcp_half_stream_cache server_cache;
} tcp_stream_node;

VR_CHECK_SIZE(tcp_stream_node, 416);
VR_CHECK_OFFSET(tcp_stream_node, hw_hash_value, 200);
VR_CHECK_OFFSET(tcp_stream_node, node_index, 204);
VR_CHECK_OFFSET(tcp_stream_node, hash_index, 208);
VR_CHECK_OFFSET(tcp_stream_node, ooo_count, 212);
VR_CHECK_OFFSET(tcp_stream_node, next, 216);
VR_CHECK_OFFSET(tcp_stream_node, busy_prev, 220);
VR_CHECK_OFFSET(tcp_stream_node, busy_next, 224);
VR_CHECK_OFFSET(tcp_stream_node, ooo_prev, 228);
VR_CHECK_OFFSET(tcp_stream_node, ooo_next, 232);
VR_CHECK_OFFSET(tcp_stream_node, ip_proto, 236);
VR_CHECK_OFFSET(tcp_stream_node, t4, 240);
VR_CHECK_OFFSET(tcp_stream_node, pkt_hdr, 256);
VR_CHECK_OFFSET(tcp_stream_node, tcp_state, 264);
VR_CHECK_OFFSET(tcp_stream_node, dir, 268);
VR_CHECK_OFFSET(tcp_stream_node, counter_c2s, 272);
VR_CHECK_OFFSET(tcp_stream_node, counter_s2c, 276);
VR_CHECK_OFFSET(tcp_stream_node, client_cache, 280);
VR_CHECK_OFFSET(tcp_stream_node, server_cache, 348);

typedef struct tcp_app_entry {
	int pid;
	int offset;
	int tcp_enable;
	int udp_enable;
	int prior;
	int safe_cpu_usage;
	__u64 tcp_count;
	__u64 drop_sessions;
	int tht_len;
	int busy_entries_count;
	int max_udp_num;
	int max_tcp_syn_num;
	int max_tcp_data_num;
	int max_tcp_ooo_num;
	int tcp_syn_nodes_count;
	int tcp_data_nodes_count;
	int tcp_ooo_nodes_count;
	int udp_nodes_count;
	__u32 sw_syn_rm;
	__u32 sw_data_rm;
	__u32 hw_rm;
	int free_nodes_head;
	int tcp_syn_nodes_head;
	int tcp_syn_nodes_tail;
	int tcp_data_nodes_head;
	int tcp_data_nodes_tail;
	int tcp_ooo_nodes_head;
	int tcp_ooo_nodes_tail;
	int udp_nodes_head;
	int udp_nodes_tail;
	tcp_invalid_request *tir;
	int tir_queue_size;
	__u32 tir_read_ptr;
	__u32 tir_write_ptr;
	__u32 *hw_tir_read_ptr;
	__u32 *hw_tir_write_ptr;
	tcp_hash_entry *tht_entries;
	tcp_stream_node *tht_nodes;
	__u32 tir_unposted;     /* requests not posted: the queue was full */
	__u32 no_room_count;    /* streams not entered: a limit of 0, or no free node */
	int padding[62];
} tcp_app_entry;

VR_CHECK_SIZE(tcp_app_entry, 440);
VR_CHECK_OFFSET(tcp_app_entry, tcp_enable, 8);
VR_CHECK_OFFSET(tcp_app_entry, udp_enable, 12);
VR_CHECK_OFFSET(tcp_app_entry, prior, 16);
VR_CHECK_OFFSET(tcp_app_entry, safe_cpu_usage, 20);
VR_CHECK_OFFSET(tcp_app_entry, tcp_count, 24);
VR_CHECK_OFFSET(tcp_app_entry, drop_sessions, 32);
VR_CHECK_OFFSET(tcp_app_entry, tht_len, 40);
VR_CHECK_OFFSET(tcp_app_entry, busy_entries_count, 44);
VR_CHECK_OFFSET(tcp_app_entry, max_udp_num, 48);
VR_CHECK_OFFSET(tcp_app_entry, max_tcp_syn_num, 52);
VR_CHECK_OFFSET(tcp_app_entry, max_tcp_data_num, 56);
VR_CHECK_OFFSET(tcp_app_entry, max_tcp_ooo_num, 60);
VR_CHECK_OFFSET(tcp_app_entry, tcp_syn_nodes_count, 64);
VR_CHECK_OFFSET(tcp_app_entry, tcp_data_nodes_count, 68);
VR_CHECK_OFFSET(tcp_app_entry, tcp_ooo_nodes_count, 72);
VR_CHECK_OFFSET(tcp_app_entry, udp_nodes_count, 76);
VR_CHECK_OFFSET(tcp_app_entry, sw_syn_rm, 80);
VR_CHECK_OFFSET(tcp_app_entry, sw_data_rm, 84);
VR_CHECK_OFFSET(tcp_app_entry, hw_rm, 88);
VR_CHECK_OFFSET(tcp_app_entry, free_nodes_head, 92);
VR_CHECK_OFFSET(tcp_app_entry, tcp_syn_nodes_head, 96);
VR_CHECK_OFFSET(tcp_app_entry, tcp_syn_nodes_tail, 100);
VR_CHECK_OFFSET(tcp_app_entry, tcp_data_nodes_head, 104);
VR_CHECK_OFFSET(tcp_app_entry, tcp_data_nodes_tail, 108);
VR_CHECK_OFFSET(tcp_app_entry, tcp_ooo_nodes_head, 112);
VR_CHECK_OFFSET(tcp_app_entry, tcp_ooo_nodes_tail, 116);
VR_CHECK_OFFSET(tcp_app_entry, udp_nodes_head, 120);
VR_CHECK_OFFSET(tcp_app_entry, udp_nodes_tail, 124);
VR_CHECK_OFFSET(tcp_app_entry, tir, 128);
VR_CHECK_OFFSET(tcp_app_entry, tir_queue_size, 136);
VR_CHECK_OFFSET(tcp_app_entry, tir_read_ptr, 140);
VR_CHECK_OFFSET(tcp_app_entry, tir_write_ptr, 144);
VR_CHECK_OFFSET(tcp_app_entry, hw_tir_read_ptr, 152);
VR_CHECK_OFFSET(tcp_app_entry, hw_tir_write_ptr, 160);
VR_CHECK_OFFSET(tcp_app_entry, tht_entries, 168);
VR_CHECK_OFFSET(tcp_app_entry, tht_nodes, 176);
VR_CHECK_OFFSET(tcp_app_entry, tir_unposted, 184);
VR_CHECK_OFFSET(tcp_app_entry, no_room_count, 188);
VR_CHECK_OFFSET(tcp_app_entry, padding, 192);

typedef struct tcp_handler {
	tcp_invalid_request tir_queue[VR_TCP_TIR_ENTRIES];
	int app_num;
	int tir_lock;
	tcp_app_entry app_entries[VR_TCP_APP_SLOTS];
} tcp_handler;

VR_CHECK_SIZE(tcp_handler, 132840);
VR_CHECK_OFFSET(tcp_handler, app_num, 131072);
VR_CHECK_OFFSET(tcp_handler, tir_lock, 131076);
VR_CHECK_OFFSET(tcp_handler, app_entries, 131080);

#define VR_TCP_REGION_PAGES 33

VR_EXTERN_C_END

#endif /* VR_TCP_HDR_H */
