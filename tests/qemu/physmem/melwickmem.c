/* melwickmem: the physical-memory character device the libraries map the
 * card through, for the QEMU bench (a platform would ship its own).
 *
 * /dev/melwickmem, root only.  mmap(len, offset P) maps physical addresses
 * P .. P + len - 1 into the caller: the card's register window (PCI memory,
 * mapped uncached so that stores reach the card in program order) and the
 * module's regions (RAM the module has marked reserved, mapped cached like
 * the module's own view of it).  Only shared mappings are allowed; the
 * mapping stays valid after the descriptor is closed.  There is no read or
 * write: the libraries only map. */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/fs.h>
#include <linux/miscdevice.h>
#include <linux/mm.h>
#include <linux/capability.h>
#include <linux/ioport.h>
#include <asm/processor.h>

MODULE_DESCRIPTION("physical memory by mmap offset, for the virelan bench");
MODULE_LICENSE("GPL");

static int melwickmem_open(struct inode *inode, struct file *file)
{
	(void)inode;
	(void)file;
	return capable(CAP_SYS_RAWIO) ? 0 : -EPERM;
}

/* True when every page of [pfn, pfn + pages) is system RAM. */
static bool melwickmem_is_ram(unsigned long pfn, unsigned long pages)
{
	return region_intersects(PFN_PHYS(pfn), pages << PAGE_SHIFT,
				 IORESOURCE_SYSTEM_RAM, IORES_DESC_NONE) == REGION_INTERSECTS;
}

static int melwickmem_mmap(struct file *file, struct vm_area_struct *vma)
{
	unsigned long size = vma->vm_end - vma->vm_start;
	unsigned long pages = size >> PAGE_SHIFT;
	unsigned long pfn = vma->vm_pgoff;
	pgprot_t prot = vma->vm_page_prot;

	(void)file;
	if (!(vma->vm_flags & VM_SHARED))
		return -EINVAL;
	/* the range must lie within the physical address space */
	if (pfn + pages < pfn ||
	    pfn + pages > 1UL << (boot_cpu_data.x86_phys_bits - PAGE_SHIFT))
		return -EINVAL;
	if (!melwickmem_is_ram(pfn, pages))
		prot = pgprot_noncached(prot);
	return remap_pfn_range(vma, vma->vm_start, pfn, size, prot);
}

static const struct file_operations melwickmem_fops = {
	.owner = THIS_MODULE,
	.open = melwickmem_open,
	.mmap = melwickmem_mmap,
	.llseek = noop_llseek,
};

static struct miscdevice melwickmem_dev = {
	.minor = MISC_DYNAMIC_MINOR,
	.name = "melwickmem",
	.fops = &melwickmem_fops,
	.mode = 0600,
};

module_misc_device(melwickmem_dev);
