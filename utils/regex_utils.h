/* regex_utils: the card's regular-expression engine.
 *
 * The card runs up to four DFAs ("groups") over each frame's payload.  A
 * compiler (`regex`, docs/regex.md) turns a regex list into a DFA file; the
 * library reads the file, stages it in the regex region (control request 8,
 * layout in regex_hdr.h) and writes the tables into the card:
 *
 *   QDR groups 0 .. group_split-1      16-bit states, one shared state space
 *     window 0x2000000 + 32 i           QDR word i: transitions 8i .. 8i+7 in
 *                                       bytes 0-15, transition 4194304 + i in
 *                                       the low 16 bits of bytes 16-23
 *     0x5200 + 8k, 0x5100               descriptor of group k, group mask
 *   block-RAM groups group_split ..     8-bit states, pairs of groups sharing
 *                                       one 256-state window
 *     window 0x3000000 + 0x10000 p      block-RAM pair p
 *     0x5300 + 8c, 0x5108               descriptor of block-RAM group c, mask
 *   0x5000 bit 0                        engine on (off while tables are written)
 *
 * The second group of a pair has its states shifted up by the first one's
 * count.  The card reports a match as bit 31 | group << 24 | state (QDR
 * groups 0-31, block-RAM group c as 32 + c); regex_find_id turns that word
 * into the id of the regex.
 *
 * Order of use: device_open, regex_attach_handler, the work with
 * rh = dh->regex_hdlr and the slot index returned, regex_dettach_handler,
 * device_close.  What was loaded stays in the region and the card after
 * detaching.  One loader at a time: loads take no lock. */
#ifndef VR_REGEX_UTILS_H
#define VR_REGEX_UTILS_H

#include <stdio.h>

#include "common_utils.h"

VR_EXTERN_C_BEGIN

#define REGEX_MAX_RULE VR_REGEX_MAX_RULE

/* ---- the region and its slots ------------------------------------------ */

/* The regex region of the named card, or NULL. */
void *regex_map_mem(char *dev_name);
/* The caller's slot 0..3 (the same slot again if it holds one), or -1.
 * Maps the region into dh->regex_hdlr when the handle has no mapping yet;
 * a new slot gets the addresses of what is loaded. */
int regex_attach_handler(dev_handler *dh);
/* Frees the caller's slot, if any, and unmaps the region: 1, or -1. */
int regex_dettach_handler(dev_handler *dh);

/* ---- DFA files and the card's memories ---------------------------------- */

/* Loads a DFA file of the given type: the whole file is read and checked
 * (format, and the card's limits: at most 200 regexes, 18432 QDR states in
 * all, 256 states per block-RAM pair) before anything is written, so a
 * refused file leaves the region and the card as they were.  Then the file
 * is staged in the region and written into the card, which is left on.
 * 1, or -1 after a message. */
int regex_load_dfa(regex_handler *rh, int type, char *file, int app_offset);
/* Writes the staged groups into the card: engine off, masks cleared, QDR
 * groups, block-RAM groups, load sequence register, engine on. */
void regex_hw_write(regex_handler *rh, int app_offset);
/* The QDR groups' descriptors and masks, then all 524288 QDR words. */
void hw_qdr_write(regex_handler *rh, int app_offset);
/* Each block-RAM group's table, descriptor and mask. */
void hw_chip_write(regex_handler *rh, int app_offset);
/* Copies block-RAM group index's staged table into its pair's window from
 * state start_state on. */
void hw_chip_write_one(regex_handler *rh, int index, int app_offset, int start_state);
/* Adds last_end_state to each of the size x 256 transitions at dfa: type
 * 'q' 16-bit entries (mod 65536), 'c' bytes (mod 256); any other type
 * changes nothing. */
void modify_dfa_state(void *dfa, int size, int last_end_state, char type);

/* ---- regex lists and match words ---------------------------------------- */

/* Types of lists and files. */
#define REGEX_TYPE_ALL VR_REGEX_TYPE_ALL
#define REGEX_TYPE_APP_PROTO VR_REGEX_TYPE_APP_PROTO
#define REGEX_TYPE_DPI VR_REGEX_TYPE_DPI

/* Compiles the regex list file (type 1) with the compiler (regex_compile)
 * and loads "<file>.dfa".  0 whatever the compile and the load did (their
 * messages report it); -1 for a type other than 0, 1, 2, or a file name
 * too long for "<file>.dfa" in 1000 bytes.  Types 0 and 2 do nothing. */
int regex_load(regex_handler *rh, int type, char *file, int app_offset);
/* Writes "<id>;<regex>\n" for each loaded regex that is in a group (type 1;
 * types 0 and 2 write nothing) to file, created or emptied: 1, or -1. */
int regex_dump(regex_handler *rh, int type, char *file, int app_offset);
/* regex_dump into an open stream (left open): 1, or -1. */
int regex_dump_stream(regex_handler *rh, int type, FILE *out, int app_offset);
/* The id of the regex behind the card's match word, or 0 (no match, or a
 * word that names no accepting state of a loaded group). */
int regex_find_id(regex_handler *rh, int end_state, int app_offset);
/* Writes the card's match length (bytes of payload scanned; 0 = all):
 * the value, or 0. */
int regex_match_len(regex_handler *rh, int match_len, int app_offset);

/* Runs the compiler as "regex compile <file> [mode]" (mode NULL: none),
 * without a shell, and waits for it: ./regex when the current directory
 * has one, else the compiler installed beside the running program (as
 * regex or virelan-regex; or in the build tree's regexc folder).  Prints one line naming the compiler it
 * runs.  The compiler's exit status, or -1 when none could be run. */
int regex_compile(const char *file, const char *mode);

VR_EXTERN_C_END

#endif /* VR_REGEX_UTILS_H */
