/* Region set-up and teardown, and the driver information page.
 *
 * vr_init sizes, allocates and clears every region, tells the card where it
 * is and fills the driver information page.  Which engine regions exist
 * depends on the card's capability word and the use_* parameters.  Each
 * teardown function stops the processes registered in its regions (SIGKILL,
 * 300 ms apart) and frees them; vr_init uses them to unwind a failure. */
#include <linux/kernel.h>
#include <linux/mm.h>
#include <linux/delay.h>
#include <linux/string.h>

#include "virelan.h"
#include "vr_compat.h"

/* Builds a card's regions in a fixed order, because later steps read what earlier ones leave: the
   CPU count settles the stream counts, these set how many stream regions are made, and the flags
   in the driver information page decide which engine regions follow. A mem_info tracks each
   region, and a zero laddr in it means nothing is allocated. The stream counts and use_*
   parameters are globals read again at teardown, so they must keep the values vr_init ran with.
   The watchdog follows the same laddr fields without testing them, so its timer may run only
   between a successful vr_init and the first teardown call. */
#define VR_FLASH_INFO_PAGES 32
#define VR_DRV_INFO_PAGES 2
#define VR_PROTOSTK_RX_PAGES 65537   /* 256 MiB + 4096 */
#define VR_PROTOSTK_TX_PAGES 32769   /* 128 MiB + 4096 */
#define VR_OWNER_KILL_GAP_MS 300
#define VR_TX_OFF_WAIT_MS 100

/* Online CPU count, taken once in vr_init and shared by all cards. vr_stream_cpu and the
   watchdog's vr_update_cpu_usage use it as a modulus, so it must be set, and nonzero, before
   either runs. */
int glob_cpu_num;

/* Valid only once vr_read_capabilities has filled the driver information page, and until that page
   is released. The same test gates set-up, unwinding, size reporting and the watchdog. If use_rule
   were switched on after vr_init, vr_check_rule would follow a zero laddr. The three tests below
   keep the same rules. */
int vr_has_rule(const vr_adapter *vr_priv)
{
	return vr_priv->drv_info->rule_enable && use_rule;
}

int vr_has_port(const vr_adapter *vr_priv)
{
	return vr_priv->drv_info->port_enable && use_port;
}

int vr_has_tcp(const vr_adapter *vr_priv)
{
	return vr_priv->drv_info->tcp_enable && use_tcp;
}

int vr_has_regex(const vr_adapter *vr_priv)
{
	return vr_priv->drv_info->regex_enable && use_regex;
}

/* A record with laddr 0 yields NULL, which is what the teardown functions test for. */
static void *vr_region(const mem_info *mem)
{
	return (void *)(unsigned long)mem->laddr;
}

/* Physical address of byte `off` of a region, as a page frame number. */
static u32 vr_pfn(const mem_info *mem, unsigned long off)
{
	/* virt_to_phys holds only for directly mapped memory, and adding off to the result assumes the
	   region is physically contiguous. With 4 KiB pages, a region at physical 0x12340000 and off
	   0x1000 give frame 0x12341. Bits of off below the page size are lost, and the u32 limits
	   addresses to 16 TiB. */
	return (u32)((virt_to_phys(vr_region(mem)) + off) >> PAGE_SHIFT);
}

/* NUMA choice for stream i. */
static int vr_stream_cpu(int i)
{
	/* With 8 CPUs, stream 9 goes to CPU 1. Without use_numa the region gets -1, the same value the
	   regions that belong to no stream pass. */
	return use_numa ? i % glob_cpu_num : -1;
}

/* Allocates a region of `pages` pages and clears its first `clear` bytes. */
static int vr_alloc_region(mem_info *mem, unsigned int pages, int cpu_id,
			   unsigned long clear)
{
	mem->laddr = 0;
	mem->page_num = pages;
	mem->cpu_id = cpu_id;
	if (vr_alloc_mem(mem) < 0) {
		/* Wiping the whole record on failure leaves laddr 0, so a later teardown pass skips this
		   region instead of freeing it. */
		memset(mem, 0, sizeof(*mem));
		return -1;
	}
	/* clear must not exceed the region's size. The stream buffers pass one page, so what lies
	   beyond it is not cleared here. */
	memset(vr_region(mem), 0, clear);
	return 1;
}

