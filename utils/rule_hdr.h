/* Rule filter region (control request 5, 8225 pages):
 *
 *   0          rir[4096]         invalidation requests written by the card
 *   131072     queue positions, application slots, per-slot mappings
 *   131256     expiry clock, per-type ttl/priority, tool requests, counters
 *   132072     hash_rules[2^20]  the rule hash table (rule_ext, 32 bytes)
 *   33686504   hw_transtable[8]  per-slot mapping of the ratio table
 *   33686568   mutex             pthread_mutex_t for the tools; the module
 *                                reserves 80 bytes there and never uses it
 */
#ifndef VR_RULE_HDR_H
#define VR_RULE_HDR_H

#include "vr_defs.h"
#if !VR_IN_MODULE
#include <pthread.h>
#endif

VR_EXTERN_C_BEGIN

#define VR_RULE_APP_SLOTS 8
#define VR_RULE_TYPES 16
#define VR_RULE_RIR_ENTRIES 4096
#define VR_RULE_TABLE_SLOTS (1 << 20)

/* The 32-byte rule record; its first 24 bytes are the card's rule format.
 * Bytes 8-17 hold ten bit fields packed without gaps, counted from bit 0 of
 * byte 8: rid 0-28, sport 29-44, dport 45-60, proto 61-62, type 63-66,
 * prior 67-71, filt 72-73, send 74-77, log 78-79.  A slot is free exactly
 * when prior (bits 3-7 of byte 16) is 0. */
typedef struct __attribute__((packed, aligned(4))) rule_ext {
	__u32 sip;            /* host order; 0 = any */
	__u32 dip;
	__u64 rid : 29;
	__u64 sport : 16;
	__u64 dport : 16;
	__u64 proto : 2;      /* 0 any, 1 TCP, 2 UDP */
	__u64 type : 4;       /* rule type - 1 */
	__u64 prior : 5;
	__u64 filt : 2;
	__u64 send : 4;
	__u64 log : 2;
	__u16 collision_count;
	__u32 ttd;
	int prev;
	int next;
} rule_ext;

VR_CHECK_SIZE(rule_ext, 32);
VR_CHECK_OFFSET(rule_ext, collision_count, 18);
VR_CHECK_OFFSET(rule_ext, ttd, 20);
VR_CHECK_OFFSET(rule_ext, prev, 24);
VR_CHECK_OFFSET(rule_ext, next, 28);

typedef struct rule_invalid_request {
	__u64 flag;           /* non-zero while the entry holds a request */
	__u32 sip;
	__u32 dip;
	__u32 rid;
	__u16 sport;
	__u16 dport;
	__u8 proto;
	__u8 reserved[6];
	__u8 rule_info;
} rule_invalid_request;

VR_CHECK_SIZE(rule_invalid_request, 32);
VR_CHECK_OFFSET(rule_invalid_request, sip, 8);
VR_CHECK_OFFSET(rule_invalid_request, dip, 12);
VR_CHECK_OFFSET(rule_invalid_request, rid, 16);
VR_CHECK_OFFSET(rule_invalid_request, sport, 20);
VR_CHECK_OFFSET(rule_invalid_request, dport, 22);
VR_CHECK_OFFSET(rule_invalid_request, proto, 24);
VR_CHECK_OFFSET(rule_invalid_request, reserved, 25);
VR_CHECK_OFFSET(rule_invalid_request, rule_info, 31);

typedef struct rule_handler {
	rule_invalid_request rir[VR_RULE_RIR_ENTRIES];
	__u32 *hw_rir_write_ptr;
	int rir_write_ptr;
	int rir_read_ptr;
	int app_num;
	int app_pids[VR_RULE_APP_SLOTS];
	void *hw_hash_rules[VR_RULE_APP_SLOTS];
	void *hw_vaddr[VR_RULE_APP_SLOTS];
	__u32 cur_time;
	int max_rule_num;
	__u32 rule_ttl[VR_RULE_TYPES];
	__u8 rule_prior[VR_RULE_TYPES];
	int rule_log_level;
	int dump_rule_type;
	char dump_file_path[128];
	int load_rule_flag;
	char load_file_path[128];
	int clear_rule_type;
	int longest_collision_count;
	int total_rule_count;
	int rule_count[VR_RULE_TYPES];
	__u64 rule_add_count[VR_RULE_TYPES];
	__u64 rule_del_count[VR_RULE_TYPES];
	int rule_list_head[VR_RULE_TYPES];
	int rule_list_tail[VR_RULE_TYPES];
	rule_ext hash_rules[VR_RULE_TABLE_SLOTS];
	void *hw_transtable[VR_RULE_APP_SLOTS];
#if VR_IN_MODULE
	int mutex[20];
#else
	pthread_mutex_t mutex;
#endif
} rule_handler;

#if VR_IN_MODULE
VR_CHECK_SIZE(rule_handler, 33686648);
#else
VR_CHECK_SIZE(rule_handler, 33686608);
#endif
VR_CHECK_OFFSET(rule_handler, hw_rir_write_ptr, 131072);
VR_CHECK_OFFSET(rule_handler, rir_write_ptr, 131080);
VR_CHECK_OFFSET(rule_handler, rir_read_ptr, 131084);
VR_CHECK_OFFSET(rule_handler, app_num, 131088);
VR_CHECK_OFFSET(rule_handler, app_pids, 131092);
VR_CHECK_OFFSET(rule_handler, hw_hash_rules, 131128);
VR_CHECK_OFFSET(rule_handler, hw_vaddr, 131192);
VR_CHECK_OFFSET(rule_handler, cur_time, 131256);
VR_CHECK_OFFSET(rule_handler, max_rule_num, 131260);
VR_CHECK_OFFSET(rule_handler, rule_ttl, 131264);
VR_CHECK_OFFSET(rule_handler, rule_prior, 131328);
VR_CHECK_OFFSET(rule_handler, rule_log_level, 131344);
VR_CHECK_OFFSET(rule_handler, dump_rule_type, 131348);
VR_CHECK_OFFSET(rule_handler, dump_file_path, 131352);
VR_CHECK_OFFSET(rule_handler, load_rule_flag, 131480);
VR_CHECK_OFFSET(rule_handler, load_file_path, 131484);
VR_CHECK_OFFSET(rule_handler, clear_rule_type, 131612);
VR_CHECK_OFFSET(rule_handler, longest_collision_count, 131616);
VR_CHECK_OFFSET(rule_handler, total_rule_count, 131620);
VR_CHECK_OFFSET(rule_handler, rule_count, 131624);
VR_CHECK_OFFSET(rule_handler, rule_add_count, 131688);
VR_CHECK_OFFSET(rule_handler, rule_del_count, 131816);
VR_CHECK_OFFSET(rule_handler, rule_list_head, 131944);
VR_CHECK_OFFSET(rule_handler, rule_list_tail, 132008);
VR_CHECK_OFFSET(rule_handler, hash_rules, 132072);
VR_CHECK_OFFSET(rule_handler, hw_transtable, 33686504);
VR_CHECK_OFFSET(rule_handler, mutex, 33686568);

/* Pages the module asks for: the module's view rounded up to pages. */
#define VR_RULE_REGION_PAGES 8225

VR_EXTERN_C_END

#endif /* VR_RULE_HDR_H */
