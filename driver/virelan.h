/* The virelan module: the card's private record, the record of one DMA
 * region, the module parameters and the functions the module's files share.
 *
 * Files: vr_main.c (entry, parameters, probe, removal, link retrain),
 * vr_mem.c (region allocator), vr_regions.c (region set-up and teardown,
 * driver information), vr_netdev.c (control request, interface
 * operations), vr_watchdog.c (the one-second timer), vr_divid.c (hash-to-
 * stream tables), vr_protostk.c (kernel protocol-stack path), vr_clock.c
 * (flash identification, clock set-up); ../utils/updata_utils.c (flash)
 * and ../utils/iic_utils.c (I2C). */
#ifndef VIRELAN_H
#define VIRELAN_H

#include <linux/types.h>
#include <linux/kernel.h>
#include <linux/netdevice.h>
#include <linux/pci.h>
#include <linux/timer.h>
#include <linux/spinlock.h>
#include <linux/sched.h>

#include "vr_defs.h"
#include "card_regs.h"
#include "common_hdr.h"
#include "flash_hdr.h"
#include "rx_hdr.h"
#include "tx_hdr.h"
#include "rule_hdr.h"
#include "port_hdr.h"
#include "tcp_hdr.h"
#include "regex_hdr.h"

VR_EXTERN_C_BEGIN

#define VR_DRV_NAME "virelan"

/* One DMA region.  laddr 0 = no region. */
typedef struct mem_info {
	__u64 laddr;            /* linear-map address of the first byte */
	unsigned int page_num;  /* in: pages wanted; out: pages held */
	int order;              /* out: block order used */
	int cpu_id;             /* CPU whose node provides the memory, -1 any */
} mem_info;

/* Bit of vr_adapter.flags: the card is fully set up (set at the end of the
 * probe, cleared first thing on removal).  Control requests and frames
 * from the stack are only served while it is set. */
#define VR_FLAG_READY 0

/* The card's private record, the net device's private area. */
typedef struct vr_adapter {
	struct net_device_stats stats;
	struct pci_dev *pci_dev;
	struct net_device *netdev;
	unsigned long flags;
	spinlock_t lock;
	struct timer_list timer;
	void __iomem *hw_laddr;
	driver_info *drv_info;
	mem_info drv_info_mem;
	dev_flash_info *flash_info;
	mem_info flash_info_mem;
	mem_info rx_mem[VR_MAX_STREAMS];
	mem_info tx_mem[VR_MAX_STREAMS];
	mem_info rule_mem;
	mem_info port_mem;
	mem_info tcp_mem[VR_MAX_STREAMS];
	mem_info regex_mem;
	mem_info protostk_rx_mem;
	mem_info protostk_tx_mem;
} vr_adapter;

/* ---- module parameters (vr_main.c) ----------------------------------- */
extern int divided_mod_param[VR_MAX_STREAMS];
extern int port4send;
extern int tcp_stream_num;
extern int tx_stream_num;
extern int rx_stream_num;
extern int tx_stream_buf_size;
extern int rx_stream_buf_size;
extern int use_protostk;
extern int use_regex;
extern int use_tcp;
extern int use_port;
extern int use_rule;
extern int use_numa;
extern int debug;

/* Online CPUs, set by vr_init. */
extern int glob_cpu_num;

/* Kernel-stack stream buffer sizes in MiB. */
#define protostk_rx_stream_buf_size 256
#define protostk_tx_stream_buf_size 128

#define VR_MB (1u << 20)

/* ---- register access --------------------------------------------------
 * Region and control registers are written with a 32-bit device write and
 * then a full barrier; 64-bit registers are single 64-bit accesses. */
static inline u32 vr_rd32(void __iomem *hw, unsigned long off)
{
	return readl((char __iomem *)hw + off);
}

static inline u64 vr_rd64(void __iomem *hw, unsigned long off)
{
	return readq((char __iomem *)hw + off);
}

static inline void vr_wr32(void __iomem *hw, unsigned long off, u32 v)
{
	writel(v, (char __iomem *)hw + off);
}

static inline void vr_wr32_mb(void __iomem *hw, unsigned long off, u32 v)
{
	writel(v, (char __iomem *)hw + off);
	mb();
}

static inline void vr_wr64(void __iomem *hw, unsigned long off, u64 v)
{
	writeq(v, (char __iomem *)hw + off);
}

/* ---- vr_main.c -------------------------------------------------------- */
int vr_module_init(void);
void vr_module_exit(void);
int vr_probe(struct pci_dev *pci_dev, const struct pci_device_id *pci_id);
void vr_remove(struct pci_dev *pci_dev);
int vr_pcie_link_retrain(struct pci_dev *pci_dev, vr_adapter *vr_priv);
void vr_free_res(vr_adapter *vr_priv);
int vr_check_params(void);

