// Network devices, socket buffers and the receive path into the stack.
// The registry lock plays the kernel's network configuration lock (rtnl):
// registration, control requests, open and stop run under it.  Transmits
// run under a per-device transmit lock.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal.h"
#include "kshim_machine.h"
#include "kshim/kapi_net.h"
#include "kshim/kapi_mm.h"
#include "kshim/kapi_time.h"

namespace {

// Plays the network stack between the module's driver hooks and the machine's back end. A device
// is allocated, registered under a resolved name and opened; kshim_dev_xmit then wraps host frames
// in socket buffers for ndo_start_xmit, while netif_rx hands the driver's frames to the back end.
// g_devs and g_state change together under g_rtnl. Code that needs both locks takes g_rtnl before
// a device's tx_lock, so a transmit hook must not call functions that take g_rtnl.
constexpr unsigned short kArphrdEther = 1;
constexpr int kSiocDevPrivate = 0x89F0;

struct DevState {
	std::mutex tx_lock;
	// Set once ndo_open succeeds; transmits are refused while it is false.
	bool up = false;
};

// Recursive, because hooks and back-end callbacks run with it held and may call functions that
// take it again, such as kshim_netdev.
std::recursive_mutex g_rtnl;
std::vector<net_device *> g_devs;             // registered, in order
std::map<net_device *, std::unique_ptr<DevState>> g_state;
KshimNetBackend *g_backend = nullptr;
std::atomic<int> g_skb_fail {0};

net_device *find_locked(const char *name)
{
	for (net_device *d : g_devs)
		if (std::strncmp(d->name, name, IFNAMSIZ) == 0)
			return d;
	return nullptr;
}

// "tov%d": the lowest number no registered device uses.
bool resolve_name(net_device *dev)
{
	const char *pct = std::strstr(dev->name, "%d");
	if (pct == nullptr)
		return find_locked(dev->name) == nullptr;
	// Both parts are copied out before snprintf overwrites dev->name. With tov0 and tov2
	// registered, "tov%d" becomes tov1.
	std::string prefix(static_cast<const char *>(dev->name), pct);
	std::string suffix(pct + 2);
	for (int n = 0; n < 32768; n++) {
		std::string name = prefix + std::to_string(n) + suffix;
		// No room is left for the terminating zero, and higher numbers are no shorter.
		if (name.size() >= IFNAMSIZ)
			return false;
		if (find_locked(name.c_str()) == nullptr) {
			std::snprintf(dev->name, IFNAMSIZ, "%s", name.c_str());
			return true;
		}
	}
	return false;
}

}  // namespace

struct net_device *alloc_netdev(int sizeof_priv, const char *name,
				unsigned char name_assign_type,
				void (*setup)(struct net_device *))
{
	(void)name_assign_type;
	auto *dev = static_cast<net_device *>(std::calloc(1, sizeof(net_device)));
	if (dev == nullptr)
		return nullptr;
	// aligned_alloc wants a size that is a multiple of the alignment, so it is rounded up: 100
	// becomes 128. It does not clear the memory, hence the memset.
	dev->kshim_priv = std::aligned_alloc(64, (static_cast<size_t>(sizeof_priv) + 63) & ~size_t {63});
	if (dev->kshim_priv == nullptr) {
		std::free(dev);
		return nullptr;
	}
	std::memset(dev->kshim_priv, 0, static_cast<size_t>(sizeof_priv));
	std::snprintf(dev->name, IFNAMSIZ, "%s", name);
	// Points at the device's own storage, so readers of dev_addr see what dev_addr_set writes
	// there.
	dev->dev_addr = dev->kshim_addr;
	if (setup != nullptr)
		setup(dev);
	return dev;
}

void ether_setup(struct net_device *dev)
{
	dev->type = kArphrdEther;
	dev->addr_len = ETH_ALEN;
	dev->mtu = ETH_DATA_LEN;
}

void free_netdev(struct net_device *dev)
{
	// Freeing it now would leave dangling pointers in g_devs and g_state.
	if (dev->kshim_registered)
		kshim_internal::bug("free_netdev of a registered device");
	std::free(dev->kshim_priv);
	std::free(dev);
}

int register_netdev(struct net_device *dev)
{
	std::lock_guard<std::recursive_mutex> g(g_rtnl);
	if (!resolve_name(dev))
		return -EEXIST;
	g_devs.push_back(dev);
	g_state[dev] = std::make_unique<DevState>();
	dev->kshim_registered = 1;
	if (g_backend != nullptr)
		g_backend->registered(dev);
	return 0;
}

void unregister_netdev(struct net_device *dev)
{
	std::lock_guard<std::recursive_mutex> g(g_rtnl);
	DevState &st = *g_state.at(dev);
	if (st.up && dev->netdev_ops->ndo_stop != nullptr)
		dev->netdev_ops->ndo_stop(dev);
	{
		// no transmit is in flight once the device is gone
		std::lock_guard<std::mutex> tx(st.tx_lock);
		st.up = false;
		std::erase(g_devs, dev);
	}
	// This destroys the mutex, so the guard's scope has to end first. No transmit can be waiting
	// for it, because kshim_dev_xmit takes it while holding g_rtnl.
	g_state.erase(dev);
	dev->kshim_registered = 0;
	if (g_backend != nullptr)
		g_backend->unregistered(dev);
}

