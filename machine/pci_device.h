// One card on the machine's PCI bus: its identity, configuration space (a
// standard header with a PCI Express capability whose Link Status is
// configurable), region 0 (the 128 MiB register window in the physical
// memory file) and the device model behind that window.  The kernel
// stand-in's PCI core binds drivers to these (kshim/kshim_machine.h).
#ifndef VR_SIM_PCI_DEVICE_H
#define VR_SIM_PCI_DEVICE_H

#include <array>
#include <cstdint>
#include <mutex>

#include "device_model.h"

namespace vr::sim {

class PciDevice {
public:
	static constexpr uint16_t kVendor = 0x5652;
	static constexpr uint16_t kDevice = 0x3c91;
	static constexpr uint64_t kBarSize = 128ull << 20;
	static constexpr int kPcieCap = 0x40;      // capability offset
	static constexpr int kLinkStatus = 0x12;   // within the capability
	static constexpr int kConfigSize = 256;

	// Link Status value: speed code (1 = 2.5 GT/s, 2 = 5 GT/s), width in
	// lanes, link training bit.
	static constexpr uint16_t link_status(unsigned speed, unsigned width, bool training = false)
	{
		return static_cast<uint16_t>((speed & 0xF) | (width & 0x3F) << 4 | (training ? 0x800 : 0));
	}

	// bar: the machine's pointer to the window at physical bar_phys.
	PciDevice(uint64_t bar_phys, void *bar, DeviceModel *model);

	uint16_t vendor() const { return read16(0x00); }
	uint16_t device() const { return read16(0x02); }
	void set_identity(uint16_t vendor, uint16_t device);

	// Region 0 as the PCI core reports it (start, length; length 0 reports
	// start and end 0).  The window itself stays 128 MiB.
	uint64_t bar_phys() const { return bar_phys_; }
	uint64_t bar_len() const { return bar_len_; }
	void set_bar_len(uint64_t len) { bar_len_ = len; }
	void *bar() const { return bar_; }
	DeviceModel *model() const { return model_; }

	// Configuration space, little-endian; size 1, 2 or 4.
	uint32_t config_read(int where, int size) const;
	void config_write(int where, int size, uint32_t value);

	// With or without the PCI Express capability (default: with).
	void set_pcie_capability(bool present);
	void set_link(uint16_t lnksta);
	uint16_t link() const;

	// Knobs of the PCI core: the error pci_enable_device returns (0 = it
	// works), the widest DMA mask the platform accepts.
	int enable_error = 0;
	unsigned dma_bits = 64;

private:
	uint16_t read16(int where) const { return static_cast<uint16_t>(config_read(where, 2)); }

	mutable std::mutex lock_;
	std::array<uint8_t, kConfigSize> config_ {};
	uint64_t bar_phys_;
	uint64_t bar_len_ = kBarSize;
	void *bar_;
	DeviceModel *model_;
};

}  // namespace vr::sim

#endif  // VR_SIM_PCI_DEVICE_H
