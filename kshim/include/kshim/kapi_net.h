/* Kernel stand-in: network devices, socket buffers and the receive path
 * into the stack.  A registered device is handed to the machine's network
 * back end (kshim_machine.h), which plays the host side of it. */
#ifndef KSHIM_KAPI_NET_H
#define KSHIM_KAPI_NET_H

#include <linux/if.h>
#include "kapi_core.h"
#include "kapi_pci.h"

/* Offers a driver the kernel's network device interface. A driver allocates a net_device with its
   private area, fills in netdev_ops and registers it; from then on the device is driven through
   those callbacks. Frames to send reach ndo_start_xmit as an sk_buff, and received frames are
   built in an sk_buff and handed up with netif_rx. The queue and carrier calls tell the other side
   when sending is possible. */
KSHIM_C_BEGIN

#define ETH_ALEN 6
#define ETH_HLEN 14
#define ETH_ZLEN 60
#define ETH_DATA_LEN 1500
#define MAX_ADDR_LEN 32

typedef u64 netdev_features_t;
#define NETIF_F_HIGHDMA (1ULL << 5)

struct net_device_stats {
	unsigned long rx_packets;
	unsigned long tx_packets;
	unsigned long rx_bytes;
	unsigned long tx_bytes;
	unsigned long rx_errors;
	unsigned long tx_errors;
	unsigned long rx_dropped;
	unsigned long tx_dropped;
	unsigned long multicast;
	unsigned long collisions;
};

/* As in the kernel, OK means the driver has taken over the buffer, while BUSY leaves it with the
   caller, so a driver must not free a buffer it refuses. */
typedef enum netdev_tx {
	NETDEV_TX_OK = 0x00,
	NETDEV_TX_BUSY = 0x10,
} netdev_tx_t;

struct net_device;
struct sk_buff;

struct net_device_ops {
	int (*ndo_open)(struct net_device *dev);
	int (*ndo_stop)(struct net_device *dev);
	netdev_tx_t (*ndo_start_xmit)(struct sk_buff *skb, struct net_device *dev);
	/* data is a user-space pointer, to be reached through copy_from_user and copy_to_user. */
	int (*ndo_siocdevprivate)(struct net_device *dev, struct ifreq *ifr,
				  void __user *data, int cmd);
	struct net_device_stats *(*ndo_get_stats)(struct net_device *dev);
};

/* Bits of net_device.state. */
#define __LINK_STATE_NOCARRIER 2
/* A bit number, not a mask: bit 8 is the value 0x100 in state. */
#define KSHIM_STATE_QUEUE_STOPPED 8

#define NET_NAME_UNKNOWN 0

struct net_device {
	char name[IFNAMSIZ];
	unsigned long mem_end;
	unsigned long mem_start;
	unsigned long state;
	netdev_features_t features;
	const struct net_device_ops *netdev_ops;
	unsigned int mtu;
	unsigned short type;
	unsigned char addr_len;
	/* Const, so drivers change the address through dev_addr_set or eth_hw_addr_set rather than
	   writing through this pointer. */
	const unsigned char *dev_addr;
	unsigned long kshim_trans_start;   /* jiffies of the last transmit */
	struct net_device_stats stats;
	struct device dev;
	unsigned char kshim_addr[MAX_ADDR_LEN];
	int kshim_registered;
	void *kshim_priv;                  /* the private area */
};

struct net_device *alloc_netdev(int sizeof_priv, const char *name,
				unsigned char name_assign_type,
				void (*setup)(struct net_device *));
void ether_setup(struct net_device *dev);
void free_netdev(struct net_device *dev);
int register_netdev(struct net_device *dev);
void unregister_netdev(struct net_device *dev);
/* Reads a stored pointer instead of computing an address behind the structure, so it depends on
   kshim_priv having been set. */
static inline void *netdev_priv(const struct net_device *dev) { return dev->kshim_priv; }
/* pdev is a struct device pointer, so a PCI driver passes the address of the dev member of its
   pci_dev. */
#define SET_NETDEV_DEV(net, pdev) ((net)->dev.parent = (pdev))

void dev_addr_set(struct net_device *dev, const u8 *addr);
static inline void eth_hw_addr_set(struct net_device *dev, const u8 *addr)
{
	dev_addr_set(dev, addr);
}

void netif_carrier_on(struct net_device *dev);
void netif_carrier_off(struct net_device *dev);
int netif_carrier_ok(const struct net_device *dev);
void netif_start_queue(struct net_device *dev);
void netif_stop_queue(struct net_device *dev);
int netif_queue_stopped(const struct net_device *dev);
void netif_trans_update(struct net_device *dev);

/* ---- socket buffers ------------------------------------------------- */
#define CHECKSUM_NONE 0
#define CHECKSUM_UNNECESSARY 1

/* The frame is the len bytes at data, inside the size bytes at head. With no headroom yet,
   reserving 2 bytes and putting 60 leaves data at head + 2 and len at 60. Reserve only while the
   buffer is empty. */
struct sk_buff {
	struct net_device *dev;
	unsigned char *head;
	unsigned char *data;
	unsigned int len;
	unsigned int size;        /* bytes at head */
	unsigned char *mac_header;
	__be16 protocol;
	u8 ip_summed;
	u8 pkt_type;
};

struct sk_buff *dev_alloc_skb(unsigned int length);
void kfree_skb(struct sk_buff *skb);
void dev_kfree_skb_any(struct sk_buff *skb);
#define dev_kfree_skb(skb) kfree_skb(skb)
void skb_reserve(struct sk_buff *skb, int len);
void *skb_put(struct sk_buff *skb, unsigned int len);
/* As in the kernel, this also moves data past the 14-byte Ethernet header, so len 60 becomes 46;
   the result belongs in protocol. */
__be16 eth_type_trans(struct sk_buff *skb, struct net_device *dev);
/* Hands the buffer to the stack; the driver must not touch or free it afterwards. */
int netif_rx(struct sk_buff *skb);

KSHIM_C_END

#endif /* KSHIM_KAPI_NET_H */
