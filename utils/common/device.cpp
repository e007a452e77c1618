// The device handle: open, close, reset, and telling our cards apart.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "common_utils.h"
#include "platform.h"
#include "reg_access.h"

extern "C" {

int device_open(char *dev_name, dev_handler *dh)
{
	// A non-null hw_vaddr marks the handle as in use, so a handle must be zeroed before its first
	// open. Opening the same name again returns 1 and keeps the mappings.
	if (dh->hw_vaddr != nullptr) {
		if (dev_name != nullptr && std::strcmp(dev_name, dh->dev_name) == 0) {
			std::printf("%s have open before\n", dev_name);
			return 1;
		}
		std::printf("\nError: dev handler is used by %s\n", dh->dev_name);
		return -1;
	}
	if (dev_name != nullptr) {
		// Nothing is copied past the handle's 16 bytes.
		if (!vr::platform::ifname_ok(dev_name))
			return -1;
		std::memcpy(dh->dev_name, dev_name, std::strlen(dev_name) + 1);
	}

	dh->hw_vaddr = map_dev_mem(dev_name);
	if (dh->hw_vaddr == nullptr) {
		std::puts("\nError: can not map device mem!");
		return -1;
	}
	dh->flash_info = static_cast<dev_flash_info *>(map_flash_info(dev_name));
	if (dh->flash_info == nullptr) {
		std::puts("\nError: can not map flash info mem!");
		return -1;
	}
	dh->drv_info = static_cast<driver_info *>(map_driver_info(dev_name));
	if (dh->drv_info == nullptr) {
		std::puts("\nError: can not map driver info mem!");
		return -1;
	}
	return 1;
}

void device_close(dev_handler *dh)
{
	if (dh->hw_vaddr == nullptr)
		return;
	unmap_vaddr(dh->hw_vaddr, VR_DEV_MEM_SIZE);
	// This and drv_info may be null after an open that failed halfway; the register window is
	// released all the same.
	if (dh->flash_info != nullptr)
		unmap_vaddr(dh->flash_info, VR_FLASH_INFO_SIZE);
	if (dh->drv_info != nullptr)
		unmap_vaddr(dh->drv_info, VR_DRIVER_INFO_SIZE);
	// Zeroing makes a second close a no-op and lets the handle be opened again.
	std::memset(dh, 0, sizeof(*dh));
}

void device_reset(char *dev_name, int reset_flag)
{
	void *hw = map_dev_mem(dev_name);
	if (hw == nullptr) {
		std::printf("======WARNING: please make sure %s is a right device name!!!======\n",
			    dev_name);
		return;
	}
	const __u32 mac_ctrl = vr::reg32(hw, VR_REG_MAC_CTRL);
	// Ports and sending go off before the reset and come back only after it, with pauses that
	// block the caller for about three seconds.
	vr::set_reg32(hw, VR_REG_MAC_CTRL, mac_ctrl & ~VR_MAC_PORTS_MASK);
	(void)vr::reg64(hw, VR_REG_TX_CTRL);
	vr::set_reg64(hw, VR_REG_TX_CTRL, 0);
	::sleep(1);
	vr::set_reg32(hw, VR_REG_RESET, static_cast<__u32>(reset_flag));
	vr::platform::wake_card(hw);
	::sleep(2);
	vr::set_reg32(hw, VR_REG_MAC_CTRL, mac_ctrl);
	// The register is read afresh after the reset; its earlier value is not restored, and VR_TX_ON
	// is set even if it was clear before.
	vr::set_reg64(hw, VR_REG_TX_CTRL, vr::reg64(hw, VR_REG_TX_CTRL) | VR_TX_ON);
	vr::platform::wake_card(hw);
	unmap_vaddr(hw, VR_DEV_MEM_SIZE);
}

int is_vr_dev(char *dev_name)
{
	unsigned char mac[6];
	if (!vr::platform::interface_hwaddr(dev_name, mac))
		return -1;
	// Just the first two bytes decide; an unreadable address and a foreign one both give -1.
	return (mac[0] == 0x76 && mac[1] == 0x72) ? 1 : -1;
}

}  // extern "C"
