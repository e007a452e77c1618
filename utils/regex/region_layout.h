// Where a load puts each group in the regex region, and the checks every
// call that reads the region's header makes before it trusts the sizes
// there (the header is shared memory any process can write).
#ifndef VR_REGEX_REGION_LAYOUT_H
#define VR_REGEX_REGION_LAYOUT_H

#include <cstddef>
#include <cstdint>

#include "regex_hdr.h"

namespace vr::regex {

inline char *region_at(regex_handler *rh, size_t off) { return reinterpret_cast<char *>(rh) + off; }

// Whether the header's groups fit the card's memories and the region's
// areas: group_num 1..4, group_split 0..group_num, each group 1..18432
// states with its first accepting state within them and accept_size
// matching, the QDR groups 18432 states together, each block-RAM pair 256.
bool groups_fit(const regex_handler *rh);

// Group k's staged transition table and accept table, as a load lays them
// out (groups_fit must hold): QDR groups one after the other from the QDR
// area, block-RAM groups from the block-RAM area, accept tables from the
// accept area.
char *group_table(regex_handler *rh, int k);
uint8_t *group_accept(regex_handler *rh, int k);

// Slot app_offset is in range and has an owner.
inline bool slot_owned(const regex_handler *rh, int app_offset)
{
	return app_offset >= 0 && app_offset < VR_REGEX_APP_SLOTS && rh->app_entries[app_offset].pid != 0;
}

// The region is mapped and the slot has an owner; otherwise prints
// "### Error: <who> from NULL regex pointer! ###".
bool region_and_slot_ok(const regex_handler *rh, int app_offset, const char *who);

// Sets slot app_offset's addresses of the list and of every loaded group's
// tables in the caller's mapping; with skip_compressed, a group whose
// is_compress flag is set gets none (as attach does).
void set_slot_addresses(regex_handler *rh, int app_offset, bool skip_compressed);

}  // namespace vr::regex

#endif  // VR_REGEX_REGION_LAYOUT_H
