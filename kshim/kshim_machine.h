// The machine's side of the kernel stand-in: what a virtual machine (or a
// test) calls to give the module its kernel.  The module's own sources see
// only the kernel interfaces under include/linux/; everything that plays
// the world around them is here.
//
// A machine:
//   1. creates a PhysMem and a BuddyAllocator over its RAM and hands both to
//      kshim_set_memory (physical address = PhysMem offset; the linear map
//      is the PhysMem mapping);
//   2. creates its cards (a PciDevice each, with a DeviceModel behind the
//      register window) and plugs them in with kshim_pci_add;
//   3. sets the log, clock and network back end;
//   4. loads the module with kshim_module_load("name=value ..."): its init
//      registers the PCI driver, which binds to every matching card;
//   5. runs timers (kshim_run_due_timers on real time, or
//      kshim_clock_advance on a virtual clock), passes frames and control
//      requests (kshim_dev_xmit, kshim_dev_ioctl, kshim_dev_open/stop);
//   6. unloads with kshim_module_unload (the removal of every card), then
//      kshim_reset.
// Everything here is thread-safe unless it says otherwise; the module's
// code runs on the calling thread.
#ifndef KSHIM_MACHINE_H
#define KSHIM_MACHINE_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

struct net_device;

namespace vr::sim {
class PhysMem;
class BuddyAllocator;
class PciDevice;
}

// ---- memory -----------------------------------------------------------
// The kernel's RAM is mem's RAM; pages come from `pages`, which manages
// physical addresses inside it.  Call before loading the module.
void kshim_set_memory(vr::sim::PhysMem *mem, vr::sim::BuddyAllocator *pages);
// Page flags of the page at physical address paddr (PG_* bits).
unsigned long kshim_page_flags(uint64_t paddr);

// ---- PCI ----------------------------------------------------------------
// Plugs a card into the bus (named 0000:<n+1>:00.0 in plugging order).
void kshim_pci_add(vr::sim::PciDevice *dev);
// Whether a driver is bound to the card, and what its last probe returned.
bool kshim_pci_bound(const vr::sim::PciDevice *dev);
int kshim_pci_probe_result(const vr::sim::PciDevice *dev);

// ---- the module -----------------------------------------------------------
// Parses "name=value ..." like a module loader (ints in C notation, arrays
// as comma-separated lists, unknown names ignored with a log line), resets
// every other parameter to its default, and runs the module's init.
// Returns its result, or -EINVAL for a malformed value, -EEXIST if loaded.
int kshim_module_load(const std::string &params);
// Runs the module's exit (the removal of every card).
void kshim_module_unload();
bool kshim_module_loaded();
// Module information ("description", "author", "license").
std::string kshim_module_info(const std::string &key);

struct KshimParamInfo {
	std::string name;
	std::string type;   // "int" or "array of int"
	std::string desc;
	unsigned perm;
};
std::vector<KshimParamInfo> kshim_module_params();

// ---- the log --------------------------------------------------------------
// Every printk text as formatted (level prefix "<n>" included) goes to the
// file (if any), standard error (if on) and the sink (if set).
void kshim_log_to_file(FILE *f);
void kshim_log_to_terminal(bool on);
void kshim_log_set_sink(std::function<void(const std::string &text)> sink);

// ---- clock and timers -----------------------------------------------------
// Real time (default) or a virtual clock that moves only when the module
// sleeps or the machine advances it.
void kshim_clock_set_virtual(bool on);
uint64_t kshim_clock_ms();
// Virtual clock: moves on by ms, running the timers that fall due in
// order, each at its own expiry.
void kshim_clock_advance(uint64_t ms);
// Runs every timer that is due now.  Returns the milliseconds until the
// next pending timer, or -1 if none is pending.
long kshim_run_due_timers();
// Real time: waits until the next pending timer falls due, a timer is
// added, kshim_timers_wake is called or max_ms have passed, whichever
// comes first; returns at once when `run` is false.  A timer thread calls
// kshim_run_due_timers after it, and its machine clears `run`, then calls
// kshim_timers_wake, to end it.
void kshim_wait_for_timers(long max_ms, const std::atomic<bool> &run);
void kshim_timers_wake();

// ---- CPUs -----------------------------------------------------------------
// Online CPUs as the module sees them (0: the host's count).
void kshim_set_online_cpus(int n);
// Cumulative times of one CPU in clock ticks (user, nice, system, idle,
// iowait, irq, softirq) instead of the host's /proc/stat figures.
void kshim_set_cpu_times(int cpu, const uint64_t ticks[7]);
void kshim_clear_cpu_times();

// ---- user memory ------------------------------------------------------------
// copy_from_user/copy_to_user reach only registered ranges (else -EFAULT).
void kshim_user_range_add(const void *p, size_t len);
void kshim_user_range_remove(const void *p);

// ---- network ------------------------------------------------------------------
// The host side of every registered net device.  Callbacks run on the
// module's thread (frames: from the watchdog tick).
class KshimNetBackend {
public:
	virtual ~KshimNetBackend() = default;
	virtual void registered(net_device *) {}
	virtual void unregistered(net_device *) {}
	virtual void address_changed(net_device *) {}
	virtual void carrier_changed(net_device *, bool) {}
	// A frame the module gave the stack (netif_rx), Ethernet header first.
	virtual void receive(net_device *, const void *, size_t) {}
};
void kshim_set_net_backend(KshimNetBackend *backend);

// A frame from the host into the interface's transmit function.  Returns
// 0 (taken), 0x10 (busy: queue stopped or ring full; try again later),
// -ENODEV, -ENETDOWN (interface not up), -ENOMEM.
int kshim_dev_xmit(const char *ifname, const void *frame, size_t len);
// The interface's private ioctl on behalf of a control-socket client, with
// the words in a user-memory buffer of nwords unsigned longs.  Returns the
// ioctl's result (-ENODEV without such an interface, -EOPNOTSUPP for a
// request outside the private range or a device without the hook).
int kshim_dev_ioctl(const char *ifname, int cmd, uint64_t *words, unsigned nwords);
// Bringing the interface up and down (ndo_open / ndo_stop).
int kshim_dev_open(const char *ifname);
int kshim_dev_stop(const char *ifname);
net_device *kshim_netdev(const char *ifname);
std::vector<std::string> kshim_netdev_names();
// The name and hardware address of a net device (for back-end callbacks).
std::string kshim_netdev_name(const net_device *dev);
void kshim_netdev_mac(const net_device *dev, uint8_t mac[6]);

// ---- test knobs -------------------------------------------------------------
// The next n socket buffer allocations fail.
void kshim_skb_fail_next(int n);

// Forgets cards, net devices, timers, user ranges and every knob; the
// module must be unloaded.
void kshim_reset();

#endif  // KSHIM_MACHINE_H