/* Can be called again on the same record: the first call zeroes laddr and the next one returns at
   once. The wipe comes after vr_free_mem, which is handed the record. */
static void vr_release_region(mem_info *mem)
{
	if (!mem->laddr)
		return;
	vr_free_mem(mem);
	memset(mem, 0, sizeof(*mem));
}

static void vr_alloc_failed(const char *msg)
{
	/* msg carries its own KERN_ERR. printk looks for the level in the formatted text, so it still
	   takes effect through "%s". */
	printk("%s", msg);
	printk(KERN_ERR "Reload driver with minor parameters or reboot!\n");
}

/* Sends SIGKILL to the owner of a slot, if any, and gives it time to go. */
static void vr_stop_owner(int pid)
{
	if (!pid)
		return;
	vr_kill_pid(pid);
	/* The wait sleeps, so teardown needs process context, and it adds up: three occupied slots
	   take at least 900 ms. Nothing checks that the process has really gone when it ends. */
	msleep(VR_OWNER_KILL_GAP_MS);
}

static int vr_region_bytes(const mem_info *mem)
{
	/* The driver information page holds sizes as int, so a region must stay below 2 GiB. The
	   largest fixed one, 65537 pages of 4 KiB, is 268439552 bytes. */
	return (int)(mem->page_num * (unsigned int)PAGE_SIZE);
}

/* ---- set-up ------------------------------------------------------------ */

void vr_set_base_time(vr_adapter *vr_priv)
{
	u64 sec, nsec;

	vr_get_real_time(&sec, &nsec);
	/* Seconds fill the upper 32 bits and nanoseconds the lower: 5 s and 7 ns become
	   0x0000000500000007. Nanoseconds stay below 2^30, so they never carry into the seconds. */
	vr_wr64(vr_priv->hw_laddr, VR_REG_BASE_TIME, (sec << 32) + nsec);
}

static int vr_init_flash_info(vr_adapter *vr_priv)
{
	printk("initializing flash info ....\n");
	printk("page_num = %d\n", VR_FLASH_INFO_PAGES);
	if (vr_alloc_region(&vr_priv->flash_info_mem, VR_FLASH_INFO_PAGES, -1,
			    sizeof(dev_flash_info)) < 0) {
		vr_alloc_failed(KERN_ERR "\nError: can not allocate mem for flash info! \n");
		return -1;
	}
	return 1;
}

static int vr_init_drv_info(vr_adapter *vr_priv)
{
	/* Relies on vr_init_flash_info having run first, because the address is taken from its record. */
	vr_priv->flash_info = vr_region(&vr_priv->flash_info_mem);
	printk("initializing driver info ....\n");
	printk("page_num = %d\n", VR_DRV_INFO_PAGES);
	if (vr_alloc_region(&vr_priv->drv_info_mem, VR_DRV_INFO_PAGES, -1,
			    VR_DRV_INFO_PAGES * PAGE_SIZE) < 0) {
		vr_alloc_failed(KERN_ERR "\nError: can not allocate mem for driver info! \n");
		return -1;
	}
	vr_priv->drv_info = vr_region(&vr_priv->drv_info_mem);
	return 1;
}

static void vr_read_capabilities(vr_adapter *vr_priv)
{
	u64 cap = vr_rd64(vr_priv->hw_laddr, VR_REG_CAPABILITY);
	driver_info *di = vr_priv->drv_info;

	/* Each flag is stored as 0 or 1 rather than as the masked value, so a high capability bit
	   cannot be cut off by a narrower field. */
	di->port_enable = (cap & VR_CAP_PORT) ? 1 : 0;
	di->rule_enable = (cap & VR_CAP_RULE) ? 1 : 0;
	di->tcp_enable = (cap & VR_CAP_TCP) ? 1 : 0;
	di->regex_enable = (cap & VR_CAP_REGEX) ? 1 : 0;
}

