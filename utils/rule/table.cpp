// The rule hash table in the shared region, and its copy in the card.
//
// Open addressing with linear probing: a new rule takes its home slot and
// pushes the rules in front of it one slot on (the far end first, each moved
// rule written to its new card slot before its old slot is overwritten, the
// new rule last), so the card always reaches every rule from its home slot.
// A deletion pulls the farthest rule of the cluster whose home is at or
// before the hole back into it, and so on from the slot that rule left.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "rule_internal.h"
#include "rule_hash.h"

namespace vr::rule {
namespace {

constexpr unsigned kMaxDistance = 0xFFFF;  // collision_count is 16 bits

rule_ext &slot(rule_handler *rh, int i) { return rh->hash_rules[i]; }

int home_of(const rule_ext &r)
{
	return static_cast<int>(kRuleHashTables(r.sip, r.dip, static_cast<__u16>(r.sport),
						static_cast<__u16>(r.dport)) &
				kRuleSlotMask);
}

bool same_identity(const rule_ext &s, const rule_ext &r)
{
	if (s.proto != r.proto)
		return false;
	if (s.sip == r.sip && s.dip == r.dip && s.sport == r.sport && s.dport == r.dport)
		return true;
	return s.sip == r.dip && s.dip == r.sip && s.sport == r.dport && s.dport == r.sport;
}

// A set address must have a non-zero first octet, and one must be set.
bool addresses_ok(const rule_ext &r)
{
	if (r.sip != 0 && (r.sip >> 24) == 0)
		return false;
	if (r.dip != 0 && (r.dip >> 24) == 0)
		return false;
	return r.sip != 0 || r.dip != 0;
}

// A list link (prev or next) read from the table: -1 or a slot index.
bool link_ok(int v) { return v == -1 || slot_index_ok(v); }

// The rule of type t moved from one slot to slot b: its neighbours (or the
// list ends) follow it.  false when a link is out of range.
bool relink_moved(rule_handler *rh, int t, const rule_ext &moved, int b)
{
	if (!link_ok(moved.prev) || !link_ok(moved.next)) {
		report_corrupt("rule list link", link_ok(moved.prev) ? moved.next : moved.prev);
		return false;
	}
	if (moved.prev == -1)
		rh->rule_list_head[t] = b;
	else
		slot(rh, moved.prev).next = b;
	if (moved.next == -1)
		rh->rule_list_tail[t] = b;
	else
		slot(rh, moved.next).prev = b;
	return true;
}

void unlink(rule_handler *rh, int i, int t)
{
	const rule_ext &s = slot(rh, i);
	if (!link_ok(s.prev) || !link_ok(s.next)) {
		report_corrupt("rule list link", link_ok(s.prev) ? s.next : s.prev);
		return;
	}
	if (s.prev == -1)
		rh->rule_list_head[t] = s.next;
	else
		slot(rh, s.prev).next = s.next;
	if (s.next == -1)
		rh->rule_list_tail[t] = s.prev;
	else
		slot(rh, s.next).prev = s.prev;
}

void push(rule_handler *rh, int i, int t)
{
	rule_ext &s = slot(rh, i);
	const int head = rh->rule_list_head[t];
	s.next = slot_index_ok(head) ? head : -1;
	s.prev = -1;
	if (s.next != -1)
		slot(rh, s.next).prev = i;
	rh->rule_list_head[t] = i;
	if (!slot_index_ok(rh->rule_list_tail[t]))
		rh->rule_list_tail[t] = i;
}

void card_add(rule_handler *rh, int app_offset, int i) { card_write(rh, app_offset, i, &slot(rh, i)); }

void card_del(rule_handler *rh, int app_offset, int i)
{
	static const unsigned char zero[24] = {};
	card_write(rh, app_offset, i, zero);
}

// The type whose oldest rule makes room: among the types with a lifetime and
// rules, the smallest priority below 16; on equal priority the highest type.
// -1 when no type qualifies.
int pick_victim(const rule_handler *rh)
{
	int victim = -1;
	int best = 16;
	for (int t = kTypes - 1; t >= 0; t--) {
		if (rh->rule_ttl[t] == 0 || rh->rule_count[t] == 0)
			continue;
		if (rh->rule_prior[t] < best) {
			best = rh->rule_prior[t];
			victim = t;
		}
	}
	return victim;
}

void log_warning(const rule_handler *rh, const char *fmt, int a, int b = 0)
{
	if (rh->rule_log_level <= 1)
		return;
	char msg[128];
	std::snprintf(msg, sizeof(msg), fmt, a, b);
	write_rule_log(msg);
}

}  // namespace

void report_corrupt(const char *what, long value)
{
	std::printf("\nError: rule handler corrupted, %s %ld out of range!\n", what, value);
}

bool app_ok(const rule_handler *rh, int app_offset)
{
	if (rh == nullptr || app_offset < 0 || app_offset >= VR_RULE_APP_SLOTS ||
	    rh->hw_vaddr[app_offset] == nullptr || rh->hw_hash_rules[app_offset] == nullptr) {
		std::printf("### Error: rule app offset %d invalid! ###\n", app_offset);
		return false;
	}
	return true;
}

void card_write(rule_handler *rh, int app_offset, int index, const void *bytes24)
{
	const volatile __u64 *ready = reg64_ptr(rh->hw_vaddr[app_offset], VR_REG_RULE_WRITE_READY);
	while ((*ready & VR_RULE_WRITE_READY) == 0) {
	}
	__u64 w[3];
	std::memcpy(w, bytes24, sizeof(w));
	volatile __u64 *dst = reinterpret_cast<volatile __u64 *>(
		static_cast<char *>(rh->hw_hash_rules[app_offset]) + static_cast<size_t>(index) * VR_RULE_CARD_SLOT_SIZE);
	dst[0] = w[0];
	dst[1] = w[1];
	dst[2] = w[2];
}

int find_rule(const rule_handler *rh, const rule_ext &r)
{
	int i = home_of(r);
	for (int n = 0; n < kSlots; n++, i = next_slot(i)) {
		const rule_ext &s = rh->hash_rules[i];
		if (!occupied(s))
			return -1;
		if (same_identity(s, r))
			return i;
	}
	return -1;
}

namespace {

int list_end(const rule_handler *rh, int t, int i, const char *what)
{
	if (i == -1)
		return -1;
	if (!slot_index_ok(i) || !occupied(rh->hash_rules[i]) || static_cast<int>(rh->hash_rules[i].type) != t) {
		report_corrupt(what, i);
		return -2;
	}
	return i;
}

}  // namespace

int list_tail(const rule_handler *rh, int t) { return list_end(rh, t, rh->rule_list_tail[t], "rule list tail"); }
int list_head(const rule_handler *rh, int t) { return list_end(rh, t, rh->rule_list_head[t], "rule list head"); }

void delete_at(rule_handler *rh, int i, int app_offset, bool count_del)
{
	rule_ext &s = slot(rh, i);
	const int t = static_cast<int>(s.type);
	s.prior = 0;
	card_del(rh, app_offset, i);
	unlink(rh, i, t);
	adjust_collision(rh, i, app_offset);
	rh->rule_count[t]--;
	rh->total_rule_count--;
	if (count_del)
		rh->rule_del_count[t]++;
}

}  // namespace vr::rule

