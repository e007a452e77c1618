// The regex region: mapping it, and the application slots.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "app_slot.h"
#include "lib_checks.h"
#include "reg_access.h"
#include "region_layout.h"
#include "regex_utils.h"
#include "range_request.h"

namespace {

// The regex region is one per card: the texts take no stream id.
const vr::SlotTexts kSlotTexts {"\nError: map regex handler failed!\n",
				"\nError: too many applications attached to regex handler!\n"};

}  // namespace

extern "C" {

void *regex_map_mem(char *dev_name)
{
	static const vr::RangeRequestTexts texts {
		"Error:regex_map_mem(), cannot create raw socket for ioctl!",
		"Error: regex_map_mem(), ioctl failed! ",
		"Error: regex_map_mem(), ioctl return physical addr NULL"};
	return vr::request_and_map(dev_name, VR_CMD_REGEX, 0, 2, 0, texts);
}

int regex_attach_handler(dev_handler *dh)
{
	if (!vr::handle_ok(dh))
		return -1;
	const vr::SlotClaim c = vr::attach_slot(dh, dh->regex_hdlr, &regex_handler::app_entries,
						[&] { return regex_map_mem(dh->dev_name); }, 0, kSlotTexts);
	if (!c.fresh)
		return c.slot;  // none free (-1), or already ours: not set up again
	const int slot = c.slot;
	regex_handler *rh = dh->regex_hdlr;
	rh->app_entries[slot].hw_vaddr = dh->hw_vaddr;

	// The card's block RAMs, for vr_regex stat; more than one counts as one.
	const int brams = static_cast<int>(static_cast<__u32>(vr::reg64(dh->hw_vaddr, VR_REG_REGEX_BRAM_NUM)));
	rh->blockram_num = brams > 1 ? 1 : brams;
	if (rh->blockram_num == 1)
		rh->blockram_size[0] = static_cast<__u32>(vr::reg64(dh->hw_vaddr, VR_REG_REGEX_BRAM_SIZES));

	if (rh->regex_size != 0)
		vr::regex::set_slot_addresses(rh, slot, true);
	return slot;
}

int regex_dettach_handler(dev_handler *dh)
{
	if (!vr::handle_ok(dh))
		return -1;
	regex_handler *rh = dh->regex_hdlr;
	if (rh == nullptr) {
		std::puts("### Error: detach NULL regex handler pointer! ###");
		return -1;
	}
	// The whole slot goes; its pid last, so the next owner finds it clean.
	return vr::detach_slot(dh, dh->regex_hdlr, &regex_handler::app_entries, &driver_info::regex_mem_size,
			       [&](int i) {
				       regex_app_entry &a = rh->app_entries[i];
				       a.hw_vaddr = nullptr;
				       a.regexes = nullptr;
				       std::memset(a.dfa, 0, sizeof(a.dfa));
				       std::memset(a.accept, 0, sizeof(a.accept));
				       __atomic_store_n(&a.pid, 0, __ATOMIC_RELEASE);
			       });
}

}  // extern "C"
