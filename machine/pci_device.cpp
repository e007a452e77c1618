/*
 * Keeps a card's configuration space as a byte array, which the constructor fills with a header
 * and one PCI Express capability. Identity, link state and capability presence live only in those
 * bytes, so the setters and the PCI core's config accesses work on the same data. Each config_read
 * or config_write locks for itself.
 */
#include "pci_device.h"

namespace vr::sim {
namespace {

constexpr int kCommand = 0x04;
constexpr int kStatus = 0x06;
constexpr uint16_t kStatusCapList = 0x10;
constexpr int kClass = 0x09;
constexpr int kBar0 = 0x10;
constexpr int kCapPtr = 0x34;
constexpr uint8_t kCapIdPcie = 0x10;
constexpr uint32_t kBarMem64 = 0x4;
constexpr int kLinkCap = 0x0C;

}  // namespace

PciDevice::PciDevice(uint64_t bar_phys, void *bar, DeviceModel *model)
	: bar_phys_(bar_phys), bar_(bar), model_(model)
{
	set_identity(kVendor, kDevice);
	config_write(kCommand, 2, 0);
	config_write(kClass, 1, 0);                 // programming interface
	config_write(kClass + 1, 2, 0x0200);        // network, Ethernet
	// The address is split over two registers, with the 64-bit flag in the low one: 0x108000000 is
	// stored as 0x08000004 and 0x1.
	config_write(kBar0, 4, static_cast<uint32_t>(bar_phys) | kBarMem64);
	config_write(kBar0 + 4, 4, static_cast<uint32_t>(bar_phys >> 32));
	config_write(kPcieCap, 1, kCapIdPcie);
	config_write(kPcieCap + 1, 1, 0);           // last capability
	config_write(kPcieCap + 2, 2, 0x0002);      // version 2, endpoint
	// Speed 2 and width 8 encode as 0x82.
	config_write(kPcieCap + kLinkCap, 4, link_status(2, 8));
	set_pcie_capability(true);
	set_link(link_status(2, 8));
}

void PciDevice::set_identity(uint16_t vendor, uint16_t device)
{
	config_write(0x00, 2, vendor);
	config_write(0x02, 2, device);
}

uint32_t PciDevice::config_read(int where, int size) const
{
	std::lock_guard<std::mutex> g(lock_);
	uint32_t v = 0;
	// A read running past the end gets zeros there: 4 bytes at 254 return two real bytes in the
	// low half.
	for (int i = 0; i < size; i++)
		if (where + i >= 0 && where + i < kConfigSize)
			v |= static_cast<uint32_t>(config_[where + i]) << (8 * i);
	return v;
}

void PciDevice::config_write(int where, int size, uint32_t value)
{
	std::lock_guard<std::mutex> g(lock_);
	for (int i = 0; i < size; i++)
		if (where + i >= 0 && where + i < kConfigSize)
			config_[where + i] = static_cast<uint8_t>(value >> (8 * i));
}

void PciDevice::set_pcie_capability(bool present)
{
	uint16_t status = read16(kStatus);
	// Hides or shows the capability without erasing it, so its link status survives.
	status = present ? (status | kStatusCapList) : (status & ~kStatusCapList);
	config_write(kStatus, 2, status);
	config_write(kCapPtr, 1, present ? kPcieCap : 0);
}

void PciDevice::set_link(uint16_t lnksta)
{
	config_write(kPcieCap + kLinkStatus, 2, lnksta);
}

uint16_t PciDevice::link() const
{
	return read16(kPcieCap + kLinkStatus);
}

}  // namespace vr::sim