using namespace vr::rule;

extern "C" {

void implement_hw_hash_add(rule_handler *rh, int index, int app_offset)
{
	if (!app_ok(rh, app_offset))
		return;
	if (!slot_index_ok(index)) {
		report_corrupt("rule slot", index);
		return;
	}
	card_add(rh, app_offset, index);
}

void implement_hw_hash_del(rule_handler *rh, int index, int app_offset)
{
	if (!app_ok(rh, app_offset))
		return;
	if (!slot_index_ok(index)) {
		report_corrupt("rule slot", index);
		return;
	}
	card_del(rh, app_offset, index);
}

void adjust_collision(rule_handler *rh, int h, int app_offset)
{
	if (!app_ok(rh, app_offset))
		return;
	if (!slot_index_ok(h)) {
		report_corrupt("rule slot", h);
		return;
	}
	// Each pass fills the hole at h and leaves a new one where the moved
	// rule was; the next pass closes that one.
	for (;;) {
		int d = 0;
		for (int x = next_slot(h); occupied(slot(rh, x)) && d < kSlots - 1; x = next_slot(x))
			d++;
		int from = -1;
		int k = d;
		for (; k >= 1; k--) {
			const int x = (h + k) & kSlotMask;
			if (slot(rh, x).collision_count >= k) {
				from = x;
				break;
			}
		}
		if (from < 0)
			return;
		rule_ext &to = slot(rh, h);
		to = slot(rh, from);
		slot(rh, from).prior = 0;
		// The card gets the rule with its new distance.
		to.collision_count = static_cast<__u16>(to.collision_count - k);
		card_add(rh, app_offset, h);
		relink_moved(rh, static_cast<int>(to.type), to, h);
		card_del(rh, app_offset, from);
		h = from;
	}
}

int rule_del(rule_handler *rh, rule_ext *r, int app_offset)
{
	if (!addresses_ok(*r))
		return -1;
	if (!app_ok(rh, app_offset))
		return -1;
	const int i = find_rule(rh, *r);
	if (i < 0)
		return -2;
	delete_at(rh, i, app_offset, true);
	return i;
}

int rule_add(rule_handler *rh, rule_ext *r, int app_offset)
{
	if (!addresses_ok(*r))
		return -1;
	if (!app_ok(rh, app_offset))
		return -1;
	format_rule(r);
	const int t = static_cast<int>(r->type);
	r->prior = rh->rule_prior[t] & 0x1F;
	if (r->prior == 0) {
		// Priority 0 marks a free slot: a rule stored with it would vanish.
		report_corrupt("rule priority", rh->rule_prior[t]);
		return -1;
	}

	const int h = home_of(*r);
	int i = h;
	int c = 0;
	bool saturated = false;  // a rule that would be pushed past the farthest distance
	while (occupied(slot(rh, i)) && !same_identity(slot(rh, i), *r)) {
		saturated = saturated || slot(rh, i).collision_count == kMaxDistance;
		i = next_slot(i);
		if (++c == kSlots)
			return -3;  // no free slot anywhere
	}
	if (saturated && !occupied(slot(rh, i))) {
		// collision_count has 16 bits: the shift would wrap a distance and
		// lose the rule to the card and to deletions.
		log_warning(rh, "WARNING: rule table full, can not add rule type [%d]\n", t + 1);
		return -3;
	}

	int result;
	bool replaced = false;
	rule_ext old {};
	if (!occupied(slot(rh, i))) {
		while (i != h) {
			const int j = i;
			i = prev_slot(i);
			rule_ext &s = slot(rh, i);
			s.collision_count = static_cast<__u16>(s.collision_count + 1);
			if (s.collision_count > rh->longest_collision_count)
				rh->longest_collision_count = s.collision_count;
			relink_moved(rh, static_cast<int>(s.type), s, j);
			slot(rh, j) = s;
			card_add(rh, app_offset, j);
		}
		rule_ext &s = slot(rh, h);
		s = *r;
		s.ttd = rh->cur_time + rh->rule_ttl[t];
		s.collision_count = 0;
		push(rh, h, t);
		card_add(rh, app_offset, h);
		rh->rule_count[t]++;
		rh->total_rule_count++;
		result = h;
	} else {
		rule_ext &s = slot(rh, i);
		if (r->prior < s.prior)
			return -2;
		old = s;
		replaced = true;
		const int t_old = static_cast<int>(s.type);
		unlink(rh, i, t_old);
		rh->rule_count[t_old]--;
		if (s.collision_count != c)
			std::puts("\nError: collision count in compatible!");
		const int p_old = static_cast<int>(s.prior);
		r->collision_count = s.collision_count;
		s = *r;
		rh->rule_count[t]++;
		s.ttd = rh->cur_time + rh->rule_ttl[t];
		push(rh, i, t);
		card_add(rh, app_offset, i);
		log_warning(rh, "WARNING: same rule found, add rule prior [%d], replace rule prior [%d] ...\n",
			    static_cast<int>(r->prior), p_old);
		result = i;
	}

	if (rh->total_rule_count <= rh->max_rule_num) {
		rh->rule_add_count[t]++;
		return result;
	}
	const int victim = pick_victim(rh);
	if (victim < 0) {
		if (replaced) {
			// Nothing can make room: the stored rule comes back as it was,
			// in its old place in its old list.
			unlink(rh, result, t);
			rh->rule_count[t]--;
			rule_ext &s = slot(rh, result);
			s = old;
			relink_moved(rh, static_cast<int>(old.type), old, result);
			rh->rule_count[old.type]++;
			card_add(rh, app_offset, result);
		} else {
			delete_at(rh, result, app_offset, false);
		}
		log_warning(rh, "WARNING: rule table full, can not add rule type [%d]\n", t + 1);
		return -3;
	}
	const int oldest = list_tail(rh, victim);
	if (oldest < 0)
		return -3;
	// A new rule that is itself the oldest of the victim type was never
	// kept: its removal is no delete.  A replaced rule was stored before.
	delete_at(rh, oldest, app_offset, oldest != result || replaced);
	if (rh->rule_count[t] == 0) {
		log_warning(rh, "WARNING: rule table full, can not add rule type [%d]\n", t + 1);
		return -3;
	}
	log_warning(rh, "WARNING: rule table full, add rule type [%d], replace rule type [%d]\n", t + 1,
		    victim + 1);
	rh->rule_add_count[t]++;
	// Closing the victim's hole may have moved the new rule.
	return find_rule(rh, *r);
}

int rule_clear(rule_handler *rh, int type, int app_offset)
{
	if (type < 0 || type > kAllTypes) {
		std::puts("error rule type");
		return -1;
	}
	if (!app_ok(rh, app_offset))
		return -1;
	if (type < kTypes) {
		for (int n = 0; n < kSlots; n++) {
			const int i = list_head(rh, type);
			if (i == -1)
				break;
			if (i < 0) {
				rh->rule_list_head[type] = -1;
				return -1;
			}
			delete_at(rh, i, app_offset, true);
		}
		rh->rule_list_head[type] = -1;
		return 1;
	}
	rh->total_rule_count = 0;
	rh->longest_collision_count = 0;
	for (int i = 0; i < kSlots; i++)
		rh->hash_rules[i].prior = 0;
	for (int i = 0; i < kSlots; i++)
		card_del(rh, app_offset, i);
	for (int t = 0; t < kTypes; t++) {
		rh->rule_count[t] = 0;
		rh->rule_add_count[t] = 0;
		rh->rule_del_count[t] = 0;
		rh->rule_list_head[t] = -1;
		rh->rule_list_tail[t] = -1;
	}
	return 1;
}

}  // extern "C"
