/* The watchdog: once a second per card it copies the card's counters into
 * the interface statistics, sets the carrier from the link bits, clears the
 * slots of processes that have gone and recounts app_num in every region,
 * feeds the kernel-stack receive stream to the stack, and publishes each
 * CPU's busy percentage.  Runs in timer context and never sleeps. */
#include <linux/kernel.h>
#include <linux/netdevice.h>
#include <linux/timer.h>
#include <linux/jiffies.h>
#include <linux/sched.h>
#include <linux/sched/signal.h>
#include <linux/pid.h>
#include <linux/rcupdate.h>
#include <linux/cpumask.h>
#include <linux/string.h>

#include "virelan.h"
#include "vr_compat.h"

#define VR_CPU_SAMPLES 4096

/* Previous sample of each CPU, shared by all cards (zero at load). */
static cpu_stat old_c[VR_CPU_SAMPLES];

void vr_watchdog_reset_samples(void)
{
	memset(old_c, 0, sizeof(old_c));
}

VR_DEFINE_TIMER_ENTRY(vr_timer_entry, vr_timer, vr_adapter, timer, netdev)

/* Prepares the timer; the probe starts it with add_timer. */
void vr_watchdog_setup(vr_adapter *vr_priv)
{
	vr_setup_timer(&vr_priv->timer, vr_timer_entry, vr_timer,
		       (unsigned long)vr_priv->netdev);
	vr_priv->timer.expires = jiffies + VR_WATCHDOG_PERIOD;
}

void vr_timer(unsigned long data)
{
	struct net_device *net_dev = (struct net_device *)data;
	vr_adapter *vr_priv = netdev_priv(net_dev);

	vr_check_counter(vr_priv);
	vr_check_link(vr_priv);
	vr_check_rx(vr_priv);
	vr_check_tx(vr_priv);
	if (vr_has_rule(vr_priv))
		vr_check_rule(vr_priv);
	if (vr_has_port(vr_priv))
		vr_check_port(vr_priv);
	if (vr_has_tcp(vr_priv) && tcp_stream_num > 0)
		vr_check_tcp(vr_priv);
	if (vr_has_regex(vr_priv))
		vr_check_regex(vr_priv);
	if (use_protostk)
		vr_process_rxpkt2protostk(vr_priv);
	vr_update_cpu_usage(vr_priv->drv_info);

	vr_priv->timer.expires = jiffies + VR_WATCHDOG_PERIOD;
	add_timer(&vr_priv->timer);
}

void vr_check_counter(vr_adapter *vr_priv)
{
	void __iomem *hw = vr_priv->hw_laddr;
	unsigned long rx_pkts = 0, tx_pkts = 0, rx_bytes = 0, tx_bytes = 0;
	unsigned long rx_errors = 0, rx_dropped = 0;
	unsigned int p, s, streams;

	for (p = 0; p < vr_priv->drv_info->if_num; p++) {
		rx_pkts += vr_rd64(hw, VR_REG_PORT_RX_PKTS(p));
		rx_errors += vr_rd64(hw, VR_REG_PORT_RX_ERRORS(p));
		rx_dropped += vr_rd64(hw, VR_REG_PORT_RX_DROPPED(p));
		tx_pkts += vr_rd64(hw, VR_REG_PORT_TX_PKTS(p));
		rx_bytes += vr_rd64(hw, VR_REG_PORT_RX_BYTES(p));
		tx_bytes += vr_rd64(hw, VR_REG_PORT_TX_BYTES(p));
	}
	streams = vr_rd32(hw, VR_REG_RX_STREAM_NUM);
	mb();
	/* the receive stream block has 64 entries */
	if (streams > VR_MAX_STREAMS)
		streams = VR_MAX_STREAMS;
	for (s = 0; s < streams; s++)
		rx_dropped += vr_rd64(hw, VR_REG_RX_DROP_PKTS(s));

	vr_priv->stats.rx_packets = rx_pkts;
	vr_priv->stats.tx_packets = tx_pkts;
	vr_priv->stats.rx_bytes = rx_bytes;
	vr_priv->stats.tx_bytes = tx_bytes;
	vr_priv->stats.rx_errors = rx_errors;
	vr_priv->stats.rx_dropped = rx_dropped;
}