static int vr_init_rx(vr_adapter *vr_priv)
{
	void __iomem *hw = vr_priv->hw_laddr;
	u32 buf = (u32)rx_stream_buf_size * VR_MB;
	/* One page more than the packet buffer, for the stream's head. A 16 MiB buffer with 4 KiB
	   pages gives (16777216 + 4096) / 4096 = 4097 pages. */
	unsigned int pages = (buf + PAGE_SIZE) / PAGE_SIZE;
	int i, j;

	/* Zeroed records let vr_remove_rx tell allocated streams from untouched ones if the loop stops
	   halfway. The count must already be resolved, since -1 would turn into a huge size here. */
	memset(vr_priv->rx_mem, 0, sizeof(mem_info) * rx_stream_num);
	printk("\ninitializing rx ....\n");
	printk("rx stream num = %d, buf page num = %d \n", rx_stream_num, pages);
	vr_wr32_mb(hw, VR_REG_RX_STREAM_NUM, rx_stream_num);
	for (i = 0; i < rx_stream_num; i++) {
		mem_info *mem = &vr_priv->rx_mem[i];

		if (vr_alloc_region(mem, pages, vr_stream_cpu(i), PAGE_SIZE) < 0) {
			vr_alloc_failed(KERN_ERR "\nError: can not allocate mem for rx! \n");
			/* Earlier streams stay allocated; vr_init calls vr_remove_rx to free them. */
			return -1;
		}
		vr_wr32_mb(hw, VR_REG_RX_PFN(i), vr_pfn(mem, VR_RX_HEAD_SIZE));
		for (j = 0; j < VR_RX_APP_SLOTS; j++)
			vr_wr32_mb(hw, VR_REG_RX_READ_PTR(i, j), VR_RX_SLOT_UNUSED);
	}
	vr_wr32_mb(hw, VR_REG_RX_BUF_SIZE, buf);
	return 1;
}

static int vr_init_tx(vr_adapter *vr_priv)
{
	void __iomem *hw = vr_priv->hw_laddr;
	u32 buf = (u32)tx_stream_buf_size * VR_MB;
	/* Room for the head page and two buffers, one per application slot. With 8 MiB buffers that is
	   16 MiB + 4096 bytes, or 4097 pages of 4 KiB. More slots would need a larger factor here, and
	   2 * buf is computed in 32 bits, so buf must stay below 2 GiB. */
	unsigned int pages = DIV_ROUND_UP(2 * buf + PAGE_SIZE, PAGE_SIZE);
	int i, j;

	memset(vr_priv->tx_mem, 0, sizeof(mem_info) * tx_stream_num);
	printk("\ninitializing tx ....\n");
	printk("tx stream num = %d, buf page num = %d\n", tx_stream_num, pages);
	vr_wr32_mb(hw, VR_REG_TX_STREAM_NUM, tx_stream_num);
	for (i = 0; i < tx_stream_num; i++) {
		mem_info *mem = &vr_priv->tx_mem[i];

		if (vr_alloc_region(mem, pages, vr_stream_cpu(i), PAGE_SIZE) < 0) {
			vr_alloc_failed(KERN_ERR "\nError: can not allocate mem for tx! \n");
			return -1;
		}
		for (j = 0; j < VR_TX_APP_SLOTS; j++) {
			/* Slot 0's buffer starts right after the head and slot 1's begins buf bytes later. The
			   cast keeps the product from being computed in 32 bits. */
			vr_wr32_mb(hw, VR_REG_TX_PFN(i, j),
				   vr_pfn(mem, VR_TX_HEAD_SIZE + (unsigned long)j * buf));
			vr_wr32_mb(hw, VR_REG_TX_WRITE_PTR(i, j), 0);
		}
	}
	vr_wr32_mb(hw, VR_REG_TX_BUF_SIZE, buf);
	/* Written last, once every stream has its buffer addresses and write pointers. */
	vr_wr32_mb(hw, VR_REG_TX_CTRL, VR_TX_ON);
	return 1;
}