void dev_addr_set(struct net_device *dev, const u8 *addr)
{
	// addr_len is 0 until a setup such as ether_setup fills it in; before that nothing is copied.
	std::memcpy(dev->kshim_addr, addr, dev->addr_len);
	if (dev->kshim_registered && g_backend != nullptr)
		g_backend->address_changed(dev);
}

static void set_carrier(struct net_device *dev, bool on)
{
	// The bit means no carrier, so a freshly zeroed device counts as carrier on. The old state is
	// read first so that the back end hears only of changes.
	bool was_on = !test_bit(__LINK_STATE_NOCARRIER, &dev->state);
	if (on)
		clear_bit(__LINK_STATE_NOCARRIER, &dev->state);
	else
		set_bit(__LINK_STATE_NOCARRIER, &dev->state);
	if (was_on != on && dev->kshim_registered && g_backend != nullptr)
		g_backend->carrier_changed(dev, on);
}

void netif_carrier_on(struct net_device *dev) { set_carrier(dev, true); }
void netif_carrier_off(struct net_device *dev) { set_carrier(dev, false); }

int netif_carrier_ok(const struct net_device *dev)
{
	return !test_bit(__LINK_STATE_NOCARRIER, &dev->state);
}

void netif_start_queue(struct net_device *dev) { clear_bit(KSHIM_STATE_QUEUE_STOPPED, &dev->state); }
void netif_stop_queue(struct net_device *dev) { set_bit(KSHIM_STATE_QUEUE_STOPPED, &dev->state); }

int netif_queue_stopped(const struct net_device *dev)
{
	return test_bit(KSHIM_STATE_QUEUE_STOPPED, &dev->state);
}

void netif_trans_update(struct net_device *dev)
{
	dev->kshim_trans_start = kshim_jiffies();
}

// ---- socket buffers ---------------------------------------------------------

struct sk_buff *dev_alloc_skb(unsigned int length)
{
	if (g_skb_fail > 0) {
		g_skb_fail--;
		return nullptr;
	}
	auto *skb = static_cast<sk_buff *>(std::calloc(1, sizeof(sk_buff)));
	if (skb == nullptr)
		return nullptr;
	// A length of 0 still gets one byte, since malloc(0) may return null and look like a failure.
	skb->head = static_cast<unsigned char *>(std::malloc(length > 0 ? length : 1));
	if (skb->head == nullptr) {
		std::free(skb);
		return nullptr;
	}
	skb->data = skb->head;
	skb->size = length;
	return skb;
}

void kfree_skb(struct sk_buff *skb)
{
	if (skb == nullptr)
		return;
	std::free(skb->head);
	std::free(skb);
}

void dev_kfree_skb_any(struct sk_buff *skb)
{
	kfree_skb(skb);
}

void skb_reserve(struct sk_buff *skb, int len)
{
	// Headroom can be set aside only while the buffer is empty; moving data later would shift the
	// contents.
	if (skb->len != 0 || static_cast<size_t>(skb->data - skb->head) + static_cast<size_t>(len) > skb->size)
		kshim_internal::bug("skb_reserve beyond the buffer");
	skb->data += len;
}

void *skb_put(struct sk_buff *skb, unsigned int len)
{
	unsigned char *tail = skb->data + skb->len;
	// With size 100 and 2 bytes reserved, 98 more fit and 99 stop the program.
	if (static_cast<size_t>(tail - skb->head) + len > skb->size)
		kshim_internal::bug("skb_put beyond the buffer");
	skb->len += len;
	return tail;
}

__be16 eth_type_trans(struct sk_buff *skb, struct net_device *dev)
{
	skb->dev = dev;
	// Kept so that netif_rx can find the Ethernet header again after data moves past it.
	skb->mac_header = skb->data;
	if (skb->len < ETH_HLEN)
		kshim_internal::bug("eth_type_trans on a frame shorter than its header");
	__be16 proto;
	// Bytes 12 and 13 hold the type in network order; memcpy copes with an unaligned address and
	// keeps that order.
	std::memcpy(&proto, skb->data + 12, sizeof(proto));
	skb->data += ETH_HLEN;
	skb->len -= ETH_HLEN;
	return proto;
}

int netif_rx(struct sk_buff *skb)
{
	const unsigned char *frame = skb->mac_header != nullptr ? skb->mac_header : skb->data;
	// After eth_type_trans a 60-byte frame has len 46 and data 14 bytes in, so 46 + 14 gives 60
	// again. If mac_header was not set, the frame starts at data and len stands.
	size_t len = skb->len + static_cast<size_t>(skb->data - frame);
	if (g_backend != nullptr)
		g_backend->receive(skb->dev, frame, len);
	// The buffer is consumed with or without a back end, so receive must copy what it wants to
	// keep.
	kfree_skb(skb);
	return 0;
}

// ---- the machine's side --------------------------------------------------------

