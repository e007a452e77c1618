// regex_load_dfa: a DFA file read whole and checked in the loader's own
// memory, then staged in the region and written into the card.  A file the
// loader refuses leaves the region and the card as they were, so the
// region keeps describing what the card runs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "dfa_file.h"
#include "region_layout.h"
#include "regex_utils.h"

namespace {

using vr::regexc::DfaFile;
using vr::regexc::DfaFileFault;

// No DFA file the card can take comes near this: 200 regex lines of at
// most 1000 bytes, 18432 QDR states of 512 bytes, 512 block-RAM states of
// 256, and their accept tables.
constexpr size_t kMaxFileBytes = 16u << 20;

enum class Read { ok, cannot_open, too_large };

Read read_file(const char *path, std::string &out)
{
	const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return Read::cannot_open;
	Read result = Read::ok;
	char buf[65536];
	for (;;) {
		const ssize_t n = ::read(fd, buf, sizeof(buf));
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0) {
			result = Read::cannot_open;
			break;
		}
		if (n == 0)
			break;
		if (out.size() + static_cast<size_t>(n) > kMaxFileBytes) {
			result = Read::too_large;
			break;
		}
		out.append(buf, static_cast<size_t>(n));
	}
	::close(fd);
	return result;
}

void put16(char *at, uint16_t v)
{
	at[0] = static_cast<char>(v & 0xff);
	at[1] = static_cast<char>(v >> 8);
}

// The checked file into the region: header, list, tables, the slot's
// addresses.
void stage(regex_handler *rh, const DfaFile &f, int type, int app_offset)
{
	rh->type = type;
	rh->regex_size = f.regex_size;
	rh->group_num = f.group_num;
	rh->group_split = f.group_split;
	for (int k = 0; k < f.group_num; k++) {
		const vr::regexc::DfaFileGroup &g = f.groups[static_cast<size_t>(k)];
		rh->dfa_size[k] = g.dfa_size;
		rh->min_accept_state[k] = g.min_accept_state;
		rh->accept_size[k] = g.dfa_size - g.min_accept_state;
	}

	auto *list = reinterpret_cast<regex_rule *>(vr::regex::region_at(rh, VR_REGEX_TABLE_OFFSET));
	std::memset(list, 0, sizeof(regex_rule) * VR_REGEX_MAX_RULE);
	for (size_t i = 0; i < f.regexes.size(); i++) {
		const vr::regexc::DfaFileRegex &r = f.regexes[i];
		list[i].id = r.id;
		list[i].group_id = r.group_id;
		list[i].is_end_flag = r.is_end_flag;
		std::memcpy(list[i].regex, r.text.data(), std::min(r.text.size(), sizeof(list[i].regex) - 1));
	}

	for (int k = 0; k < f.group_num; k++) {
		const vr::regexc::DfaFileGroup &g = f.groups[static_cast<size_t>(k)];
		char *table = vr::regex::group_table(rh, k);
		if (f.is_qdr(static_cast<size_t>(k))) {
			for (size_t i = 0; i < g.next.size(); i++)
				put16(table + 2 * i, g.next[i]);
		} else {
			for (size_t i = 0; i < g.next.size(); i++)
				table[i] = static_cast<char>(g.next[i]);
		}
		char *accept = reinterpret_cast<char *>(vr::regex::group_accept(rh, k));
		for (size_t i = 0; i < g.accept.size(); i++)
			put16(accept + 2 * i, g.accept[i]);
	}
	vr::regex::set_slot_addresses(rh, app_offset, false);
}

}  // namespace

extern "C" int regex_load_dfa(regex_handler *rh, int type, char *file, int app_offset)
{
	if (!vr::regex::region_and_slot_ok(rh, app_offset, "regex_load_dfa"))
		return -1;
	const char *name = file != nullptr ? file : "(null)";
	std::string bytes;
	const Read read = file != nullptr ? read_file(file, bytes) : Read::cannot_open;
	if (read == Read::cannot_open) {
		std::printf("### Error : open file %s error! ###\n", name);
		return -1;
	}
	if (read == Read::too_large) {
		std::printf("### Error: regex_load_dfa refused %s: more than %zu bytes, larger than any DFA file ###\n",
			    name, kMaxFileBytes);
		return -1;
	}

	DfaFile f;
	DfaFileFault fault = DfaFileFault::none;
	const auto bad = vr::regexc::parse_dfa_file(bytes, f, &fault);
	if (fault != DfaFileFault::no_header && f.type != type) {
		std::printf("### ERROR: The file-%s is not given type\n", name);
		return -1;
	}
	if (fault == DfaFileFault::regex_size_above_max) {
		std::puts("### Error: regex_load_dfa regex size more than REGEX_MAX_RULE! ###");
		return -1;
	}
	if (fault == DfaFileFault::dfa_size_above_max) {
		std::printf("### ERROR: The file-%s cann't load in chip due to beyond size\n", name);
		return -1;
	}
	const auto over = bad ? bad : vr::regexc::check_dfa_limits(f);
	if (over) {
		std::printf("### Error: regex_load_dfa refused %s: %s ###\n", name, over->c_str());
		return -1;
	}

	stage(rh, f, type, app_offset);
	regex_hw_write(rh, app_offset);
	return 1;
}