static int vr_init_protostk_rx(vr_adapter *vr_priv)
{
	mem_info *mem = &vr_priv->protostk_rx_mem;

	memset(mem, 0, sizeof(*mem));
	printk("\ninitializing proto stack rx ....\n");
	printk("proto stack rx buf page num = %d \n", VR_PROTOSTK_RX_PAGES);
	if (vr_alloc_region(mem, VR_PROTOSTK_RX_PAGES, -1, PAGE_SIZE) < 0) {
		vr_alloc_failed(KERN_ERR "\nError: can not allocate mem for proto stack rx! \n");
		return -1;
	}
	/* The kernel uses the stream number after the applications' last one: with 8 streams, numbered
	   0 to 7, it gets 8. So rx_stream_num must leave one number free. */
	vr_wr32_mb(vr_priv->hw_laddr, VR_REG_RX_PFN(rx_stream_num),
		   vr_pfn(mem, VR_RX_HEAD_SIZE));
	return 1;
}

static int vr_init_protostk_tx(vr_adapter *vr_priv)
{
	mem_info *mem = &vr_priv->protostk_tx_mem;

	memset(mem, 0, sizeof(*mem));
	printk("\ninitializing proto stack tx ....\n");
	printk("proto stack tx buf page num = %d \n", VR_PROTOSTK_TX_PAGES);
	if (vr_alloc_region(mem, VR_PROTOSTK_TX_PAGES, -1, PAGE_SIZE) < 0) {
		vr_alloc_failed(KERN_ERR "\nError: can not allocate mem for proto stack tx! \n");
		return -1;
	}
	vr_wr32_mb(vr_priv->hw_laddr, VR_REG_TX_PFN(tx_stream_num, 0),
		   vr_pfn(mem, VR_TX_HEAD_SIZE));
	return 1;
}

static int vr_init_rule(vr_adapter *vr_priv)
{
	void __iomem *hw = vr_priv->hw_laddr;
	mem_info *mem = &vr_priv->rule_mem;

	printk("initializing rule ....\n");
	printk("rule filter page_num = %d\n", VR_RULE_REGION_PAGES);
	/* The full clear makes every pid 0, which vr_stop_owner and the watchdog take as a free slot. */
	if (vr_alloc_region(mem, VR_RULE_REGION_PAGES, -1,
			    VR_RULE_REGION_PAGES * PAGE_SIZE) < 0) {
		vr_alloc_failed(KERN_ERR "\nError: can not allocate mem for rule filter! \n");
		return -1;
	}
	vr_wr32_mb(hw, VR_REG_RULE_PFN, vr_pfn(mem, 0));
	vr_wr32_mb(hw, VR_REG_RULE_RIR_LEN, VR_RULE_RIR_ENTRIES);
	vr_wr32_mb(hw, VR_REG_RULE_REQ_GAP, VR_RULE_REQ_GAP_INIT);
	return 1;
}

/* Only allocates and clears; no register is written for this region, nor for the regex one. */
static int vr_init_port(vr_adapter *vr_priv)
{
	printk("initializing port ....\n");
	printk("port filter page_num = %d\n", VR_PORT_REGION_PAGES);
	if (vr_alloc_region(&vr_priv->port_mem, VR_PORT_REGION_PAGES, -1,
			    VR_PORT_REGION_PAGES * PAGE_SIZE) < 0) {
		vr_alloc_failed(KERN_ERR "\nError: can not allocate mem for port filter! \n");
		return -1;
	}
	return 1;
}

