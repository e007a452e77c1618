/* Regex region (control request 8, 4181 pages):
 *
 *   0     regex_handler (432 bytes; its slot array ends the record)
 *   432   the regex table, regex_rule entries
 *   ...   the DFA areas
 */
#ifndef VR_REGEX_HDR_H
#define VR_REGEX_HDR_H

#include "vr_defs.h"

VR_EXTERN_C_BEGIN

#define VR_REGEX_APP_SLOTS 4
#define VR_REGEX_GROUPS_IN_HANDLER 4

typedef struct regex_rule {
	int id;
	char regex[1008];
	int is_end_flag;
	int group_id;
} regex_rule;

VR_CHECK_SIZE(regex_rule, 1020);
VR_CHECK_OFFSET(regex_rule, regex, 4);
VR_CHECK_OFFSET(regex_rule, is_end_flag, 1012);
VR_CHECK_OFFSET(regex_rule, group_id, 1016);

typedef struct regex_app_entry {
	int pid;
	void *hw_vaddr;
	regex_rule *regexes;
	void *dfa[VR_REGEX_GROUPS_IN_HANDLER];
	void *accept[VR_REGEX_GROUPS_IN_HANDLER];
} regex_app_entry;

VR_CHECK_SIZE(regex_app_entry, 88);
VR_CHECK_OFFSET(regex_app_entry, hw_vaddr, 8);
VR_CHECK_OFFSET(regex_app_entry, regexes, 16);
VR_CHECK_OFFSET(regex_app_entry, dfa, 24);
VR_CHECK_OFFSET(regex_app_entry, accept, 56);

typedef struct regex_handler {
	int app_num;
	int type;
	int regex_size;
	int group_num;
	int group_split;
	char is_compress[VR_REGEX_GROUPS_IN_HANDLER];
	int dfa_size[VR_REGEX_GROUPS_IN_HANDLER];
	int min_accept_state[VR_REGEX_GROUPS_IN_HANDLER];
	int accept_size[VR_REGEX_GROUPS_IN_HANDLER];
	int blockram_num;
	__u32 blockram_size[1];
	regex_app_entry app_entries[VR_REGEX_APP_SLOTS];
} regex_handler;

VR_CHECK_SIZE(regex_handler, 432);
VR_CHECK_OFFSET(regex_handler, type, 4);
VR_CHECK_OFFSET(regex_handler, regex_size, 8);
VR_CHECK_OFFSET(regex_handler, group_num, 12);
VR_CHECK_OFFSET(regex_handler, group_split, 16);
VR_CHECK_OFFSET(regex_handler, is_compress, 20);
VR_CHECK_OFFSET(regex_handler, dfa_size, 24);
VR_CHECK_OFFSET(regex_handler, min_accept_state, 40);
VR_CHECK_OFFSET(regex_handler, accept_size, 56);
VR_CHECK_OFFSET(regex_handler, blockram_num, 72);
VR_CHECK_OFFSET(regex_handler, blockram_size, 76);
VR_CHECK_OFFSET(regex_handler, app_entries, 80);

#define VR_REGEX_TABLE_OFFSET 432
#define VR_REGEX_REGION_PAGES 4181

/* Limits of a DFA file and of the card's regex memories.  A QDR group's
 * transitions are 16-bit and all QDR groups share one state space; a
 * block-RAM group's are 8-bit and the two groups of a block-RAM pair share
 * one 256-state window. */
#define VR_REGEX_MAX_RULE 200             /* regexes in a loaded list */
#define VR_REGEX_LINE_MAX 999             /* characters of a text line of a DFA file */
#define VR_REGEX_MAX_QDR_STATES 18432     /* states of all QDR groups together */
#define VR_REGEX_BRAM_PAIR_STATES 256     /* states of the two groups of a block-RAM pair */
#define VR_REGEX_MAX_ACCEPT_STATES 39096  /* accepting states of all groups together */

/* Regex list and file types. */
#define VR_REGEX_TYPE_ALL 0
#define VR_REGEX_TYPE_APP_PROTO 1
#define VR_REGEX_TYPE_DPI 2

VR_EXTERN_C_END

#endif /* VR_REGEX_HDR_H */