/* ---- vr_mem.c --------------------------------------------------------- */
unsigned long vr_alloc_pages(int cpu_id, int order);
int vr_alloc_mem(mem_info *mem);
void vr_free_mem(mem_info *mem);

/* ---- vr_regions.c ----------------------------------------------------- */
int vr_init(vr_adapter *vr_priv);
void vr_set_base_time(vr_adapter *vr_priv);
void vr_remove_rx(vr_adapter *vr_priv);
void vr_remove_tx(vr_adapter *vr_priv);
void vr_remove_protostk_rx(vr_adapter *vr_priv);
void vr_remove_protostk_tx(vr_adapter *vr_priv);
void vr_remove_rule(vr_adapter *vr_priv);
void vr_remove_port(vr_adapter *vr_priv);
void vr_remove_tcp(vr_adapter *vr_priv);
void vr_remove_regex(vr_adapter *vr_priv);
void vr_remove_flash_info(vr_adapter *vr_priv);
void vr_remove_drv_info(vr_adapter *vr_priv);
int vr_get_ifnum(vr_adapter *vr_priv);
/* Whether each optional region exists (engine present and switched on). */
int vr_has_rule(const vr_adapter *vr_priv);
int vr_has_port(const vr_adapter *vr_priv);
int vr_has_tcp(const vr_adapter *vr_priv);
int vr_has_regex(const vr_adapter *vr_priv);

/* ---- vr_netdev.c ------------------------------------------------------ */
extern const struct net_device_ops vr_netdev_ops;
int vr_ioctl(struct net_device *net_dev, struct ifreq *rq, int cmd);
int vr_open(struct net_device *net_dev);
int vr_stop(struct net_device *net_dev);
void vr_mac_ctrl_stop(vr_adapter *vr_priv);
struct net_device_stats *vr_get_stats(struct net_device *net_dev);

/* ---- vr_watchdog.c ---------------------------------------------------- */
/* The seven cumulative times of one CPU and their sum. */
typedef struct cpu_stat {
	__u64 sum, us, ni, sy, id, wa, hi, si;
} cpu_stat;

void vr_timer(unsigned long data);
void vr_watchdog_setup(vr_adapter *vr_priv);
void vr_watchdog_reset_samples(void);
void vr_check_counter(vr_adapter *vr_priv);
void vr_check_link(vr_adapter *vr_priv);
void vr_check_rx(vr_adapter *vr_priv);
void vr_check_tx(vr_adapter *vr_priv);
void vr_check_rule(vr_adapter *vr_priv);
void vr_check_port(vr_adapter *vr_priv);
void vr_check_tcp(vr_adapter *vr_priv);
void vr_check_regex(vr_adapter *vr_priv);
void vr_update_cpu_usage(driver_info *drv_info);
int get_cpu_usage_by_kernel(int cpu_id);
int get_cpu_num(void);
struct task_struct *vr_find_pid(int pid);
void vr_kill_pid(int pid);

/* ---- vr_divid.c ------------------------------------------------------- */
#define VR_STREAM_IPV4 1
#define VR_STREAM_IPV6 2
int vr_init_divid_mod(void __iomem *hw_laddr, int rx_stream_num, int *paramp);
int vr_parse_param_tbl(int *sn_ipv4, int *sn_ipv6, int *tbl_ipv4, int *tbl_ipv6,
		       int sn, int *paramp);
int vr_config_stream_tbl(void __iomem *hw_laddr, int sn, int *tblp, int stream_type);

/* ---- vr_protostk.c ---------------------------------------------------- */
int vr_set_protostk_res(vr_adapter *vr_priv);
void vr_init_protostk_rxapp(vr_adapter *vr_priv, unsigned int buf_mb, int rx_sid);
void vr_init_protostk_txapp(vr_adapter *vr_priv, unsigned int buf_mb, int tx_sid);
netdev_tx_t vr_start_xmit(struct sk_buff *skb, struct net_device *net_dev);
void *vr_get_sendbuf(vr_adapter *vr_priv);
int check_space(tx_app_entry *app);
void vr_send_pkt(vr_adapter *vr_priv, int len, unsigned int port4send);
void vr_init_txhdr(void *ptr, pkt_header_send *phs, int len, unsigned int port4send);
void vr_process_rxpkt2protostk(vr_adapter *vr_priv);

/* ---- vr_clock.c ------------------------------------------------------- */
int vr_get_flash_info(vr_adapter *vr_priv);
int vr_init_clk_freq(vr_adapter *vr_priv);

VR_EXTERN_C_END

#endif /* VIRELAN_H */
