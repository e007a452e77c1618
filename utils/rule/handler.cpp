// The rule handler: mapping the region, application slots, the requests
// tools post, expiry, and the card's invalidation queue.
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "app_slot.h"
#include "lib_checks.h"
#include "range_request.h"
#include "rule_internal.h"

namespace vr::rule {
namespace {

// A queue position (byte offset of an entry) the queue can hold.
bool rir_pos_ok(long pos) { return pos >= 0 && pos < kRirBytes && pos % sizeof(rule_invalid_request) == 0; }

// A request path from the region: at most 127 characters, terminated here
// whatever the region holds.
void copy_path(char *dst, const char *src)
{
	std::memcpy(dst, src, 127);
	dst[127] = '\0';
}

void init_handler(rule_handler *rh, void *hw, int slot)
{
	rule_clear(rh, kAllTypes, slot);
	rh->cur_time = static_cast<__u32>(std::time(nullptr));
	rh->max_rule_num = kDefaultMaxRules;
	rh->rule_log_level = 0;
	for (int t = 0; t < kTypes; t++) {
		rh->rule_ttl[t] = 0;
		rh->rule_prior[t] = kDefaultPrior;
	}
	rh->dump_rule_type = 0;
	rh->clear_rule_type = 0;
	rh->load_rule_flag = 0;
	rh->load_file_path[0] = '\0';
	rh->dump_file_path[0] = '\0';
	rh->hw_rir_write_ptr = const_cast<__u32 *>(reg32_ptr(hw, VR_REG_RULE_RIR_WRITE_PTR));
	long pos = static_cast<long>(reg32(hw, VR_REG_RULE_RIR_WRITE_PTR));
	if (!rir_pos_ok(pos)) {
		report_corrupt("rule invalidation write position", pos);
		pos = 0;
	}
	rh->rir_write_ptr = rh->rir_read_ptr = static_cast<int>(pos);
	pthread_mutex_init(&rh->mutex, nullptr);
}

}  // namespace
}  // namespace vr::rule

using namespace vr::rule;

