/*
 * Turns the group sizes in the region's header into addresses of each group's tables. No offsets
 * are stored: group_table and group_accept add up the earlier groups' sizes on each call, so
 * groups_fit must hold first. set_slot_addresses makes that check itself before recording the
 * addresses in a slot.
 */
#include "region_layout.h"

#include <cstdio>

namespace vr::regex {

bool groups_fit(const regex_handler *rh)
{
	const int n = rh->group_num, split = rh->group_split;
	if (n < 1 || n > VR_REGEX_GROUPS_IN_HANDLER || split < 0 || split > n)
		return false;
	long qdr = 0;
	long pair[VR_REGEX_GROUPS_IN_HANDLER / 2] = {};
	for (int k = 0; k < n; k++) {
		const int size = rh->dfa_size[k], min = rh->min_accept_state[k];
		if (size < 1 || size > VR_REGEX_MAX_QDR_STATES || min < 0 || min > size ||
		    rh->accept_size[k] != size - min)
			return false;
		// Groups from split on pair up in order: with split 1 and four groups, groups 1 and 2 add
		// to pair 0, group 3 to pair 1.
		if (k < split)
			qdr += size;
		else
			pair[(k - split) / 2] += size;
	}
	if (qdr > VR_REGEX_MAX_QDR_STATES)
		return false;
	for (long p : pair)
		if (p > VR_REGEX_BRAM_PAIR_STATES)
			return false;
	// Then the tables fit their areas: 18432 x 512 bytes is the QDR area,
	// four block-RAM groups of at most 512 states in all take 128 KiB of
	// its 7 MiB, and at most 18432 + 512 accept entries take 37888 bytes
	// of the accept area's 78192.
	return true;
}

char *group_table(regex_handler *rh, int k)
{
	size_t off = 0;
	if (k < rh->group_split) {
		for (int j = 0; j < k; j++)
			off += static_cast<size_t>(rh->dfa_size[j]) * 512;
		return region_at(rh, VR_REGEX_QDR_AREA + off);
	}
	for (int j = rh->group_split; j < k; j++)
		off += static_cast<size_t>(rh->dfa_size[j]) * 256;
	return region_at(rh, VR_REGEX_BRAM_AREA + off);
}

uint8_t *group_accept(regex_handler *rh, int k)
{
	size_t off = 0;
	// Both kinds of group share this area, so the sum starts at group 0: accept sizes 3 and 5 put
	// group 2 at byte 16.
	for (int j = 0; j < k; j++)
		off += static_cast<size_t>(rh->accept_size[j]) * 2;
	return reinterpret_cast<uint8_t *>(region_at(rh, VR_REGEX_ACCEPT_AREA + off));
}

bool region_and_slot_ok(const regex_handler *rh, int app_offset, const char *who)
{
	if (rh != nullptr && slot_owned(rh, app_offset))
		return true;
	std::printf("### Error: %s from NULL regex pointer! ###\n", who);
	return false;
}

void set_slot_addresses(regex_handler *rh, int app_offset, bool skip_compressed)
{
	regex_app_entry &a = rh->app_entries[app_offset];
	a.regexes = reinterpret_cast<regex_rule *>(region_at(rh, VR_REGEX_TABLE_OFFSET));
	// On sizes that do not fit, the list address is already set and the table addresses keep their
	// earlier values.
	if (!groups_fit(rh))
		return;
	for (int k = 0; k < rh->group_num; k++) {
		if (skip_compressed && rh->is_compress[k] != 0)
			continue;
		a.dfa[k] = group_table(rh, k);
		a.accept[k] = group_accept(rh, k);
	}
}

}  // namespace vr::regex