/* Every port's link bit set turns the carrier off; any bit clear turns it
 * on. */
void vr_check_link(vr_adapter *vr_priv)
{
	u32 mask = (u32)((1ULL << vr_priv->drv_info->if_num) - 1);
	u32 cur = vr_rd32(vr_priv->hw_laddr, VR_REG_LINK) & mask;

	mb();
	if (cur == mask && netif_carrier_ok(vr_priv->netdev))
		netif_carrier_off(vr_priv->netdev);
	else if (cur != mask && !netif_carrier_ok(vr_priv->netdev))
		netif_carrier_on(vr_priv->netdev);
}

/* ---- liveness of registered processes ---------------------------------- */

/* Pids are looked up in the initial namespace, the module's own.  Not with
 * find_vpid: it takes the namespace of `current`, which in the timer is
 * whichever task the tick interrupted, possibly one in another namespace or
 * one past its release that has none left. */
static struct pid *vr_pid(int pid)
{
	return find_pid_ns(pid, &init_pid_ns);
}

struct task_struct *vr_find_pid(int pid)
{
	struct task_struct *task;

	rcu_read_lock();
	task = pid_task(vr_pid(pid), PIDTYPE_PID);
	rcu_read_unlock();
	return task;
}

void vr_kill_pid(int pid)
{
	rcu_read_lock();
	kill_pid(vr_pid(pid), SIGKILL, 1);
	rcu_read_unlock();
}

/* 1 if the slot's owner lives, 0 if the slot is free or its owner has gone
 * (*dead set in that case). */
static int vr_slot_alive(int pid, int *dead)
{
	*dead = 0;
	if (!pid)
		return 0;
	if (vr_find_pid(pid))
		return 1;
	*dead = 1;
	return 0;
}

/* A privileged application that died leaves the stream's privileged flag
 * set and the privileged-slot register naming its slot.  Both are dropped
 * before the slot is freed: otherwise the next candidate would only ever
 * run as a slave, and the card would protect whichever reader takes the
 * slot next, a slave included. */
static void vr_drop_dead_privapp(vr_adapter *vr_priv, rx_stream *rs, int sid, int slot)
{
	void __iomem *hw = vr_priv->hw_laddr;

	if (!rs->is_privapp_on || vr_rd64(hw, VR_REG_RX_PRIV_SLOT(sid)) != (u64)slot)
		return;
	vr_wr64(hw, VR_REG_RX_PRIV_SLOT(sid), VR_RX_NO_PRIV_SLOT);
	rs->is_privapp_on = 0;
	mb();
}

void vr_check_rx(vr_adapter *vr_priv)
{
	int i, j, n, dead;

	for (i = 0; i < rx_stream_num; i++) {
		rx_stream *rs = (rx_stream *)(unsigned long)vr_priv->rx_mem[i].laddr;

		n = 0;
		for (j = 0; j < VR_RX_APP_SLOTS; j++) {
			n += vr_slot_alive(rs->app_entries[j].pid, &dead);
			if (!dead)
				continue;
			vr_drop_dead_privapp(vr_priv, rs, i, j);
			memset(&rs->app_entries[j], 0, sizeof(rx_app_entry));
			vr_wr32_mb(vr_priv->hw_laddr, VR_REG_RX_READ_PTR(i, j),
				   VR_RX_SLOT_UNUSED);
		}
		rs->app_num = n;
	}
}

void vr_check_tx(vr_adapter *vr_priv)
{
	int i, j, n, dead;

	for (i = 0; i < tx_stream_num; i++) {
		tx_stream *ts = (tx_stream *)(unsigned long)vr_priv->tx_mem[i].laddr;

		n = 0;
		for (j = 0; j < VR_TX_APP_SLOTS; j++) {
			n += vr_slot_alive(ts->app_entries[j].pid, &dead);
			if (dead)
				memset(&ts->app_entries[j], 0, sizeof(tx_app_entry));
		}
		ts->app_num = n;
	}
}

