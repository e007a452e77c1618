/* tcp_utils: an application's own table of the TCP and UDP streams of one
 * receive stream, rendered from the TCP engine's verdicts, and the requests
 * it sends back to the card.
 *
 * The TCP region of stream sid (control request 7) holds the request queue
 * and four application slots (tcp_hdr.h).  An application that reads
 * receive stream sid claims a slot of TCP region sid; its stream table lives
 * in a SysV segment of its own, of 448 bytes per node:
 *
 *   segment + 0        tht_entries: 4N buckets (collision_count, nodes_list)
 *   segment + 32N      tht_nodes:   N tcp_stream_node, N = 3*tcp_num + udp_num
 *
 * Every node in use hangs in its bucket's chain (through `next`) and in one
 * of three lists (through busy_prev/busy_next): the SYN list (streams that
 * have not carried data; new ones at the head), the data list (a stream
 * moves to the head when it gets data) and the UDP list (new ones at the
 * head).  Free nodes form a list through `next`.  When a list is at its
 * limit, its tail (the oldest, or the least recently active) makes room.
 *
 * Order of use: device_open, rx_attach_stream(sid), tcp_attach_handler(sid),
 * setters, then per packet rx_get_pkt and tcp_render_pkt2stream, then
 * tcp_detach_handler, rx_detach_stream, device_close.  Rendering allocates
 * nothing and makes no system call; the table of a slot belongs to one
 * thread.  Functions that fail print one line and return -1 or NULL. */
#ifndef VR_TCP_UTILS_H
#define VR_TCP_UTILS_H

#include "common_utils.h"

VR_EXTERN_C_BEGIN

/* ---- the region, the slot and the table -------------------------------- */

/* The TCP region of stream sid, mapped; NULL after a message. */
void *tcp_map_mem(char *dev_name, int sid);
/* Claims a slot of TCP region sid (mapping it if the handle has not) with a
 * table for tcp_num TCP and udp_num UDP streams: limits SYN 2*tcp_num, data
 * tcp_num, out-of-order tcp_num, UDP udp_num.  The slot index 0..3 (the same
 * slot, untouched, if the caller holds one already), or -1. */
int tcp_attach_handler(dev_handler *dh, int sid, int tcp_num, int udp_num);
/* Frees the caller's slot and its table, if any, and unmaps the region: 1,
 * or -1. */
int tcp_detach_handler(dev_handler *dh, int sid);

int tcp_config_app_prior(tcp_app_entry *app, int prior);
int tcp_config_app_safe_cpu_usage(tcp_app_entry *app, int safe_cpu_usage);
/* Taken only below max_tcp_data_num and at most 262143. */
void tcp_config_max_tcp_ooo_num(tcp_app_entry *app, int max_tcp_ooo_num);
/* Register 0x4010: non-zero, the card delivers old (already seen) data. */
void tcp_config_old_data_enable(dev_handler *dh, int need_previous_data);

/* The packet's bucket: hw_hash_value mod tht_len (-1 for a slot without a
 * table). */
int tcp_get_pkt_hash(tcp_app_entry *app, pkt_header *pkt_hdr);
/* Empty buckets; nodes 0..tsn_num-1 free and chained 0 -> 1 -> ... */
void init_hash_entries(tcp_hash_entry *entries, int tht_len);
void init_hash_nodes(tcp_stream_node *nodes, int tsn_num);

/* ---- rendering ---------------------------------------------------------- */

/* Renders one packet of the slot's receive stream.  Returns the node the
 * application acts on: the packet's stream (pkt_hdr = the packet; in states
 * 3, 4, 5 its last packet, the node already free), a stream dropped for room
 * (pkt_hdr NULL, state 5 or 66, already free), or NULL. */
tcp_stream_node *tcp_render_pkt2stream(tcp_handler *th, pkt_header *pkt_hdr, int app_offset);
/* The node of the packet's stream, or NULL. */
tcp_stream_node *tcp_get_node(tcp_handler *th, pkt_header *pkt_hdr, int app_offset);
/* A node from the free list for the packet's stream, at the head of the SYN
 * list (TCP) or the UDP list; NULL when the pool is empty. */
tcp_stream_node *tcp_add_node(tcp_handler *th, pkt_header *pkt_hdr, int app_offset);
/* Unchains tsn and returns it to the free list (telling the card to forget
 * a TCP stream when app_del_flag is set): tsn, or NULL when it is not in its
 * bucket. */
tcp_stream_node *tcp_del_node(tcp_handler *th, tcp_stream_node *tsn, int app_offset, int app_del_flag);
void tcp_move_busy_node(tcp_handler *th, tcp_stream_node *tsn, int app_offset);
void tcp_move_node_syn2data(tcp_handler *th, tcp_stream_node *tsn, int app_offset);
/* Asks the card to free a TCP stream's out-of-order data, and takes the
 * node out of the out-of-order list (when its ooo_count is set). */
void tcp_free_ooo_buf(tcp_handler *th, tcp_stream_node *tsn, int app_offset);
/* Posts request tir_cmd for the stream to the card, unless the queue is full
 * (then tir_unposted counts it). */
void tcp_invalid_hw_stream(tcp_app_entry *app, tcp_stream_node *tsn, int tir_cmd);
/* Keeps the last len (at most 64) bytes of the node's packet in the cache of
 * the packet's side. */
void tcp_cache_data(tcp_stream_node *tsn, int len);

VR_EXTERN_C_END

#endif /* VR_TCP_UTILS_H */
