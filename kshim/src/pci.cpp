// The PCI core over the machine's cards, DMA masks, the register window
// mapping and its accessors.  Every register access of the module reaches
// the card's device model: before_read before a load, after_write after a
// store.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "device_model.h"
#include "internal.h"
#include "kshim_machine.h"
#include "pci_device.h"
#include "kshim/kapi_pci.h"

namespace {

// The driver only sees the embedded pdev; card_of gets back to the Card through pdev.kshim. That
// pointer must stay valid while the list grows, which is why g_cards holds unique_ptrs and not
// Cards.
struct Card {
	vr::sim::PciDevice *hw;
	struct pci_dev pdev;
	bool enabled = false;
	bool regions = false;
	struct pci_driver *driver = nullptr;
	// Stays 0 until a probe has run, so 0 with no driver means that no table matched, not that a
	// probe succeeded.
	int probe_result = 0;
};

// Guards the card list. It is not held while a driver's probe or remove runs, because those may
// call ioremap, which locks it too. Where both locks are needed, this one comes before g_map_lock.
std::mutex g_bus_lock;
std::vector<std::unique_ptr<Card>> g_cards;

struct Mapping {
	char *base;
	size_t len;
	vr::sim::DeviceModel *model;
};
// Register accesses take it shared and so run in parallel; ioremap and iounmap take it
// exclusively.
std::shared_mutex g_map_lock;
std::vector<Mapping> g_maps;

// Works only for a pci_dev that kshim_pci_add set up, since nothing else here fills in kshim.
Card &card_of(const struct pci_dev *dev)
{
	return *static_cast<Card *>(dev->kshim);
}

bool matches(const struct pci_device_id *id, const struct pci_dev *dev)
{
	return (id->vendor == PCI_ANY_ID || id->vendor == dev->vendor) &&
	       (id->device == PCI_ANY_ID || id->device == dev->device) &&
	       (id->subvendor == PCI_ANY_ID || id->subvendor == dev->subsystem_vendor) &&
	       (id->subdevice == PCI_ANY_ID || id->subdevice == dev->subsystem_device);
}

const struct pci_device_id *match_table(const struct pci_driver *drv, const struct pci_dev *dev)
{
	// An entry with vendor 0 ends the table, so a driver's id_table must be non-null and carry
	// that terminator. The first matching entry wins.
	for (const struct pci_device_id *id = drv->id_table; id->vendor != 0; id++)
		if (matches(id, dev))
			return id;
	return nullptr;
}

// Identity and region 0 as the card reports them now.
void sync_from_hw(Card &c)
{
	vr::sim::PciDevice *hw = c.hw;
	c.pdev.vendor = hw->vendor();
	c.pdev.device = hw->device();
	// The subsystem ids repeat the main ids, so a table entry that names other subsystem ids does
	// not match.
	c.pdev.subsystem_vendor = hw->vendor();
	c.pdev.subsystem_device = hw->device();
	// Cleared first so that a card with bar length 0 shows start, end and flags all 0.
	std::memset(&c.pdev.resource[0], 0, sizeof(c.pdev.resource[0]));
	if (hw->bar_len() != 0) {
		c.pdev.resource[0].start = hw->bar_phys();
		// The end is inclusive: a 0x8000000-byte window at 0x8000000 ends at 0xFFFFFFF.
		c.pdev.resource[0].end = hw->bar_phys() + hw->bar_len() - 1;
		c.pdev.resource[0].flags = IORESOURCE_MEM;
	}
}

// The mapping that holds [addr, addr + width), with the offset into it.
vr::sim::DeviceModel *find_reg(const volatile void *addr, unsigned width, uint64_t *off)
{
	const char *a = static_cast<const char *>(const_cast<const void *>(addr));
	// The lock is dropped on return, so the model's hooks run without it.
	std::shared_lock<std::shared_mutex> g(g_map_lock);
	for (const Mapping &m : g_maps) {
		// The comparison with base comes first so that the subtraction cannot go negative. In a
		// window of 0x1000 bytes, a 4-byte access at 0xFFC fits and an 8-byte one there does not.
		if (a >= m.base && static_cast<size_t>(a - m.base) + width <= m.len) {
			*off = static_cast<uint64_t>(a - m.base);
			return m.model;
		}
	}
	kshim_internal::bug("register access outside every mapped window");
}

template <typename T>
T reg_read(const volatile void *addr)
{
	uint64_t off;
	vr::sim::DeviceModel *model = find_reg(addr, sizeof(T), &off);
	// The hook must precede the load, or the caller would get the value from before the model's
	// refresh.
	if (model != nullptr)
		model->before_read(off, sizeof(T));
	return __atomic_load_n(static_cast<const volatile T *>(addr), __ATOMIC_SEQ_CST);
}

template <typename T>
void reg_write(T value, volatile void *addr)
{
	uint64_t off;
	vr::sim::DeviceModel *model = find_reg(addr, sizeof(T), &off);
	// The store comes first because after_write promises the model that the value is already in
	// memory.
	__atomic_store_n(static_cast<volatile T *>(addr), value, __ATOMIC_SEQ_CST);
	if (model != nullptr)
		model->after_write(off, sizeof(T), value);
}

}  // namespace