static int vr_init_tcp(vr_adapter *vr_priv)
{
	void __iomem *hw = vr_priv->hw_laddr;
	int i;

	memset(vr_priv->tcp_mem, 0, sizeof(mem_info) * tcp_stream_num);
	printk("initializing tcp ....\n");
	printk("tcp stream num = %d, buf page num = %d \n", tcp_stream_num,
	       VR_TCP_REGION_PAGES);
	vr_wr32(hw, VR_REG_TCP_STREAM_NUM, tcp_stream_num);
	for (i = 0; i < tcp_stream_num; i++) {
		mem_info *mem = &vr_priv->tcp_mem[i];

		if (vr_alloc_region(mem, VR_TCP_REGION_PAGES, vr_stream_cpu(i),
				    VR_TCP_REGION_PAGES * PAGE_SIZE) < 0) {
			vr_alloc_failed(KERN_ERR "\nError: can not allocate mem fot tcp! \n");
			return -1;
		}
		vr_wr32_mb(hw, VR_REG_TCP_Q_PFN(i), vr_pfn(mem, 0));
		vr_wr32_mb(hw, VR_REG_TCP_Q_WRITE_PTR(i), 0);
	}
	vr_wr32_mb(hw, VR_REG_TCP_Q_SIZE, VR_TCP_Q_BYTES);
	return 1;
}

static int vr_init_regex(vr_adapter *vr_priv)
{
	printk("initializing regex ....\n");
	printk("regex page_num = %d\n", VR_REGEX_REGION_PAGES);
	if (vr_alloc_region(&vr_priv->regex_mem, VR_REGEX_REGION_PAGES, -1,
			    VR_REGEX_REGION_PAGES * PAGE_SIZE) < 0) {
		vr_alloc_failed(KERN_ERR "\nError: can not allocate mem for regex! \n");
		return -1;
	}
	return 1;
}

/* Stream counts left at -1 take their defaults.  With the kernel-stack path
 * the next stream number after the last belongs to the kernel, so the
 * defaults then stop at 63. */
static void vr_stream_defaults(void)
{
	/* Explicit settings are kept and not limited here. On 8 CPUs the defaults are 8 receive, 9
	   transmit and 8 TCP streams; on 80 CPUs with the kernel path, 63 of each. The receive count
	   comes first because the other two derive from it. Without use_tcp the TCP count may stay at
	   -1, and vr_has_tcp then keeps it from being used. */
	int cap = use_protostk ? VR_MAX_STREAMS - 1 : VR_MAX_STREAMS;

	if (rx_stream_num == -1)
		rx_stream_num = glob_cpu_num < cap ? glob_cpu_num : cap;
	if (tx_stream_num == -1)
		tx_stream_num = rx_stream_num + 1 < cap ? rx_stream_num + 1 : cap;
	if (use_tcp && tcp_stream_num == -1)
		tcp_stream_num = rx_stream_num;
}

static void vr_set_region_sizes(vr_adapter *vr_priv)
{
	driver_info *di = vr_priv->drv_info;

	/* Streams of one kind all have the same page count, so the first record speaks for all of
	   them. Regions that do not exist report 0. */
	di->rx_mem_size = vr_region_bytes(&vr_priv->rx_mem[0]);
	di->tx_mem_size = vr_region_bytes(&vr_priv->tx_mem[0]);
	di->protostk_rx_mem_size = use_protostk ? vr_region_bytes(&vr_priv->protostk_rx_mem) : 0;
	di->protostk_tx_mem_size = use_protostk ? vr_region_bytes(&vr_priv->protostk_tx_mem) : 0;
	di->rule_mem_size = vr_has_rule(vr_priv) ? vr_region_bytes(&vr_priv->rule_mem) : 0;
	di->port_mem_size = vr_has_port(vr_priv) ? vr_region_bytes(&vr_priv->port_mem) : 0;
	di->tcp_mem_size = vr_has_tcp(vr_priv) ? vr_region_bytes(&vr_priv->tcp_mem[0]) : 0;
	di->regex_mem_size = vr_has_regex(vr_priv) ? vr_region_bytes(&vr_priv->regex_mem) : 0;
}

