/* Every difference between the kernel interfaces this module was first
 * written for (2.6.32) and the current ones lives here.  The rest of the
 * module calls the vr_* names below and is the same for both.  The
 * user-space kernel stand-in (kshim/) offers the current interfaces. */
#ifndef VR_COMPAT_H
#define VR_COMPAT_H

#include <linux/version.h>
#include <linux/types.h>
#include <linux/kernel.h>
#include <linux/pci.h>
#include <linux/dma-mapping.h>
#include <linux/io.h>
#include <linux/gfp.h>
#include <linux/netdevice.h>
#include <linux/etherdevice.h>
#include <linux/timer.h>
#include <linux/jiffies.h>
#include <linux/kernel_stat.h>
#include <linux/workqueue.h>
#if LINUX_VERSION_CODE >= KERNEL_VERSION(3, 17, 0)
#include <linux/timekeeping.h>
#else
#include <linux/time.h>
#endif
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 8, 0)
#include <linux/tick.h>
#endif

/* ---- net device allocation ------------------------------------------ */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(3, 17, 0)
#define vr_alloc_netdev(size, name, setup) \
	alloc_netdev(size, name, NET_NAME_UNKNOWN, setup)
#else
#define vr_alloc_netdev(size, name, setup) alloc_netdev(size, name, setup)
#endif

/* ---- mapping the register window uncached --------------------------- */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 6, 0)
#define vr_ioremap_nocache(start, len) ioremap(start, len)
#else
#define vr_ioremap_nocache(start, len) ioremap_nocache(start, len)
#endif

/* ---- DMA masks ------------------------------------------------------ */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 18, 0)
#define vr_set_dma_mask(pdev, mask) dma_set_mask(&(pdev)->dev, mask)
#define vr_set_coherent_dma_mask(pdev, mask) \
	dma_set_coherent_mask(&(pdev)->dev, mask)
#else
#define vr_set_dma_mask(pdev, mask) pci_set_dma_mask(pdev, mask)
#define vr_set_coherent_dma_mask(pdev, mask) \
	pci_set_consistent_dma_mask(pdev, mask)
#endif

/* ---- page allocation ------------------------------------------------ */
/* Atomic: never sleeps, never reclaims.  The region allocator asks for
 * orders above the largest block on purpose and expects a quiet failure. */
#define VR_GFP_ATOMIC (GFP_ATOMIC | __GFP_NOWARN)

/* ---- wall clock ----------------------------------------------------- */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(3, 17, 0)
static inline void vr_get_real_time(u64 *sec, u64 *nsec)
{
	struct timespec64 ts;

	ktime_get_real_ts64(&ts);
	*sec = (u64)ts.tv_sec;
	*nsec = (u64)ts.tv_nsec;
}
#else
static inline void vr_get_real_time(u64 *sec, u64 *nsec)
{
	struct timespec ts;

	getnstimeofday(&ts);
	*sec = (u64)ts.tv_sec;
	*nsec = (u64)ts.tv_nsec;
}
#endif

/* ---- timers --------------------------------------------------------- */
/* The watchdog keeps the old calling convention, fn(unsigned long data);
 * on current kernels a small entry function finds the data through the
 * record that embeds the timer. */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(4, 15, 0)
#define VR_DEFINE_TIMER_ENTRY(entry, fn, type, member, data_member)          \
	static void entry(struct timer_list *t)                              \
	{                                                                    \
		type *p = from_timer(p, t, member);                          \
		fn((unsigned long)p->data_member);                           \
	}
#define vr_setup_timer(timer, entry, fn, data) timer_setup(timer, entry, 0)
#else
#define VR_DEFINE_TIMER_ENTRY(entry, fn, type, member, data_member)
#define vr_setup_timer(timer, entry, fn, data) setup_timer(timer, fn, data)
#endif

/* The watchdog period: one second (1000 jiffies on the 1000 Hz kernels the
 * module was written for). */
#define VR_WATCHDOG_PERIOD msecs_to_jiffies(1000)

/* ---- interface time stamps ------------------------------------------ */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(4, 7, 0)
#define vr_note_transmit(dev) netif_trans_update(dev)
#else
#define vr_note_transmit(dev) ((dev)->trans_start = jiffies)
#endif
#if LINUX_VERSION_CODE >= KERNEL_VERSION(4, 11, 0)
#define vr_note_receive(dev) do { } while (0) /* last_rx is gone */
#else
#define vr_note_receive(dev) ((dev)->last_rx = jiffies)
#endif

