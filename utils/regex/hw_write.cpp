// Writing the staged groups into the card: descriptors, masks, the QDR
// memory and the block-RAM pair windows, exactly the values the card is
// documented to take (regex_utils.h).
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform.h"
#include "reg_access.h"
#include "region_layout.h"
#include "regex_utils.h"

namespace {

using vr::regex::group_table;

// The region is mapped, the slot owned, and the header's groups fit the
// card; otherwise prints why.
bool can_write(regex_handler *rh, int app_offset, const char *who)
{
	if (!vr::regex::region_and_slot_ok(rh, app_offset, who))
		return false;
	if (!vr::regex::groups_fit(rh)) {
		std::printf("### Error: %s: the staged groups do not fit the card! ###\n", who);
		return false;
	}
	return true;
}

void *window(const regex_handler *rh, int app_offset) { return rh->app_entries[app_offset].hw_vaddr; }

// A group's mask bit: 1 << (d mod 32), d mod 32 taken in 0..31 for a
// negative d too, as a 32-bit value sign-extended to 64 bits (so bit 31
// also sets bits 32-63).
uint64_t mask_bit(int d)
{
	const int m = ((d % 32) + 32) % 32;
	return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(1u << m)));
}

void or_reg64(void *hw, unsigned long off, uint64_t bits) { vr::set_reg64(hw, off, vr::reg64(hw, off) | bits); }

uint64_t load64(const char *p)
{
	uint64_t v;
	std::memcpy(&v, p, sizeof(v));
	return v;
}

// A descriptor: the start state in the low half plus min_accept_state in
// the high half, added to what v holds.
uint64_t with_min_accept(uint64_t v, int min_accept_state)
{
	return v + (static_cast<uint64_t>(static_cast<uint32_t>(min_accept_state)) << 32);
}

}  // namespace