/* The rule and port regions keep one pid per slot. */
static int vr_check_pids(int *pids, int slots)
{
	int j, n = 0, dead;

	for (j = 0; j < slots; j++) {
		n += vr_slot_alive(pids[j], &dead);
		if (dead)
			pids[j] = 0;
	}
	return n;
}

void vr_check_rule(vr_adapter *vr_priv)
{
	rule_handler *rh = (rule_handler *)(unsigned long)vr_priv->rule_mem.laddr;

	rh->app_num = vr_check_pids(rh->app_pids, VR_RULE_APP_SLOTS);
}

void vr_check_port(vr_adapter *vr_priv)
{
	port_handler *ph = (port_handler *)(unsigned long)vr_priv->port_mem.laddr;

	ph->app_num = vr_check_pids(ph->app_pids, VR_PORT_APP_SLOTS);
}

void vr_check_tcp(vr_adapter *vr_priv)
{
	int i, j, n, dead;

	for (i = 0; i < tcp_stream_num; i++) {
		tcp_handler *th = (tcp_handler *)(unsigned long)vr_priv->tcp_mem[i].laddr;

		n = 0;
		for (j = 0; j < VR_TCP_APP_SLOTS; j++) {
			n += vr_slot_alive(th->app_entries[j].pid, &dead);
			if (!dead)
				continue;
			memset(&th->app_entries[j], 0, sizeof(tcp_app_entry));
			mb();
		}
		th->app_num = n;
	}
}

void vr_check_regex(vr_adapter *vr_priv)
{
	regex_handler *rh = (regex_handler *)(unsigned long)vr_priv->regex_mem.laddr;
	int j, n = 0, dead;

	for (j = 0; j < VR_REGEX_APP_SLOTS; j++) {
		n += vr_slot_alive(rh->app_entries[j].pid, &dead);
		if (dead)
			memset(&rh->app_entries[j], 0, sizeof(regex_app_entry));
	}
	rh->app_num = n;
}

/* ---- CPU usage --------------------------------------------------------- */

int get_cpu_num(void)
{
	return num_online_cpus();
}

/* Busy percentage of a CPU since its previous sample; the first sample
 * compares with zero (the average since boot). */
int get_cpu_usage_by_kernel(int cpu_id)
{
	u64 t[VR_CPU_TIMES];
	cpu_stat c, *old;
	u32 span;
	int usage = 0;

	if (cpu_id < 0 || cpu_id >= VR_CPU_SAMPLES)
		return 0;
	old = &old_c[cpu_id];
	vr_read_cpu_times(cpu_id, t);
	c.us = t[VR_CPU_USER];
	c.ni = t[VR_CPU_NICE];
	c.sy = t[VR_CPU_SYSTEM];
	c.id = t[VR_CPU_IDLE];
	c.wa = t[VR_CPU_IOWAIT];
	c.hi = t[VR_CPU_IRQ];
	c.si = t[VR_CPU_SOFTIRQ];
	c.sum = c.us + c.ni + c.sy + c.id + c.wa + c.hi + c.si;

	span = (u32)(c.sum - old->sum);
	if (c.sum != old->sum && span != 0)
		usage = 100 - (int)(((c.id - old->id) * 100) / span);
	*old = c;
	return usage;
}

/* Streams beyond the CPU count copy the row of the CPU they belong to. */
void vr_update_cpu_usage(driver_info *drv_info)
{
	int i;

	for (i = 0; i < rx_stream_num; i++) {
		if (i < glob_cpu_num)
			drv_info->cpu_usage[i][0] = get_cpu_usage_by_kernel(i);
		else
			drv_info->cpu_usage[i][0] = drv_info->cpu_usage[i % glob_cpu_num][0];
	}
}
