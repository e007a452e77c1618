/* Kernel stand-in: the page allocator over the machine's RAM, the linear
 * map, page flags, NUMA topology, online CPUs and user-memory copies. */
#ifndef KSHIM_KAPI_MM_H
#define KSHIM_KAPI_MM_H

#include "kapi_core.h"

KSHIM_C_BEGIN

#define PAGE_SHIFT 12
#define PAGE_SIZE (1UL << PAGE_SHIFT)
#define MAX_ORDER 11 /* largest block: order MAX_ORDER - 1 = 4 MiB */
#define NUMA_NO_NODE (-1)

/* Allocation flags: only their presence matters to the stand-in, which
 * never sleeps. */
#define __GFP_HIGH 0x20u
#define __GFP_KSWAPD_RECLAIM 0x800u
#define __GFP_DIRECT_RECLAIM 0x400u
#define __GFP_IO 0x40u
#define __GFP_FS 0x80u
#define __GFP_NOWARN 0x2000u
#define __GFP_COMP 0x40000u
#define GFP_ATOMIC (__GFP_HIGH | __GFP_KSWAPD_RECLAIM)
#define GFP_KERNEL (__GFP_DIRECT_RECLAIM | __GFP_KSWAPD_RECLAIM | __GFP_IO | __GFP_FS)

struct page {
	unsigned long flags;
};

enum pageflags {
	PG_locked = 0,
	PG_reserved = 10,
};

struct page *alloc_pages_node(int nid, gfp_t gfp, unsigned int order);
struct page *alloc_pages(gfp_t gfp, unsigned int order);
unsigned long __get_free_pages(gfp_t gfp, unsigned int order);
void __free_pages(struct page *page, unsigned int order);
void free_pages(unsigned long addr, unsigned int order);

void *page_address(const struct page *page);
struct page *virt_to_page(const void *addr);
unsigned long page_to_pfn(const struct page *page);
phys_addr_t virt_to_phys(const volatile void *addr);
#define __pa(x) virt_to_phys((const void *)(x))

void *kmalloc(size_t size, gfp_t flags);
void kfree(const void *p);

int cpu_to_node(int cpu);
int numa_node_id(void);
unsigned int num_online_cpus(void);

unsigned long copy_from_user(void *to, const void __user *from, unsigned long n);
unsigned long copy_to_user(void __user *to, const void *from, unsigned long n);

KSHIM_C_END

#endif /* KSHIM_KAPI_MM_H */
