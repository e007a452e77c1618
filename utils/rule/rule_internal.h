// What the rule filter's sources share: checks of the values they read from
// the shared region, the card slot writes, the table walks, and the seams
// the tests and fuzz targets use.
#ifndef VR_RULE_INTERNAL_H
#define VR_RULE_INTERNAL_H

#include <cstdio>
#include <string>

#include "reg_access.h"
#include "rule_utils.h"

namespace vr::rule {

inline constexpr int kSlots = VR_RULE_TABLE_SLOTS;
inline constexpr int kSlotMask = kSlots - 1;
inline constexpr int kTypes = VR_RULE_TYPES;
inline constexpr int kAllTypes = 16;             // type index meaning every type
inline constexpr int kDefaultMaxRules = 250000;
inline constexpr int kDefaultPrior = 16;
inline constexpr int kRirBytes = VR_RULE_RIR_ENTRIES * static_cast<int>(sizeof(rule_invalid_request));

inline int next_slot(int i) { return (i + 1) & kSlotMask; }
inline int prev_slot(int i) { return (i - 1) & kSlotMask; }
inline bool slot_index_ok(long i) { return i >= 0 && i < kSlots; }
inline bool occupied(const rule_ext &s) { return s.prior != 0; }

// Reports a value read from the shared region (or the card) that cannot be
// used as an index: "\nError: rule handler corrupted, <what> <value> out of
// range!".
void report_corrupt(const char *what, long value);

// A slot index 0..7 whose mappings are set, else a message and false.
bool app_ok(const rule_handler *rh, int app_offset);

// The card's slot write: waits for the ready bit, then stores the three
// words of bytes 0-23 in order (volatile stores: each reaches the window as
// one 64-bit store, none merged or reordered).
void card_write(rule_handler *rh, int app_offset, int index, const void *bytes24);

// Removes the rule at slot i (occupied, checked by the caller): frees it,
// clears the card's slot, unlinks it, closes the hole and counts.  count_del:
// the deletion counts in rule_del_count.
void delete_at(rule_handler *rh, int i, int app_offset, bool count_del);

// The slot at the tail (oldest) or head of type t's list when it is a valid
// occupied slot of that type, -1 when the list is empty; a list end that
// names anything else is reported and gives -2.
int list_tail(const rule_handler *rh, int t);
int list_head(const rule_handler *rh, int t);

// The slot holding the rule of r's identity, or -1 (probes from its home).
int find_rule(const rule_handler *rh, const rule_ext &r);

// The rule log's file name for a date: the prefix (tests change it) and
// "%04d-%02d-%02d".
void set_rule_log_prefix(const std::string &prefix);
std::string rule_log_prefix();

// The settings file read from an open stream.  Returns 1, or kSendlogExit
// when a value asks the process to end (its message already printed);
// rule_config_sendlog then exits with status -1.
inline constexpr int kSendlogExit = -100;
int sendlog_from_stream(dev_handler *dh, FILE *f);

}  // namespace vr::rule

#endif  // VR_RULE_INTERNAL_H