/* Returns 1 on success and -1 on failure, with everything released again. */
int vr_init(vr_adapter *vr_priv)
{
	void __iomem *hw = vr_priv->hw_laddr;

	glob_cpu_num = get_cpu_num();
	vr_stream_defaults();
	vr_set_base_time(vr_priv);

	if (vr_init_flash_info(vr_priv) < 0)
		goto err_flash;
	if (vr_init_drv_info(vr_priv) < 0)
		goto err_drv;
	/* Must follow vr_init_drv_info, which provides the page, and precede the first vr_has_* call. */
	vr_read_capabilities(vr_priv);
	if (vr_init_rx(vr_priv) < 0) {
		/* Receive, transmit and TCP set-up can fail with some streams already allocated, so their
		   own teardown runs before the jump. A single region that fails has left nothing to free. */
		vr_remove_rx(vr_priv);
		goto err_rx;
	}
	if (vr_init_tx(vr_priv) < 0) {
		vr_remove_tx(vr_priv);
		goto err_tx;
	}
	if (use_protostk && vr_init_protostk_rx(vr_priv) < 0)
		goto err_protostk_rx;
	/* Done even without the kernel path, but only while that number lies inside the 64-entry
	   stream block; with 64 streams, index 64 would fall outside it. */
	if (rx_stream_num <= VR_MAX_STREAMS - 1)
		vr_wr32_mb(hw, VR_REG_RX_READ_PTR(rx_stream_num, 0), VR_RX_SLOT_UNUSED);
	if (use_protostk && vr_init_protostk_tx(vr_priv) < 0)
		goto err_protostk_tx;
	if (tx_stream_num <= VR_MAX_STREAMS - 1) {
		vr_wr32_mb(hw, VR_REG_TX_WRITE_PTR(tx_stream_num, 0), 0);
		vr_wr32_mb(hw, VR_REG_TX_WRITE_PTR(tx_stream_num, 1), 0);
	}
	if (vr_has_rule(vr_priv) && vr_init_rule(vr_priv) < 0)
		goto err_rule;
	if (vr_has_port(vr_priv) && vr_init_port(vr_priv) < 0)
		goto err_port;
	if (vr_has_tcp(vr_priv) && vr_init_tcp(vr_priv) < 0) {
		vr_remove_tcp(vr_priv);
		goto err_tcp;
	}
	if (vr_has_regex(vr_priv) && vr_init_regex(vr_priv) < 0)
		goto err_regex;
	vr_set_region_sizes(vr_priv);
	return 1;

	/* Each label is reached when the region it names failed; everything
	 * set up before it is released, most recent first. */
err_regex:
	if (vr_has_tcp(vr_priv))
		vr_remove_tcp(vr_priv);
err_tcp:
	if (vr_has_port(vr_priv))
		vr_remove_port(vr_priv);
err_port:
	if (vr_has_rule(vr_priv))
		vr_remove_rule(vr_priv);
err_rule:
	if (use_protostk)
		vr_remove_protostk_tx(vr_priv);
err_protostk_tx:
	if (use_protostk)
		vr_remove_protostk_rx(vr_priv);
err_protostk_rx:
	vr_remove_tx(vr_priv);
err_tx:
	vr_remove_rx(vr_priv);
err_rx:
	vr_remove_drv_info(vr_priv);
err_drv:
	vr_remove_flash_info(vr_priv);
err_flash:
	printk("\nError: driver initialization failed!\n");
	return -1;
}

/* ---- teardown ---------------------------------------------------------- */

void vr_remove_rx(vr_adapter *vr_priv)
{
	int i, j;

	printk("removing rx ....\n");
	for (i = 0; i < rx_stream_num; i++) {
		mem_info *mem = &vr_priv->rx_mem[i];
		rx_stream *rs = vr_region(mem);

		/* Streams that vr_init_rx never reached have no region, and there are no slots to read. */
		if (!rs)
			continue;
		for (j = 0; j < VR_RX_APP_SLOTS; j++) {
			/* The pids live in the region itself, so owners are stopped before it is released. The
			   read pointer of every slot is reset, including slots that had no owner. */
			vr_stop_owner(rs->app_entries[j].pid);
			vr_wr32_mb(vr_priv->hw_laddr, VR_REG_RX_READ_PTR(i, j),
				   VR_RX_SLOT_UNUSED);
		}
		vr_release_region(mem);
	}
}