extern "C" {

void modify_dfa_state(void *dfa, int size, int last_end_state, char type)
{
	if (dfa == nullptr || size <= 0 || (type != 'q' && type != 'c'))
		return;
	const size_t n = static_cast<size_t>(size) * 256;
	if (type == 'c') {
		auto *t = static_cast<uint8_t *>(dfa);
		for (size_t i = 0; i < n; i++)
			t[i] = static_cast<uint8_t>(t[i] + last_end_state);
		return;
	}
	auto *t = static_cast<char *>(dfa);
	for (size_t i = 0; i < n; i++) {
		uint16_t v;
		std::memcpy(&v, t + 2 * i, 2);
		v = static_cast<uint16_t>(v + last_end_state);
		std::memcpy(t + 2 * i, &v, 2);
	}
}

void hw_qdr_write(regex_handler *rh, int app_offset)
{
	if (!can_write(rh, app_offset, "hw_qdr_write"))
		return;
	void *hw = window(rh, app_offset);
	const int split = rh->group_split;

	// One running value for all QDR groups: each descriptor carries the
	// sums of the earlier groups' values.
	uint64_t v = 0;
	for (int k = 0; k < split; k++) {
		if (k > 0 && ((k - split) & 1) != 0) {
			// The second group of a pair: its states follow its first's.
			modify_dfa_state(group_table(rh, k), rh->dfa_size[k], rh->dfa_size[k - 1], 'q');
			v += static_cast<uint64_t>(rh->dfa_size[k - 1]);
		}
		v = with_min_accept(v, rh->min_accept_state[k]);
		vr::set_reg64(hw, VR_REG_REGEX_QDR_DESC(k), v);
		or_reg64(hw, VR_REG_REGEX_QDR_MASK, mask_bit(k - split));
	}

	// The whole image area, whatever the groups' sizes: word i takes
	// transitions 8i .. 8i+7 and, in its third lane, the 8 bytes from
	// transition 4194304 + i on.
	const char *image = vr::regex::region_at(rh, VR_REGEX_QDR_AREA);
	constexpr size_t kThirdLane = 0x800000;
	char *words = static_cast<char *>(hw) + VR_WIN_REGEX_QDR;
	for (size_t i = 0; i < VR_REGEX_QDR_WORDS; i++) {
		volatile uint64_t *w = reinterpret_cast<volatile uint64_t *>(words + VR_REGEX_QDR_WORD_BYTES * i);
		w[0] = load64(image + 16 * i);
		w[1] = load64(image + 16 * i + 8);
		w[2] = load64(image + kThirdLane + 2 * i);
	}
}

void hw_chip_write_one(regex_handler *rh, int index, int app_offset, int start_state)
{
	if (!can_write(rh, app_offset, "hw_qdr_write"))
		return;
	if (index < rh->group_split || index >= rh->group_num || start_state < 0 ||
	    start_state + rh->dfa_size[index] > VR_REGEX_BRAM_PAIR_STATES) {
		std::printf("### Error: hw_chip_write_one: group %d from state %d does not fit its block-RAM window! ###\n",
			    index, start_state);
		return;
	}
	const int pair = (index - rh->group_split) / 2;
	char *dst = static_cast<char *>(window(rh, app_offset)) + VR_WIN_REGEX_BRAM +
		    static_cast<size_t>(VR_REGEX_BRAM_PAIR_BYTES) * pair + 256 * static_cast<size_t>(start_state);
	const char *src = group_table(rh, index);
	const size_t bytes = static_cast<size_t>(rh->dfa_size[index]) * 256;
	for (size_t at = 0; at < bytes; at += 8)
		*reinterpret_cast<volatile uint64_t *>(dst + at) = load64(src + at);
}

void hw_chip_write(regex_handler *rh, int app_offset)
{
	if (!can_write(rh, app_offset, "hw_qdr_write"))
		return;
	void *hw = window(rh, app_offset);
	const int split = rh->group_split;
	for (int k = split; k < rh->group_num; k++) {
		const int c = k - split;
		uint64_t v = 0;
		if (c % 2 == 0) {
			hw_chip_write_one(rh, k, app_offset, 0);
		} else {
			const int first = rh->dfa_size[k - 1];
			modify_dfa_state(group_table(rh, k), rh->dfa_size[k], first, 'c');
			hw_chip_write_one(rh, k, app_offset, first);
			v = static_cast<uint64_t>(first);
		}
		vr::set_reg64(hw, VR_REG_REGEX_BRAM_DESC(c), with_min_accept(v, rh->min_accept_state[k]));
		or_reg64(hw, VR_REG_REGEX_BRAM_MASK, mask_bit(c));
	}
}

void regex_hw_write(regex_handler *rh, int app_offset)
{
	if (!vr::regex::region_and_slot_ok(rh, app_offset, "regex_hw_write"))
		return;
	if (!vr::regex::groups_fit(rh)) {
		std::puts("### Error: regex_hw_write: the staged groups do not fit the card! ###");
		return;
	}
	void *hw = window(rh, app_offset);
	vr::set_reg32(hw, VR_REG_REGEX_CTRL, vr::reg32(hw, VR_REG_REGEX_CTRL) & ~VR_REGEX_ON);
	// The masks name this load's groups only: bits an earlier load with
	// more groups set would keep the card running its stale groups.
	vr::set_reg64(hw, VR_REG_REGEX_QDR_MASK, 0);
	vr::set_reg64(hw, VR_REG_REGEX_BRAM_MASK, 0);
	if (rh->group_split > 0)
		hw_qdr_write(rh, app_offset);
	if (rh->group_num > rh->group_split)
		hw_chip_write(rh, app_offset);
	// Every table store above is seen before the new sequence number: the
	// card re-reads its tables when the number changes.
	__atomic_thread_fence(__ATOMIC_RELEASE);
	vr::set_reg64(hw, VR_REG_REGEX_LOAD_SEQ, vr::reg64(hw, VR_REG_REGEX_LOAD_SEQ) + 1);
	vr::set_reg32(hw, VR_REG_REGEX_CTRL, vr::reg32(hw, VR_REG_REGEX_CTRL) | VR_REGEX_ON);
	vr::platform::wake_card(hw);
}

}  // extern "C"