extern "C" {

void *rule_map_mem(char *dev_name)
{
	static const vr::RangeRequestTexts texts {
		"Error: rule_map_mem(), cannot create raw socket for ioctl!",
		"Error: rule_map_mem(), ioctl failed! ",
		"Error: rule_map_mem(), ioctl return physical addr NULL"};
	vr::Range range;
	if (!vr::request_range(dev_name, VR_CMD_RULE, 0, 2, 0, &range, texts))
		return nullptr;
	if (range.size == 0) {
		std::puts(texts.zero_addr);
		return nullptr;
	}
	return vr::map_range(range);
}

int rule_attach_handler(dev_handler *dh)
{
	if (!vr::handle_ok(dh))
		return -1;
	static const vr::SlotTexts texts {"\nError: map rule handler failed!\n",
					  "\nError: too many applications attached to rule handler!\n"};
	const vr::SlotClaim c = vr::attach_slot(dh, dh->rule_hdlr, &rule_handler::app_pids,
						[&] { return rule_map_mem(dh->dev_name); }, 0, texts);
	if (!c.fresh)
		return c.slot;  // none free (-1), or already ours: nothing else is done
	const int slot = c.slot;
	rule_handler *rh = dh->rule_hdlr;
	void *hw = dh->hw_vaddr;
	rh->hw_vaddr[slot] = hw;
	rh->hw_hash_rules[slot] = static_cast<char *>(hw) + VR_WIN_RULE_TABLE;
	rh->hw_transtable[slot] = static_cast<char *>(hw) + VR_WIN_RATIO_TABLE;
	// The module's watchdog counts live slots about once a second.
	::sleep(1);
	if (__atomic_load_n(&rh->app_num, __ATOMIC_ACQUIRE) == 1)
		init_handler(rh, hw, slot);
	return slot;
}

int rule_dettach_handler(dev_handler *dh)
{
	if (!vr::handle_ok(dh))
		return -1;
	rule_handler *rh = dh->rule_hdlr;
	if (rh == nullptr) {
		std::puts("### Error: detach NULL rule handler pointer! ###");
		return -1;
	}
	return vr::detach_slot(dh, dh->rule_hdlr, &rule_handler::app_pids, &driver_info::rule_mem_size,
			       [&](int i) { __atomic_store_n(&rh->app_pids[i], 0, __ATOMIC_RELEASE); });
}

void rule_mng(rule_handler *rh, int rule_app_offset)
{
	if (rh == nullptr)
		return;
	char path[128];
	// Each request is acknowledged by clearing its field once served.
	if (const int type = __atomic_load_n(&rh->dump_rule_type, __ATOMIC_ACQUIRE); type != 0) {
		copy_path(path, rh->dump_file_path);
		rule_dump(rh, type - 1, path);
		__atomic_store_n(&rh->dump_rule_type, 0, __ATOMIC_RELEASE);
	}
	if (const int type = __atomic_load_n(&rh->clear_rule_type, __ATOMIC_ACQUIRE); type != 0) {
		rule_clear(rh, type - 1, rule_app_offset);
		__atomic_store_n(&rh->clear_rule_type, 0, __ATOMIC_RELEASE);
	}
	if (__atomic_load_n(&rh->load_rule_flag, __ATOMIC_ACQUIRE) != 0) {
		copy_path(path, rh->load_file_path);
		rule_load(rh, path, rule_app_offset);
		__atomic_store_n(&rh->load_rule_flag, 0, __ATOMIC_RELEASE);
	}
}

void rule_ttl(rule_handler *rh, int rule_app_offset)
{
	if (!app_ok(rh, rule_app_offset))
		return;
	rh->cur_time = static_cast<__u32>(std::time(nullptr));
	for (int t = 0; t < kTypes; t++) {
		if (rh->rule_ttl[t] == 0)
			continue;
		for (int n = 0; n < kSlots; n++) {
			const int i = list_tail(rh, t);
			if (i < 0 || rh->hash_rules[i].ttd > rh->cur_time)
				break;
			delete_at(rh, i, rule_app_offset, true);
		}
	}
}

void rule_rir(dev_handler *dh, int rule_app_offset)
{
	if (!vr::handle_ok(dh))
		return;
	rule_handler *rh = dh->rule_hdlr;
	if (!app_ok(rh, rule_app_offset))
		return;
	if (!rir_pos_ok(rh->rir_read_ptr) || !rir_pos_ok(rh->rir_write_ptr)) {
		report_corrupt("rule invalidation position",
			       rir_pos_ok(rh->rir_read_ptr) ? rh->rir_write_ptr : rh->rir_read_ptr);
		rh->rir_read_ptr = rh->rir_write_ptr = 0;
		return;
	}
	// Empty entries between the read and the write position are skipped;
	// a whole lap of them ends the call.
	int i = -1;
	for (int n = 0; n <= VR_RULE_RIR_ENTRIES; n++) {
		if (rh->rir_read_ptr == rh->rir_write_ptr) {
			const long pos = static_cast<long>(vr::reg32(dh->hw_vaddr, VR_REG_RULE_RIR_WRITE_PTR));
			if (!rir_pos_ok(pos)) {
				report_corrupt("rule invalidation write position", pos);
				return;
			}
			rh->rir_write_ptr = static_cast<int>(pos);
			if (rh->rir_read_ptr == rh->rir_write_ptr)
				return;
		}
		const int e = rh->rir_read_ptr / static_cast<int>(sizeof(rule_invalid_request));
		if (__atomic_load_n(&rh->rir[e].flag, __ATOMIC_ACQUIRE) != 0) {
			i = e;
			break;
		}
		rh->rir_read_ptr = ((e + 1) % VR_RULE_RIR_ENTRIES) * static_cast<int>(sizeof(rule_invalid_request));
	}
	if (i < 0)
		return;
	// One run of filled entries; the flag was read with acquire, so the
	// entry's fields are the card's.
	for (int n = 0; n < VR_RULE_RIR_ENTRIES && __atomic_load_n(&rh->rir[i].flag, __ATOMIC_ACQUIRE) != 0; n++) {
		const rule_invalid_request &q = rh->rir[i];
		rule_ext r {};
		const bool reverse = q.rule_info & 0x80;
		r.sip = reverse ? q.dip : q.sip;
		r.dip = reverse ? q.sip : q.dip;
		r.sport = reverse ? q.dport : q.sport;
		r.dport = reverse ? q.sport : q.dport;
		r.proto = (q.rule_info & 0x40) ? 0 : q.proto == 6 ? 1 : 2;
		if (q.rule_info & 0x20)
			r.dport = 0;
		if (q.rule_info & 0x10)
			r.sport = 0;
		if (q.rule_info & 0x08)
			r.dip = 0;
		if (q.rule_info & 0x04)
			r.sip = 0;
		rule_del(rh, &r, rule_app_offset);  // gone already, or refused: dropped
		__atomic_store_n(&rh->rir[i].flag, 0, __ATOMIC_RELEASE);
		i = (i + 1) % VR_RULE_RIR_ENTRIES;
	}
	rh->rir_read_ptr = i * static_cast<int>(sizeof(rule_invalid_request));
}

}  // extern "C"