void kshim_pci_add(vr::sim::PciDevice *hw)
{
	std::lock_guard<std::mutex> g(g_bus_lock);
	auto c = std::make_unique<Card>();
	c->hw = hw;
	std::memset(&c->pdev, 0, sizeof(c->pdev));
	// The bus number is the card's position counted from 1, in hex: the first card is
	// 0000:01:00.0, the seventeenth 0000:11:00.0.
	std::snprintf(c->pdev.dev.kshim_name, sizeof(c->pdev.dev.kshim_name), "0000:%02zx:00.0",
		      g_cards.size() + 1);
	c->pdev.kshim = c.get();
	g_cards.push_back(std::move(c));
}

bool kshim_pci_bound(const vr::sim::PciDevice *hw)
{
	std::lock_guard<std::mutex> g(g_bus_lock);
	for (const auto &c : g_cards)
		if (c->hw == hw)
			return c->driver != nullptr;
	return false;
}

// A card that is not on the bus gives 0, the same as one never probed; kshim_pci_bound tells
// success apart.
int kshim_pci_probe_result(const vr::sim::PciDevice *hw)
{
	std::lock_guard<std::mutex> g(g_bus_lock);
	for (const auto &c : g_cards)
		if (c->hw == hw)
			return c->probe_result;
	return 0;
}

const char *dev_name(const struct device *dev)
{
	return dev->kshim_name;
}

int pci_register_driver(struct pci_driver *drv)
{
	std::vector<Card *> cards;
	{
		// Copies the pointers and lets the lock go, since a probe that calls ioremap would
		// otherwise block on this non-recursive mutex.
		std::lock_guard<std::mutex> g(g_bus_lock);
		for (const auto &c : g_cards)
			cards.push_back(c.get());
	}
	for (Card *c : cards) {
		// A bound card keeps the identity and resource its driver was probed with; only unbound
		// cards pick up changes.
		if (c->driver == nullptr)
			sync_from_hw(*c);
		const struct pci_device_id *id = match_table(drv, &c->pdev);
		if (c->driver != nullptr || id == nullptr)
			continue;
		c->probe_result = drv->probe(&c->pdev, id);
		// A failed probe leaves the card unbound, so a later registration can try it again. The
		// failure shows only in probe_result, as registration itself returns 0 regardless.
		if (c->probe_result == 0)
			c->driver = drv;
	}
	return 0;
}

void pci_unregister_driver(struct pci_driver *drv)
{
	std::vector<Card *> cards;
	{
		std::lock_guard<std::mutex> g(g_bus_lock);
		for (const auto &c : g_cards)
			cards.push_back(c.get());
	}
	for (Card *c : cards) {
		if (c->driver != drv)
			continue;
		if (drv->remove != nullptr)
			drv->remove(&c->pdev);
		// Cleared after remove, so the card still counts as bound while that callback runs.
		c->driver = nullptr;
	}
}

int pci_enable_device(struct pci_dev *dev)
{
	Card &c = card_of(dev);
	if (c.hw->enable_error != 0)
		return c.hw->enable_error;
	c.enabled = true;
	return 0;
}

void pci_disable_device(struct pci_dev *dev)
{
	card_of(dev).enabled = false;
}

void pci_set_master(struct pci_dev *dev)
{
	(void)dev;
}

int pci_request_regions(struct pci_dev *dev, const char *name)
{
	(void)name;
	Card &c = card_of(dev);
	// One claim at a time: a second request fails until pci_release_regions is called.
	if (c.regions)
		return -EBUSY;
	c.regions = true;
	return 0;
}

void pci_release_regions(struct pci_dev *dev)
{
	card_of(dev).regions = false;
}

// The config accessors return 0 whatever the offset; bytes outside the 256-byte space read as 0
// and writes to them are dropped by PciDevice.
int pci_read_config_byte(const struct pci_dev *dev, int where, u8 *val)
{
	*val = static_cast<u8>(card_of(dev).hw->config_read(where, 1));
	return 0;
}

int pci_read_config_word(const struct pci_dev *dev, int where, u16 *val)
{
	*val = static_cast<u16>(card_of(dev).hw->config_read(where, 2));
	return 0;
}

