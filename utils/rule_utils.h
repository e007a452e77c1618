/* rule_utils: the tuple5 rule filter.
 *
 * A rule names a protocol and two endpoints (address and port, 0 = any) and
 * carries a type (1..16), an id and three actions.  Rules live in the rule
 * table of the shared rule region (rule_hdr.h), 2^20 slots of rule_ext, and
 * the card keeps its own copy behind the register window:
 *
 *   region + 0          rir[4096]    invalidation requests the card writes
 *   region + 131072     queue positions, application slots, settings,
 *                       request fields, counters, per-type lists
 *   region + 132072     hash_rules[2^20]  the shared table
 *   window + 0x4000000  the card's table: slot i at 64 * i, bytes 0-23 of
 *                       the shared slot, written after the ready bit (bit 7
 *                       of register 0x3028) is seen
 *
 * A rule's home slot is hash_tuple4_rule of its tuple; a new rule takes its
 * home slot and pushes the rules in front of it one slot on, a deletion pulls
 * later rules of the cluster back, and every rule records its distance from
 * home in collision_count.  Per type, a list links the rules newest first.
 *
 * A serving application attaches (rule_attach_handler), configures, loads
 * its rules, then calls rule_mng, rule_ttl and rule_rir in its loop; tools
 * post requests in the region for it.  Every table operation takes the
 * caller's slot index app_offset, for the caller's own mappings.
 *
 * Results: 1, a slot index or a count on success; -1 (or NULL) after one line
 * of text on failure; rule_add and rule_del have further codes below. */
#ifndef VR_RULE_UTILS_H
#define VR_RULE_UTILS_H

#include "common_utils.h"

VR_EXTERN_C_BEGIN

/* An IPv4 address as one number or as its four bytes in memory order. */
typedef union ip_split {
	__u32 ip32;
	__u8 ip_bytes[4];
} ip_split;

/* ---- the record, its text form and its hash ---------------------------- */

/* The rule hash of a tuple (addresses in host order). */
__u32 compute_rule_hash_value_tuple4(__u32 sip, __u32 dip, __u16 sport, __u16 dport);
/* Its low 20 bits: the home slot. */
int hash_tuple4_rule(__u32 sip, __u32 dip, __u16 sport, __u16 dport);
/* Parses "type;rid;filt;send;log;proto;sip;dip;sport;dport;" into the ten
 * text fields of r (nothing else of r is written): 1; -1 after a message;
 * -2 for a line with nothing on it. */
int str2rule(char *str, rule_ext *r);
/* Writes r's text form (no newline, at most 66 characters): 1, or -1 when
 * its addresses are not printable (str untouched). */
int rule2str(rule_ext *r, char *str);
/* Normalises r in place: a zero address is always the second one; with two
 * addresses and one port, the port is sport. */
void format_rule(rule_ext *r);
/* A dotted quad in network byte order, 0 on any error. */
__u32 ip_str2int(char *s);
/* The interface's IPv4 address in network byte order, 0 on error. */
__u32 get_if_ip(char *dev_name);

/* ---- the rule table (shared region and card) --------------------------- */

/* Stores r (normalised in place): its slot index; -1 bad addresses; -2 a
 * rule of the same identity and a higher priority is stored; -3 the table
 * is over max_rule_num and r was not kept. */
int rule_add(rule_handler *rh, rule_ext *r, int app_offset);
/* Removes the rule of r's identity: the slot it left; -1 bad addresses;
 * -2 no such rule. */
int rule_del(rule_handler *rh, rule_ext *r, int app_offset);
/* Removes every rule of type index 0..15, or all with 16: 1, or -1. */
int rule_clear(rule_handler *rh, int type, int app_offset);
/* Closes the hole at slot h, just freed, by pulling later rules back. */
void adjust_collision(rule_handler *rh, int h, int app_offset);
/* Copies shared slot index to the card / clears the card's slot index. */
void implement_hw_hash_add(rule_handler *rh, int index, int app_offset);
void implement_hw_hash_del(rule_handler *rh, int index, int app_offset);
/* Number of masks of the card's hash mask table (register 0x3058). */
void rule_config_hash_calcnt(dev_handler *dh, int rule_hash_cal_cnt);
/* Loads the mask table from a file of binary strings: 0, or -1. */
int rule_config_hash_masktbl(dev_handler *dh, char *mask_file);

/* ---- the handler: attachment, requests, expiry, invalidation ----------- */

/* The rule region of the named card, or NULL. */
void *rule_map_mem(char *dev_name);
/* Claims a slot in the rule region (mapping it into dh->rule_hdlr first):
 * the slot index 0..7, or -1.  Waits a second; the first live process
 * initialises the handler (an empty table, default settings). */
int rule_attach_handler(dev_handler *dh);
/* Frees the caller's slot and unmaps the region: 1, or -1. */
int rule_dettach_handler(dev_handler *dh);
/* Serves the posted dump, clear and load requests, in that order. */
void rule_mng(rule_handler *rh, int rule_app_offset);
/* Deletes the rules whose lifetime has run out. */
void rule_ttl(rule_handler *rh, int rule_app_offset);
/* Serves one run of the card's invalidation requests. */
void rule_rir(dev_handler *dh, int rule_app_offset);
/* Adds every rule of a rule file: the number stored, -1 if the file cannot
 * be opened, or the negative result of rule_add that stopped the load. */
int rule_load(rule_handler *rh, char *rule_file, int app_offset);
/* Writes the rules of type index 0..15 (oldest first) or of all types (16,
 * in slot order) as a rule file: 1, or -1. */
int rule_dump(rule_handler *rh, int type, char *dump_file);
/* Appends a line to the day's rule log, /var/tovcard/filtercard.logYYYY-MM-DD. */
void write_rule_log(char *msg);
/* Reads "type;prior;ttl;" lines: 1, or -1. */
int rule_config_ttlprior(rule_handler *rh, char *config_file);
/* The rule limit; a value of 1048576 or more is refused (message). */
void rule_config_maxnum(rule_handler *rh, int max_rule_num);
void rule_config_log_level(rule_handler *rh, int log_level);

/* ---- log, reset and forward settings ----------------------------------- */

/* Reads a key=value settings file: 1, or -1 if it cannot be opened.  Some
 * bad values end the process with status -1. */
int rule_config_sendlog(dev_handler *dh, char *config_file);
void rule_config_rir_gap(dev_handler *dh, int rir_gap);
void rule_config_prior_enable(dev_handler *dh, int enable_prior);
void rule_config_filt_default_action(dev_handler *dh, int filt_default_action);

/* ---- ratio rules -------------------------------------------------------- */

/* Parses "id;w1:w2:...:wn" into cumulative thresholds (ratio cleared by the
 * caller): 1; -1 after a message; -2 for an empty line. */
int parse_ratio_rule(char *str, __u8 *ratio, int *ratio_id);
/* Writes the eight thresholds to the card's ratio entry ratio_id (0..1024). */
void transtable_hw_write(rule_handler *rh, __u8 *ratio, int ratio_id, int app_offset);
/* Writes every entry of a ratio file: 1, or -1. */
int ratio_rule_load(rule_handler *rh, char *ratio_file, int app_offset);
/* Ratio rules on (1) or off (0): 0, or -1 for any other value. */
int enable_rule_ratio(dev_handler *dh, int enabled);
/* 0, or -1 when the low 12 bits of the mask are all 0. */
int set_rule_ratio_mask(dev_handler *dh, __u64 mask);

VR_EXTERN_C_END

#endif /* VR_RULE_UTILS_H */