void vr_remove_tx(vr_adapter *vr_priv)
{
	int i, j;

	printk("removing tx ....\n");
	for (i = 0; i < tx_stream_num; i++) {
		mem_info *mem = &vr_priv->tx_mem[i];
		tx_stream *ts = vr_region(mem);

		if (!ts)
			continue;
		for (j = 0; j < VR_TX_APP_SLOTS; j++)
			vr_stop_owner(ts->app_entries[j].pid);
		vr_release_region(mem);
	}
	vr_wr32_mb(vr_priv->hw_laddr, VR_REG_TX_CTRL, 0);
	msleep(VR_TX_OFF_WAIT_MS);
}

void vr_remove_protostk_rx(vr_adapter *vr_priv)
{
	printk("removing protostk rx info ....\n");
	/* Resets the same read pointer vr_init set for the kernel's stream, before its buffer is
	   freed. */
	vr_wr32_mb(vr_priv->hw_laddr, VR_REG_RX_READ_PTR(rx_stream_num, 0),
		   VR_RX_SLOT_UNUSED);
	vr_release_region(&vr_priv->protostk_rx_mem);
}

void vr_remove_protostk_tx(vr_adapter *vr_priv)
{
	printk("removing protostk tx info ....\n");
	vr_release_region(&vr_priv->protostk_tx_mem);
}

void vr_remove_rule(vr_adapter *vr_priv)
{
	rule_handler *rh = vr_region(&vr_priv->rule_mem);
	int j;

	printk("removing rule ....\n");
	if (!rh)
		return;
	for (j = 0; j < VR_RULE_APP_SLOTS; j++)
		vr_stop_owner(rh->app_pids[j]);
	vr_release_region(&vr_priv->rule_mem);
}

void vr_remove_port(vr_adapter *vr_priv)
{
	port_handler *ph = vr_region(&vr_priv->port_mem);
	int j;

	printk("removing port ....\n");
	if (!ph)
		return;
	for (j = 0; j < VR_PORT_APP_SLOTS; j++)
		vr_stop_owner(ph->app_pids[j]);
	vr_release_region(&vr_priv->port_mem);
}

/* Also cleans up after a vr_init_tcp that stopped partway, when the remaining records still have
   laddr 0. */
void vr_remove_tcp(vr_adapter *vr_priv)
{
	int i, j;

	printk("removing tcp ....\n");
	for (i = 0; i < tcp_stream_num; i++) {
		mem_info *mem = &vr_priv->tcp_mem[i];
		tcp_handler *th = vr_region(mem);

		if (!th)
			continue;
		for (j = 0; j < VR_TCP_APP_SLOTS; j++)
			vr_stop_owner(th->app_entries[j].pid);
		vr_release_region(mem);
	}
}

void vr_remove_regex(vr_adapter *vr_priv)
{
	regex_handler *rh = vr_region(&vr_priv->regex_mem);
	int j;

	printk("removing regex ....\n");
	if (!rh)
		return;
	for (j = 0; j < VR_REGEX_APP_SLOTS; j++)
		vr_stop_owner(rh->app_entries[j].pid);
	vr_release_region(&vr_priv->regex_mem);
}

void vr_remove_flash_info(vr_adapter *vr_priv)
{
	printk("removing flash info ....\n");
	vr_release_region(&vr_priv->flash_info_mem);
}

/* vr_has_* and vr_get_ifnum read this page, so it is released only after every optional region has
   been torn down. */
void vr_remove_drv_info(vr_adapter *vr_priv)
{
	printk("removing driver info ....\n");
	vr_release_region(&vr_priv->drv_info_mem);
}

/* Needs the driver information page, so vr_init must have succeeded. The identity register only
   supplies the product name stored there; the returned port count is the constant VR_PORTS
   whatever the card reports. */
int vr_get_ifnum(vr_adapter *vr_priv)
{
	u64 id = vr_rd64(vr_priv->hw_laddr, VR_REG_IDENTITY);

	mb();
	vr_product_name_from_id(vr_priv->drv_info->nic_product_name, id);
	return VR_PORTS;
}
