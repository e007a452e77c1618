/* DMA region allocator.
 *
 * A region must be physically contiguous and may be far larger than the
 * largest block the page allocator hands out.  vr_alloc_mem asks for the
 * largest block it can get, then keeps asking for blocks of that order,
 * merging blocks that happen to be adjacent into runs (a list sorted by
 * address in a 100-entry table on the stack), until one run is long enough.
 * It keeps that run, trims it, and gives every other block back.  The linear
 * map is one contiguous mapping of physical memory, so blocks are adjacent
 * exactly when their linear addresses are.  The run table (2.4 KiB) is
 * allocated per call: it exceeds the stack frame current kernels allow. */
#include <linux/kernel.h>
#include <linux/mm.h>
#include <linux/gfp.h>
#include <linux/topology.h>
#include <linux/slab.h>

#include "virelan.h"
#include "vr_compat.h"

#define VR_RUN_TABLE_SIZE 100

/* One run of adjacent blocks. */
struct addr {
	__u64 phy_addr;          /* linear address of the first byte */
	unsigned long length;    /* bytes, a multiple of the block length */
	int next;                /* next run by ascending address, -1 last */
};

/* The run table of one vr_alloc_mem call. */
struct vr_runs {
	struct addr tbl[VR_RUN_TABLE_SIZE];
	int head;
	int free_head;
	int insert_num;          /* runs created; merges do not count */
};

unsigned long vr_alloc_pages(int cpu_id, int order)
{
	struct page *page;
	int node;

	if (cpu_id == -1)
		return __get_free_pages(VR_GFP_ATOMIC, order);
	node = cpu_to_node(cpu_id);
	if (node < 0)
		node = numa_node_id();
	page = alloc_pages_node(node, VR_GFP_ATOMIC, order);
	return page ? (unsigned long)page_address(page) : 0;
}

static void vr_mark_pages(__u64 laddr, unsigned int page_num)
{
	unsigned int i;
	struct page *page;

	for (i = 0; i < page_num; i++) {
		page = virt_to_page((void *)(unsigned long)(laddr + (__u64)i * PAGE_SIZE));
		set_bit(PG_reserved, &page->flags);
		set_bit(PG_locked, &page->flags);
	}
}

static void vr_unmark_pages(__u64 laddr, unsigned int page_num)
{
	unsigned int i;
	struct page *page;

	for (i = 0; i < page_num; i++) {
		page = virt_to_page((void *)(unsigned long)(laddr + (__u64)i * PAGE_SIZE));
		clear_bit(PG_reserved, &page->flags);
		clear_bit(PG_locked, &page->flags);
	}
}

/* Gives back len bytes from laddr upward, block by block. */
static void vr_give_back(__u64 laddr, unsigned long len, int order)
{
	unsigned long block = PAGE_SIZE << order;
	unsigned long off;

	for (off = 0; off < len; off += block)
		free_pages((unsigned long)(laddr + off), order);
}

/* Takes an entry from the free list for the run {a, len}, linked before
 * `next`.  -1 when the table can take no further run. */
static int vr_new_run(struct vr_runs *r, __u64 a, unsigned long len, int next)
{
	int e;

	if (r->insert_num + 1 > VR_RUN_TABLE_SIZE - 1)
		return -1;
	r->insert_num++;
	e = r->free_head;
	r->free_head = r->tbl[e].next;
	r->tbl[e].phy_addr = a;
	r->tbl[e].length = len;
	r->tbl[e].next = next;
	return e;
}

/* Puts block a (B bytes) into the run list.  Returns 1 when a run has
 * reached R bytes, 0 to go on collecting, -1 when the table is full (the
 * block has then been given back). */
