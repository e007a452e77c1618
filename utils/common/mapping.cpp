// Physical ranges of the card: the register window, the flash and driver
// information regions, and PCI memory found through the kernel's list.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common_utils.h"
#include "platform.h"
#include "range_request.h"

namespace {

// map_dev_mem, map_flash_info and map_driver_info are one procedure.
void *map_common_range(char *dev_name, unsigned long cmd, unsigned long size,
		       const char *ioctl_failed, const char *zero_addr,
		       vr::platform::MemorySource *mem = nullptr)
{
	if (dev_name == nullptr) {
		std::puts("Error: template_code:mmap_hw_mem(), device name error!");
		return nullptr;
	}
	const vr::RangeRequestTexts texts {
		"Error: template_code:mmap_hw_mem(),         cannot create raw socket "
		"when opening device!",
		ioctl_failed, zero_addr};
	vr::Range r;
	if (!vr::request_range(dev_name, cmd, 0, 1, static_cast<int>(size), &r, texts))
		return nullptr;
	if (mem != nullptr)
		*mem = r.mem;
	return vr::map_range(r);
}

}  // namespace

namespace vr {

void *map_range(const Range &r)
{
	int fd = platform::mem_open(r.mem);
	if (fd < 0) {
		note_failure("Cause: cannot open " + r.mem.path + ": " + std::strerror(errno));
		std::puts("Error: template_code:mmap_hw_mem(),         can not open mem "
			  "device for mmap!");
		return nullptr;
	}
	// The int is widened as it is: a negative size cannot be mapped.
	void *p = ::mmap(nullptr, static_cast<size_t>(static_cast<long>(r.size)), PROT_READ | PROT_WRITE,
			 platform::mem_map_flags(r.mem), fd, static_cast<off_t>(r.paddr));
	const int err = errno;
	::close(fd);
	if (p == MAP_FAILED) {
		note_failure("Cause: cannot map " + r.mem.path + ": " + std::strerror(err));
		std::puts("\nError: mmap failed!");
		return nullptr;
	}
	note_failure("");
	return p;
}

void *map_pci_range(const char *list_path, const char *bus_id, const platform::MemorySource &mem)
{
	FILE *f = std::fopen(list_path, "re");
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
	return map_range({static_cast<__u64>(addr), static_cast<int>(size), mem});
}

}  // namespace vr

extern "C" {

// A physical range of the kernel's memory device.  The libraries map what
// a control request answered with map_range, from the memory it named.
void *map_paddr(__u64 paddr, int mem_size)
{
	return vr::map_range({paddr, mem_size, vr::platform::kernel_memory()});
}

void unmap_vaddr(void *vaddr, int mem_size)
{
	vr::platform::forget_window(vaddr);
	(void)::munmap(vaddr, static_cast<size_t>(static_cast<long>(mem_size)));
}

void *map_dev_mem(char *dev_name)
{
	vr::platform::MemorySource mem = vr::platform::kernel_memory();
	void *hw = map_common_range(dev_name, VR_CMD_DEV_MEM, VR_DEV_MEM_SIZE,
				    "Error: map_dev_mem(), ioctl failed! ",
				    "Error: map_dev_mem(), ioctl return physical addr NULL", &mem);
	// A virtual card's thread sleeps when idle: the libraries wake it
	// after the stores it must act on.
	if (hw != nullptr && mem.backend == &vr::platform::virtual_backend)
		vr::platform::note_virtual_window(hw);
	return hw;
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
	return vr::map_pci_range(vr::platform::kPciDevices, bus_id, vr::platform::kernel_memory());
}

}  // extern "C"