int pci_read_config_dword(const struct pci_dev *dev, int where, u32 *val)
{
	*val = card_of(dev).hw->config_read(where, 4);
	return 0;
}

int pci_write_config_byte(const struct pci_dev *dev, int where, u8 val)
{
	card_of(dev).hw->config_write(where, 1, val);
	return 0;
}

int pci_write_config_word(const struct pci_dev *dev, int where, u16 val)
{
	card_of(dev).hw->config_write(where, 2, val);
	return 0;
}

int pci_write_config_dword(const struct pci_dev *dev, int where, u32 val)
{
	card_of(dev).hw->config_write(where, 4, val);
	return 0;
}

u8 pci_find_capability(struct pci_dev *dev, int cap)
{
	vr::sim::PciDevice *hw = card_of(dev).hw;
	if (!(hw->config_read(PCI_STATUS, 2) & PCI_STATUS_CAP_LIST))
		return 0;
	unsigned pos = hw->config_read(PCI_CAPABILITY_LIST, 1) & ~3u;
	// Capabilities lie above the 64-byte header, so a pointer below 0x40 ends the list, and 48
	// steps, one per dword of the remaining 192 bytes, stop a list that loops. With the default
	// card the pointer is 0x40 and the id there is 0x10; any other id follows the next pointer, 0,
	// and returns 0.
	for (int ttl = 48; pos >= 0x40 && ttl > 0; ttl--) {
		if (hw->config_read(static_cast<int>(pos), 1) == static_cast<u32>(cap))
			return static_cast<u8>(pos);
		pos = hw->config_read(static_cast<int>(pos) + 1, 1) & ~3u;
	}
	return 0;
}

static int set_mask(struct device *dev, u64 mask)
{
	struct pci_dev *pdev = container_of(dev, struct pci_dev, dev);
	unsigned bits = card_of(pdev).hw->dma_bits;
	// With dma_bits 32, a mask of 0xFFFFFFFF passes and a 64-bit mask gets -EIO. At 64 bits no
	// mask is too wide. The accepted mask is not stored.
	if (bits < 64 && mask > DMA_BIT_MASK(bits))
		return -EIO;
	return 0;
}

int dma_set_mask(struct device *dev, u64 mask)
{
	return set_mask(dev, mask);
}

int dma_set_coherent_mask(struct device *dev, u64 mask)
{
	return set_mask(dev, mask);
}

void __iomem *ioremap(phys_addr_t offset, size_t size)
{
	std::lock_guard<std::mutex> g(g_bus_lock);
	for (const auto &c : g_cards) {
		vr::sim::PciDevice *hw = c->hw;
		// Checked against the full window, not bar_len, so a shortened bar_len does not limit
		// mapping. Testing size first keeps the later subtraction from wrapping: 0x1000 bytes fit
		// at offset 0x7FFF000 but not one byte further.
		if (offset >= hw->bar_phys() && size <= vr::sim::PciDevice::kBarSize &&
		    offset - hw->bar_phys() <= vr::sim::PciDevice::kBarSize - size) {
			char *base = static_cast<char *>(hw->bar()) + (offset - hw->bar_phys());
			std::unique_lock<std::shared_mutex> m(g_map_lock);
			g_maps.push_back({base, size, hw->model()});
			return base;
		}
	}
	return nullptr;
}

void iounmap(volatile void __iomem *addr)
{
	std::unique_lock<std::shared_mutex> m(g_map_lock);
	for (auto it = g_maps.begin(); it != g_maps.end(); ++it) {
		// Needs the exact address ioremap returned, and drops one entry: a range mapped twice must
		// be unmapped twice.
		if (it->base == const_cast<void *>(addr)) {
			g_maps.erase(it);
			return;
		}
	}
	kshim_internal::bug("iounmap of an address not mapped");
}

u32 readl(const volatile void __iomem *addr) { return reg_read<u32>(addr); }
u64 readq(const volatile void __iomem *addr) { return reg_read<u64>(addr); }
void writel(u32 value, volatile void __iomem *addr) { reg_write<u32>(value, addr); }
void writeq(u64 value, volatile void __iomem *addr) { reg_write<u64>(value, addr); }

void kshim_internal::reset_pci()
{
	{
		// Released before the bus lock is taken, since holding both in this order would be the
		// reverse of ioremap's.
		std::unique_lock<std::shared_mutex> m(g_map_lock);
		g_maps.clear();
	}
	std::lock_guard<std::mutex> g(g_bus_lock);
	// Destroys the Cards, so every pci_dev pointer handed to a driver is dead from here on.
	g_cards.clear();
}
