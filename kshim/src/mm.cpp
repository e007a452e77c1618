// The page allocator over the machine's RAM, the linear map (the machine's
// mapping of the physical-memory file), page flags, topology and
// user-memory copies.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "buddy_allocator.h"
#include "internal.h"
#include "kshim_machine.h"
#include "phys_mem.h"
#include "kshim/kapi_mm.h"

namespace {

// Gives the module its pages, address conversions and user copies on top of memory that the
// machine owns. g_mem_map holds one struct page per page of RAM, and an entry's index is its page
// frame number, so going between page, physical address and pointer is arithmetic on top of the
// PhysMem mapping. kshim_set_memory has to run first; mem() stops the program otherwise. User
// copies take a separate path and are checked against the ranges in g_user, under g_user_lock.
vr::sim::PhysMem *g_mem = nullptr;
vr::sim::BuddyAllocator *g_pages = nullptr;
std::vector<struct page> g_mem_map;
std::atomic<int> g_online_cpus {0};

std::mutex g_user_lock;
struct UserRange {
	const char *p;
	size_t len;
};
std::vector<UserRange> g_user;

vr::sim::PhysMem &mem()
{
	if (g_mem == nullptr)
		kshim_internal::bug("no machine memory (kshim_set_memory)");
	return *g_mem;
}

uint64_t phys_of(const volatile void *addr)
{
	const void *p = const_cast<const void *>(addr);
	uint64_t pa = mem().phys(p);
	if (pa >= mem().ram_size())
		kshim_internal::bug("address outside the linear map of RAM");
	return pa;
}

bool user_ok(const void *p, unsigned long n)
{
	const char *c = static_cast<const char *>(p);
	std::lock_guard<std::mutex> g(g_user_lock);
	// The whole copy must fit in one range; adjacent ranges are not joined. Testing n <= r.len
	// first keeps r.len - n from wrapping: with len 100 and n 40, c may start at most 60 bytes in.
	for (const UserRange &r : g_user)
		if (c >= r.p && n <= r.len && c - r.p <= static_cast<ptrdiff_t>(r.len - n))
			return true;
	return false;
}

}  // namespace

void kshim_set_memory(vr::sim::PhysMem *m, vr::sim::BuddyAllocator *pages)
{
	g_mem = m;
	g_pages = pages;
	// Rebuilding the map clears the flags of every page and invalidates struct page pointers
	// handed out earlier.
	g_mem_map.assign(m->ram_size() / PAGE_SIZE, page {0});
}

unsigned long kshim_page_flags(uint64_t paddr)
{
	return __atomic_load_n(&g_mem_map.at(paddr / PAGE_SIZE).flags, __ATOMIC_SEQ_CST);
}

struct page *alloc_pages_node(int nid, gfp_t gfp, unsigned int order)
{
	(void)nid; /* one node */
	(void)gfp; /* the stand-in never sleeps */
	uint64_t pa;
	if (g_pages == nullptr || order >= MAX_ORDER || !g_pages->alloc(order, &pa))
		return nullptr;
	// Only the first page of the block is returned. With 4096-byte pages, a block at 0x5000 gives
	// entry 5, which page_to_pfn turns back into 5.
	return &g_mem_map.at(pa / PAGE_SIZE);
}

struct page *alloc_pages(gfp_t gfp, unsigned int order)
{
	return alloc_pages_node(NUMA_NO_NODE, gfp, order);
}

unsigned long __get_free_pages(gfp_t gfp, unsigned int order)
{
	struct page *p = alloc_pages(gfp, order);
	return p ? reinterpret_cast<unsigned long>(page_address(p)) : 0;
}

void __free_pages(struct page *page, unsigned int order)
{
	if (!g_pages->free(page_to_pfn(page) * PAGE_SIZE, order))
		kshim_internal::bug("freeing a block that was not allocated");
}

void free_pages(unsigned long addr, unsigned int order)
{
	// 0 is what __get_free_pages returns on failure, so freeing it does nothing.
	if (addr != 0)
		__free_pages(virt_to_page(reinterpret_cast<const void *>(addr)), order);
}

void *page_address(const struct page *page)
{
	return mem().ptr(page_to_pfn(page) * PAGE_SIZE);
}

struct page *virt_to_page(const void *addr)
{
	return &g_mem_map[phys_of(addr) / PAGE_SIZE];
}

unsigned long page_to_pfn(const struct page *page)
{
	return static_cast<unsigned long>(page - g_mem_map.data());
}

phys_addr_t virt_to_phys(const volatile void *addr)
{
	return phys_of(addr);
}

void *kmalloc(size_t size, gfp_t flags)
{
	(void)flags;
	// Comes from the host's heap, not the machine's RAM, so it has no struct page.
	return std::malloc(size);
}

void kfree(const void *p)
{
	std::free(const_cast<void *>(p));
}

int cpu_to_node(int cpu)
{
	(void)cpu;
	return 0;
}

int numa_node_id(void)
{
	return 0;
}

unsigned int num_online_cpus(void)
{
	int n = g_online_cpus;
	if (n > 0)
		return static_cast<unsigned int>(n);
	long host = sysconf(_SC_NPROCESSORS_ONLN);
	return host > 0 ? static_cast<unsigned int>(host) : 1;
}

void kshim_set_online_cpus(int n)
{
	g_online_cpus = n;
}

unsigned long copy_from_user(void *to, const void __user *from, unsigned long n)
{
	// All or nothing: the result is the number of bytes not copied, either n or 0.
	if (!user_ok(from, n))
		return n;
	std::memcpy(to, from, n);
	return 0;
}

unsigned long copy_to_user(void __user *to, const void *from, unsigned long n)
{
	if (!user_ok(to, n))
		return n;
	std::memcpy(to, from, n);
	return 0;
}

void kshim_user_range_add(const void *p, size_t len)
{
	std::lock_guard<std::mutex> g(g_user_lock);
	g_user.push_back({static_cast<const char *>(p), len});
}

void kshim_user_range_remove(const void *p)
{
	std::lock_guard<std::mutex> g(g_user_lock);
	g_user.erase(std::remove_if(g_user.begin(), g_user.end(),
				    [p](const UserRange &r) { return r.p == p; }),
		     g_user.end());
}

void kshim_internal::reset_mm()
{
	{
		std::lock_guard<std::mutex> g(g_user_lock);
		g_user.clear();
	}
	g_mem = nullptr;
	g_pages = nullptr;
	g_mem_map.clear();
	g_online_cpus = 0;
}
