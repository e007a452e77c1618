// Physical ranges of the card: the register window, the flash and driver
// information regions, and PCI memory found through the kernel's list.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common_utils.h"
#include "platform.h"
#include "range_request.h"

namespace {

// map_dev_mem, map_flash_info and map_driver_info are one procedure.
void *map_common_range(char *dev_name, unsigned long cmd, unsigned long size,
		       const char *ioctl_failed, const char *zero_addr)
{
	if (dev_name == nullptr) {
		std::puts("Error: template_code:mmap_hw_mem(), device name error!");
		return nullptr;
	}
	const vr::RangeRequestTexts texts {
		"Error: template_code:mmap_hw_mem(),         cannot create raw socket "
		"when opening device!",
		ioctl_failed, zero_addr};
	return vr::request_and_map(dev_name, cmd, 0, 1, static_cast<int>(size), texts);
}

}  // namespace

extern "C" {

void *map_paddr(__u64 paddr, int mem_size)
{
	int fd = vr::platform::mem_open();
	if (fd < 0) {
		std::puts("Error: template_code:mmap_hw_mem(),         can not open mem "
			  "device for mmap!");
		return nullptr;
	}
	// The int is widened as it is: a negative size cannot be mapped.
	void *p = ::mmap(nullptr, static_cast<size_t>(static_cast<long>(mem_size)),
			 PROT_READ | PROT_WRITE, vr::platform::mem_map_flags(), fd,
			 static_cast<off_t>(paddr));
	::close(fd);
	if (p == MAP_FAILED) {
		std::puts("\nError: mmap failed!");
		return nullptr;
	}
	return p;
}

void unmap_vaddr(void *vaddr, int mem_size)
{
	(void)::munmap(vaddr, static_cast<size_t>(static_cast<long>(mem_size)));
}

void *map_dev_mem(char *dev_name)
{
	return map_common_range(dev_name, VR_CMD_DEV_MEM, VR_DEV_MEM_SIZE,
				"Error: map_dev_mem(), ioctl failed! ",
				"Error: map_dev_mem(), ioctl return physical addr NULL");
}

void *map_flash_info(char *dev_name)
{
	return map_common_range(dev_name, VR_CMD_FLASH_INFO, VR_FLASH_INFO_SIZE,
				"Error: map_flash_info(), ioctl failed! ",
				"Error: map_flash_info(), ioctl return physical addr NULL");
}

void *map_driver_info(char *dev_name)
{
	return map_common_range(dev_name, VR_CMD_DRIVER_INFO, VR_DRIVER_INFO_SIZE,
				"Error: map_driver_info(), ioctl failed! ",
				"Error: map_driver_info(), ioctl return physical addr NULL");
}

void *map_pci_mem(char *bus_id)
{
	FILE *f = std::fopen(vr::platform::pci_devices_path(), "re");
	if (f == nullptr) {
		std::puts("\nError: cannot open proc pci file!");
		std::exit(-1);
	}
	unsigned long long addr = 0, size = 0;
	const size_t id_len = std::strlen(bus_id);
	char line[512];
	while (std::fgets(line, sizeof(line), f) != nullptr) {
		if (std::strncmp(line, bus_id, id_len) != 0)
			continue;
		// Fields, as the kernel prints them: bus/devfn, vendor/device, irq,
		// seven range starts, seven range sizes.  The fourth is the first
		// range's start, the eleventh its size.
		unsigned long long field[11] = {};
		int n = 0;
		for (char *save = nullptr, *tok = ::strtok_r(line, " \t\n", &save);
		     tok != nullptr && n < 11; tok = ::strtok_r(nullptr, " \t\n", &save))
			field[n++] = std::strtoull(tok, nullptr, 16);
		if (n == 11) {
			addr = field[3];
			size = field[10];
		}
		break;
	}
	std::fclose(f);
	if (addr == 0 || size == 0) {
		std::puts("\nError: cannot find pci device!");
		std::exit(-1);
	}
	return map_paddr(static_cast<__u64>(addr), static_cast<int>(size));
}

}  // extern "C"
