// The regex list beside the tables: loading a list file through the
// compiler, dumping the loaded list, and the lookup of a match word.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "reg_access.h"
#include "region_layout.h"
#include "regex_utils.h"

namespace {

bool type_ok(int type)
{
	if (type == REGEX_TYPE_ALL || type == REGEX_TYPE_APP_PROTO || type == REGEX_TYPE_DPI)
		return true;
	std::puts("### Error : regex type error! ###");
	return false;
}

// "<id>;<regex>\n" for each listed regex that is in a group.
void write_list(regex_handler *rh, FILE *out)
{
	const int n = rh->regex_size < 0 ? 0 : rh->regex_size > VR_REGEX_MAX_RULE ? VR_REGEX_MAX_RULE : rh->regex_size;
	const auto *list = reinterpret_cast<const regex_rule *>(vr::regex::region_at(rh, VR_REGEX_TABLE_OFFSET));
	for (int i = 0; i < n; i++) {
		const regex_rule &r = list[i];
		if (r.group_id == -1)
			continue;
		std::fprintf(out, "%d;%.*s\n", r.id, static_cast<int>(strnlen(r.regex, sizeof(r.regex))), r.regex);
	}
}

// The name buffer of regex_load: "<file>.dfa" and its NUL.
constexpr size_t kDfaNameBytes = 1000;
constexpr const char kDfaSuffix[] = ".dfa";

}  // namespace

extern "C" {

int regex_load(regex_handler *rh, int type, char *file, int app_offset)
{
	if (!type_ok(type))
		return -1;
	if (type != REGEX_TYPE_APP_PROTO)
		return 0;
	const size_t room = kDfaNameBytes - sizeof(kDfaSuffix);
	if (file == nullptr || std::strlen(file) > room) {
		std::printf("### Error : regex file name longer than %zu characters! ###\n", room);
		return -1;
	}
	char dfa_name[kDfaNameBytes];
	std::snprintf(dfa_name, sizeof(dfa_name), "%s%s", file, kDfaSuffix);
	regex_compile(file, nullptr);
	regex_load_dfa(rh, REGEX_TYPE_APP_PROTO, dfa_name, app_offset);
	return 0;
}

int regex_dump_stream(regex_handler *rh, int type, FILE *out, int app_offset)
{
	if (!vr::regex::region_and_slot_ok(rh, app_offset, "regex_dump"))
		return -1;
	if (!type_ok(type))
		return -1;
	if (type == REGEX_TYPE_APP_PROTO)
		write_list(rh, out);
	return 1;
}

int regex_dump(regex_handler *rh, int type, char *file, int app_offset)
{
	if (!vr::regex::region_and_slot_ok(rh, app_offset, "regex_dump"))
		return -1;
	FILE *out = file != nullptr ? std::fopen(file, "w") : nullptr;
	if (out == nullptr) {
		std::printf("### Error : open file %s error! ###\n", file != nullptr ? file : "(null)");
		return -1;
	}
	const int rc = regex_dump_stream(rh, type, out, app_offset);
	std::fclose(out);
	return rc;
}

int regex_find_id(regex_handler *rh, int end_state, int app_offset)
{
	if (!vr::regex::region_and_slot_ok(rh, app_offset, "regex_find_id"))
		return 0;
	const auto word = static_cast<uint32_t>(end_state);
	if ((word & 0x80000000u) == 0)
		return 0;
	int g = static_cast<int>((word >> 24) & 0x7f);
	if (g >= 32)
		g = rh->group_split + (g - 32);
	if (g < 0 || g >= rh->group_num || g >= VR_REGEX_GROUPS_IN_HANDLER)
		return 0;
	const long s = static_cast<long>(word & 0xffffff);
	if (s < rh->min_accept_state[g])
		return 0;
	const long pos = s - rh->min_accept_state[g];
	if (pos >= rh->accept_size[g])
		return 0;
	// The accept table where the load put it in this process's mapping
	// (a slot attached before the load holds no address of it).
	long entry = pos;
	for (int j = 0; j < g; j++) {
		if (rh->accept_size[j] < 0)
			return 0;
		entry += rh->accept_size[j];
	}
	if (entry >= VR_REGEX_ACCEPT_AREA_SIZE / 2)
		return 0;
	const auto *at = reinterpret_cast<const uint8_t *>(vr::regex::region_at(rh, VR_REGEX_ACCEPT_AREA)) + 2 * entry;
	return at[0] | (at[1] << 8);
}

int regex_match_len(regex_handler *rh, int match_len, int app_offset)
{
	if (!vr::regex::region_and_slot_ok(rh, app_offset, "regex_match_len"))
		return 0;
	vr::set_reg32(rh->app_entries[app_offset].hw_vaddr, VR_REG_REGEX_MATCH_LEN, static_cast<__u32>(match_len));
	return match_len;
}

}  // extern "C"