/* ---- hardware address ----------------------------------------------- */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 15, 0)
#define vr_set_hw_addr(dev, addr) dev_addr_set(dev, addr)
#else
#define vr_set_hw_addr(dev, addr) memcpy((dev)->dev_addr, addr, (dev)->addr_len)
#endif

/* ---- frames into the stack from the timer (soft interrupt) ---------- */
#define vr_netif_rx(skb) netif_rx(skb)

/* ---- the private control request ------------------------------------ */
/* Current kernels route SIOCDEVPRIVATE..+15 through ndo_siocdevprivate with
 * the caller's data pointer beside a kernel copy of the ifreq; old ones
 * passed the ifreq to ndo_do_ioctl.  The module's handler keeps the old
 * form: vr_ioctl(dev, ifreq whose ifr_data is the caller's pointer, cmd). */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 15, 0)
#define VR_DEFINE_PRIVATE_IOCTL(entry, handler)                              \
	static int entry(struct net_device *dev, struct ifreq *ifr,          \
			 void __user *data, int cmd)                         \
	{                                                                    \
		struct ifreq rq = *ifr;                                      \
		rq.ifr_data = data;                                          \
		return handler(dev, &rq, cmd);                               \
	}
#define VR_PRIVATE_IOCTL_OP(entry) .ndo_siocdevprivate = entry
#else
#define VR_DEFINE_PRIVATE_IOCTL(entry, handler)
#define VR_PRIVATE_IOCTL_OP(entry) .ndo_do_ioctl = vr_ioctl
#endif

/* ---- the kernel's shared work queue --------------------------------- */
#define vr_flush_shared_work() flush_scheduled_work()

/* ---- per-CPU time statistics ---------------------------------------- */
enum {
	VR_CPU_USER, VR_CPU_NICE, VR_CPU_SYSTEM, VR_CPU_IDLE, VR_CPU_IOWAIT,
	VR_CPU_IRQ, VR_CPU_SOFTIRQ, VR_CPU_TIMES
};

/* The seven cumulative times of a CPU in milliseconds (the jiffies of the
 * 1000 Hz kernels the usage formula was written for).  Current kernels keep
 * them in nanoseconds, and idle and iowait apart when the tick stops while
 * idle, the way /proc/stat reads them. */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 8, 0)
static inline u64 vr_idle_ms(u64 us, u64 ns)
{
	return us == (u64)-1 ? ns / NSEC_PER_MSEC : us / USEC_PER_MSEC;
}

static inline void vr_read_cpu_times(int cpu, u64 *t)
{
	struct kernel_cpustat kcs;

	kcpustat_cpu_fetch(&kcs, cpu);
	t[VR_CPU_USER] = kcs.cpustat[CPUTIME_USER] / NSEC_PER_MSEC;
	t[VR_CPU_NICE] = kcs.cpustat[CPUTIME_NICE] / NSEC_PER_MSEC;
	t[VR_CPU_SYSTEM] = kcs.cpustat[CPUTIME_SYSTEM] / NSEC_PER_MSEC;
	t[VR_CPU_IDLE] = vr_idle_ms(get_cpu_idle_time_us(cpu, NULL),
				    kcs.cpustat[CPUTIME_IDLE]);
	t[VR_CPU_IOWAIT] = vr_idle_ms(get_cpu_iowait_time_us(cpu, NULL),
				      kcs.cpustat[CPUTIME_IOWAIT]);
	t[VR_CPU_IRQ] = kcs.cpustat[CPUTIME_IRQ] / NSEC_PER_MSEC;
	t[VR_CPU_SOFTIRQ] = kcs.cpustat[CPUTIME_SOFTIRQ] / NSEC_PER_MSEC;
}
#else
static inline void vr_read_cpu_times(int cpu, u64 *t)
{
	t[VR_CPU_USER] = kstat_cpu(cpu).cpustat.user;
	t[VR_CPU_NICE] = kstat_cpu(cpu).cpustat.nice;
	t[VR_CPU_SYSTEM] = kstat_cpu(cpu).cpustat.system;
	t[VR_CPU_IDLE] = kstat_cpu(cpu).cpustat.idle;
	t[VR_CPU_IOWAIT] = kstat_cpu(cpu).cpustat.iowait;
	t[VR_CPU_IRQ] = kstat_cpu(cpu).cpustat.irq;
	t[VR_CPU_SOFTIRQ] = kstat_cpu(cpu).cpustat.softirq;
}
#endif

#endif /* VR_COMPAT_H */
