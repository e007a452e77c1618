/* Kernel stand-in: devices, the PCI core, configuration space, DMA masks,
 * the register window mapping and its accessors.  Every register access goes
 * through the card's device model hooks (machine/device_model.h). */
#ifndef KSHIM_KAPI_PCI_H
#define KSHIM_KAPI_PCI_H

#include "kapi_core.h"

/* Gives a driver the kernel's PCI interface. The driver registers an ID table with probe and
   remove callbacks; probe typically enables the device, claims its regions, maps a resource with
   ioremap and keeps its own state in driver_data. Registers are then reached through the read and
   write accessors, and configuration space through calls of its own. Removal undoes these steps in
   reverse order. */
KSHIM_C_BEGIN

struct device {
	char kshim_name[32];
	struct device *parent;
	void *driver_data;
};

const char *dev_name(const struct device *dev);
static inline void *dev_get_drvdata(const struct device *dev) { return dev->driver_data; }
static inline void dev_set_drvdata(struct device *dev, void *data) { dev->driver_data = data; }

#define IORESOURCE_MEM 0x00000200
struct resource {
	resource_size_t start;
	/* The last address, inclusive: start 0xF0000000 and end 0xF000FFFF make a length of 0x10000. */
	resource_size_t end;
	unsigned long flags;
};

#define PCI_ANY_ID (~0U)
#define PCI_NUM_RESOURCES 6

/* A table of these ends with an all-zero entry, which is how the kernel's convention marks its
   length. */
struct pci_device_id {
	__u32 vendor, device;
	__u32 subvendor, subdevice;
	/* The trailing underscores avoid the C++ keyword class, since C++ sources include this header
	   too. */
	__u32 class_, class_mask;
	unsigned long driver_data;
};
/* Leaves class_, class_mask and driver_data zero; a zero mask compares no class bits, so the entry
   does not depend on the class. */
#define PCI_DEVICE(vend, dev)                                                  \
	.vendor = (vend), .device = (dev), .subvendor = PCI_ANY_ID,            \
	.subdevice = PCI_ANY_ID

struct pci_dev {
	/* Embedded, not pointed to, so container_of can lead from this struct device back to its
	   pci_dev. */
	struct device dev;
	unsigned short vendor;
	unsigned short device;
	unsigned short subsystem_vendor;
	unsigned short subsystem_device;
	unsigned int devfn;
	struct resource resource[PCI_NUM_RESOURCES];
	void *kshim;              /* the machine's device */
};

struct pci_driver {
	const char *name;
	const struct pci_device_id *id_table;
	/* Returns 0 to accept the device, or a negative error code to decline it. */
	int (*probe)(struct pci_dev *dev, const struct pci_device_id *id);
	void (*remove)(struct pci_dev *dev);
};

int pci_register_driver(struct pci_driver *drv);
void pci_unregister_driver(struct pci_driver *drv);
int pci_enable_device(struct pci_dev *dev);
void pci_disable_device(struct pci_dev *dev);
void pci_set_master(struct pci_dev *dev);
int pci_request_regions(struct pci_dev *dev, const char *name);
void pci_release_regions(struct pci_dev *dev);

#define pci_resource_start(dev, bar) ((dev)->resource[(bar)].start)
#define pci_resource_end(dev, bar) ((dev)->resource[(bar)].end)
/* An end of 0 marks an unused resource; without that case the inclusive formula would report a
   length of 1. */
#define pci_resource_len(dev, bar)                                             \
	((pci_resource_end(dev, bar) == 0) ? 0 :                               \
	 (pci_resource_end(dev, bar) - pci_resource_start(dev, bar) + 1))

/* Uses the same pointer as dev_get_drvdata on the embedded device, so a value set through either
   pair is seen by both. */
static inline void *pci_get_drvdata(struct pci_dev *dev) { return dev->dev.driver_data; }
static inline void pci_set_drvdata(struct pci_dev *dev, void *data) { dev->dev.driver_data = data; }
static inline const char *pci_name(const struct pci_dev *dev) { return dev_name(&dev->dev); }

int pci_read_config_byte(const struct pci_dev *dev, int where, u8 *val);
int pci_read_config_word(const struct pci_dev *dev, int where, u16 *val);
int pci_read_config_dword(const struct pci_dev *dev, int where, u32 *val);
int pci_write_config_byte(const struct pci_dev *dev, int where, u8 val);
int pci_write_config_word(const struct pci_dev *dev, int where, u16 val);
int pci_write_config_dword(const struct pci_dev *dev, int where, u32 val);
/* Gives the capability's offset, or 0 if the device has none. The PCI_EXP offsets below are
   relative to it: with the capability at 0x40, the link status is at 0x52. */
u8 pci_find_capability(struct pci_dev *dev, int cap);

/* Configuration space registers (the standard header and the PCI Express
 * capability). */
#define PCI_COMMAND 0x04
#define PCI_STATUS 0x06
#define PCI_STATUS_CAP_LIST 0x10
#define PCI_CACHE_LINE_SIZE 0x0c
#define PCI_LATENCY_TIMER 0x0d
#define PCI_BASE_ADDRESS_0 0x10
#define PCI_ROM_ADDRESS 0x30
#define PCI_CAPABILITY_LIST 0x34
#define PCI_CAP_ID_EXP 0x10
#define PCI_EXP_DEVCTL 0x08
#define PCI_EXP_LNKCTL 0x10
#define PCI_EXP_LNKCTL_ASPMC 0x0003
#define PCI_EXP_LNKSTA 0x12
#define PCI_EXP_LNKSTA_CLS 0x000f
/* Mask first, then shift: a link status of 0x0083 gives 0x80 >> 4, a width of 8 lanes, with speed
   code 3 in the low bits. */
#define PCI_EXP_LNKSTA_NLW 0x03f0
#define PCI_EXP_LNKSTA_NLW_SHIFT 4
#define PCI_EXP_LNKSTA_LT 0x0800

/* ---- DMA masks ------------------------------------------------------ */
#define DMA_BIT_MASK(n) (((n) == 64) ? ~0ULL : ((1ULL << (n)) - 1))
/* Takes a mask of usable address bits, such as DMA_BIT_MASK(32) = 0xFFFFFFFF. That macro treats 64
   apart because shifting a 64-bit value by 64 is undefined. */
int dma_set_mask(struct device *dev, u64 mask);
int dma_set_coherent_mask(struct device *dev, u64 mask);

/* ---- the register window -------------------------------------------- */
void __iomem *ioremap(phys_addr_t offset, size_t size);
/* Takes the pointer that ioremap returned; the window must not be accessed after this. */
void iounmap(volatile void __iomem *addr);

u32 readl(const volatile void __iomem *addr);
u64 readq(const volatile void __iomem *addr);
/* The value comes first and the address second, as in the kernel. */
void writel(u32 value, volatile void __iomem *addr);
void writeq(u64 value, volatile void __iomem *addr);

KSHIM_C_END

#endif /* KSHIM_KAPI_PCI_H */