void kshim_set_net_backend(KshimNetBackend *backend)
{
	std::lock_guard<std::recursive_mutex> g(g_rtnl);
	g_backend = backend;
}

net_device *kshim_netdev(const char *ifname)
{
	std::lock_guard<std::recursive_mutex> g(g_rtnl);
	return find_locked(ifname);
}

std::vector<std::string> kshim_netdev_names()
{
	std::lock_guard<std::recursive_mutex> g(g_rtnl);
	std::vector<std::string> out;
	for (net_device *d : g_devs)
		out.emplace_back(d->name);
	return out;
}

std::string kshim_netdev_name(const net_device *dev)
{
	return dev->name;
}

void kshim_netdev_mac(const net_device *dev, uint8_t mac[6])
{
	std::memcpy(mac, dev->dev_addr, 6);
}

int kshim_dev_open(const char *ifname)
{
	std::lock_guard<std::recursive_mutex> g(g_rtnl);
	net_device *dev = find_locked(ifname);
	if (dev == nullptr)
		return -ENODEV;
	DevState &st = *g_state.at(dev);
	if (st.up)
		return 0;
	int err = dev->netdev_ops->ndo_open != nullptr ? dev->netdev_ops->ndo_open(dev) : 0;
	// An error leaves the device down, so a later open calls the hook again.
	if (err == 0)
		st.up = true;
	return err;
}

int kshim_dev_stop(const char *ifname)
{
	std::lock_guard<std::recursive_mutex> g(g_rtnl);
	net_device *dev = find_locked(ifname);
	if (dev == nullptr)
		return -ENODEV;
	DevState &st = *g_state.at(dev);
	if (!st.up)
		return 0;
	// The device counts as down whatever the hook returns.
	st.up = false;
	return dev->netdev_ops->ndo_stop != nullptr ? dev->netdev_ops->ndo_stop(dev) : 0;
}

int kshim_dev_xmit(const char *ifname, const void *frame, size_t len)
{
	net_device *dev;
	DevState *st;
	{
		std::lock_guard<std::recursive_mutex> g(g_rtnl);
		dev = find_locked(ifname);
		if (dev == nullptr)
			return -ENODEV;
		st = g_state.at(dev).get();
		// Taken before g_rtnl is released, so unregister_netdev cannot destroy st between the
		// lookup and the lock.
		st->tx_lock.lock();
	}
	std::lock_guard<std::mutex> tx(st->tx_lock, std::adopt_lock);
	if (!st->up)
		return -ENETDOWN;
	if (netif_queue_stopped(dev))
		return NETDEV_TX_BUSY;
	struct sk_buff *skb = dev_alloc_skb(static_cast<unsigned int>(len));
	if (skb == nullptr)
		return -ENOMEM;
	std::memcpy(skb_put(skb, static_cast<unsigned int>(len)), frame, len);
	skb->dev = dev;
	// Unless the result is NETDEV_TX_BUSY, skb now belongs to the driver and must not be touched
	// here.
	netdev_tx_t rc = dev->netdev_ops->ndo_start_xmit(skb, dev);
	if (rc == NETDEV_TX_BUSY)
		kfree_skb(skb); // the driver did not take it
	return rc;
}

int kshim_dev_ioctl(const char *ifname, int cmd, uint64_t *words, unsigned nwords)
{
	std::lock_guard<std::recursive_mutex> g(g_rtnl);
	net_device *dev = find_locked(ifname);
	if (dev == nullptr)
		return -ENODEV;
	// Sixteen requests count as private, 0x89F0 to 0x89FF.
	if (cmd < kSiocDevPrivate || cmd > kSiocDevPrivate + 15 ||
	    dev->netdev_ops->ndo_siocdevprivate == nullptr)
		return -EOPNOTSUPP;
	// the caller's words, in user memory the module may reach
	std::vector<unsigned long> buf(nwords > 0 ? nwords : 1);
	for (unsigned i = 0; i < nwords; i++)
		buf[i] = words[i];
	// Lets copy_from_user and copy_to_user reach the buffer while the hook runs; 4 words of 8
	// bytes make a 32-byte range.
	kshim_user_range_add(buf.data(), nwords * sizeof(unsigned long));
	struct ifreq ifr;
	std::memset(&ifr, 0, sizeof(ifr));
	std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", dev->name);
	ifr.ifr_data = reinterpret_cast<char *>(buf.data());
	int rc = dev->netdev_ops->ndo_siocdevprivate(dev, &ifr, buf.data(), cmd);
	kshim_user_range_remove(buf.data());
	// The words are copied back even when the hook returns an error.
	for (unsigned i = 0; i < nwords; i++)
		words[i] = buf[i];
	return rc;
}

void kshim_skb_fail_next(int n)
{
	g_skb_fail = n;
}

void kshim_internal::reset_net()
{
	std::lock_guard<std::recursive_mutex> g(g_rtnl);
	// Drops only the pointers; the net_device memory stays with whoever allocated it.
	g_devs.clear();
	g_state.clear();
	g_backend = nullptr;
	g_skb_fail = 0;
}