static int vr_insert_block(struct vr_runs *r, __u64 a, unsigned long B,
			   unsigned long R, int order)
{
	struct addr *t = r->tbl;
	int c, d, e;

	if (a + B < t[r->head].phy_addr) {
		e = vr_new_run(r, a, B, r->head);
		if (e < 0)
			goto full;
		r->head = e;
		return 0;
	}
	for (c = r->head;; c = d) {
		if (a + B == t[c].phy_addr) {
			/* the block ends where C begins */
			t[c].phy_addr = a;
			t[c].length += B;
			return t[c].length >= R;
		}
		if (a == t[c].phy_addr + t[c].length) {
			/* the block starts where C ends; it may join C and D */
			t[c].length += B;
			d = t[c].next;
			if (d >= 0 && t[c].phy_addr + t[c].length == t[d].phy_addr) {
				t[c].length += t[d].length;
				t[c].next = t[d].next;
				t[d].next = r->free_head;
				r->free_head = d;
			}
			return t[c].length >= R;
		}
		d = t[c].next;
		if (d < 0 || a + B < t[d].phy_addr) {
			/* after the last run, or between C and D */
			e = vr_new_run(r, a, B, d);
			if (e < 0)
				goto full;
			t[c].next = e;
			return 0;
		}
	}
full:
	free_pages((unsigned long)a, order);
	return -1;
}

int vr_alloc_mem(mem_info *mem)
{
	struct vr_runs *runs;
	struct addr *t;
	unsigned int n = mem->page_num;
	unsigned long first, a, B, R, M;
	int k, i, c, next, found = 0;

	if (n == 0)
		goto no_mem;

	/* First block: the largest order that works, never order 0. */
	k = fls(n);
	while ((first = vr_alloc_pages(mem->cpu_id, k)) == 0) {
		if (--k == 0)
			goto no_mem;
	}

	mem->order = k;
	B = PAGE_SIZE << k;
	M = DIV_ROUND_UP((unsigned long)n, 1UL << k);
	mem->page_num = (unsigned int)(M << k);
	R = M * B;

	if (M == 1) {
		mem->laddr = first;
		vr_mark_pages(mem->laddr, mem->page_num);
		printk(KERN_INFO "\n Allocate mem from = %llx, page_num = %d, order = %d\n",
		       (unsigned long long)mem->laddr, mem->page_num, mem->order);
		return 1;
	}

	runs = kmalloc(sizeof(*runs), GFP_KERNEL);
	if (!runs) {
		free_pages(first, k);
		goto failed;
	}
	t = runs->tbl;
	for (i = 0; i < VR_RUN_TABLE_SIZE; i++)
		t[i].next = i + 1;
	t[VR_RUN_TABLE_SIZE - 1].next = -1;
	t[0].phy_addr = first;
	t[0].length = B;
	t[0].next = -1;
	runs->head = 0;
	runs->free_head = 1;
	runs->insert_num = 0;

	while ((a = vr_alloc_pages(mem->cpu_id, k)) != 0) {
		if (vr_insert_block(runs, a, B, R, k) != 0)
			break;
	}

	/* Keep the first run long enough, trimmed; give back all the rest. */
	for (c = runs->head; c >= 0; c = next) {
		next = t[c].next;
		if (found || t[c].length < R) {
			vr_give_back(t[c].phy_addr, t[c].length, k);
			continue;
		}
		found = 1;
		mem->laddr = t[c].phy_addr;
		if (t[c].length > R)
			vr_give_back(t[c].phy_addr + R, t[c].length - R, k);
		vr_mark_pages(mem->laddr, mem->page_num);
		printk(KERN_INFO "\n Allocate mem from=%llx, page_num=%d, order = %d\n",
		       (unsigned long long)mem->laddr, mem->page_num, mem->order);
	}
	kfree(runs);
	if (found)
		return 1;
failed:
	printk(KERN_INFO "\n Allocate mem failed!\n");
	return -1;

no_mem:
	printk(KERN_ERR "Error:No Mem for allocation!!!\n");
	return -1;
}

void vr_free_mem(mem_info *mem)
{
	vr_unmark_pages(mem->laddr, mem->page_num);
	vr_give_back(mem->laddr, (unsigned long)mem->page_num * PAGE_SIZE, mem->order);
	printk(KERN_INFO "\n Free mem from=%llx, page_num=%d, order = %d\n",
	       (unsigned long long)mem->laddr, mem->page_num, mem->order);
}
