/* The interface's operations: the private control request through which
 * tools learn where the register window and the regions lie, bringing the
 * Ethernet ports up and down, and statistics. */
#include <linux/kernel.h>
#include <linux/errno.h>
#include <linux/netdevice.h>
#include <linux/uaccess.h>
#include <linux/mm.h>

#include "virelan.h"
#include "vr_compat.h"
#include "ctl_request.h"

/* The region a control request names: NULL for a switched-off engine or an
 * empty stream record (answered 0, 0). */
static const mem_info *vr_request_region(vr_adapter *vr_priv, unsigned long cmd, int sid)
{
	switch (cmd) {
	case VR_CMD_FLASH_INFO:
		return &vr_priv->flash_info_mem;
	case VR_CMD_DRIVER_INFO:
		return &vr_priv->drv_info_mem;
	case VR_CMD_RX_STREAM:
		return &vr_priv->rx_mem[sid];
	case VR_CMD_TX_STREAM:
		return &vr_priv->tx_mem[sid];
	case VR_CMD_RULE:
		return vr_has_rule(vr_priv) ? &vr_priv->rule_mem : NULL;
	case VR_CMD_PORT:
		return vr_has_port(vr_priv) ? &vr_priv->port_mem : NULL;
	case VR_CMD_TCP:
		return vr_has_tcp(vr_priv) ? &vr_priv->tcp_mem[sid] : NULL;
	case VR_CMD_REGEX:
		return vr_has_regex(vr_priv) ? &vr_priv->regex_mem : NULL;
	}
	return NULL;
}

static int vr_cmd_has_sid(unsigned long cmd)
{
	return cmd == VR_CMD_RX_STREAM || cmd == VR_CMD_TX_STREAM || cmd == VR_CMD_TCP;
}

/* Returns 0, -EOPNOTSUPP (other request, command above 8; the words are
 * left alone), -EFAULT (the words cannot be reached), -EAGAIN (the card is
 * still being set up or removed) or -EINVAL (a stream id outside 0..63). */
int vr_ioctl(struct net_device *net_dev, struct ifreq *rq, int cmd)
{
	vr_adapter *vr_priv = netdev_priv(net_dev);
	unsigned long __user *data = rq->ifr_data;
	unsigned long words[2];
	const mem_info *mem;
	unsigned long vr_cmd;
	int sid = 0;

	if (cmd != VR_IOCTL_CMD)
		return -EOPNOTSUPP;
	if (copy_from_user(&vr_cmd, data, sizeof(vr_cmd)))
		return -EFAULT;
	if (vr_cmd > VR_CMD_LAST)
		return -EOPNOTSUPP;
	if (vr_cmd_has_sid(vr_cmd)) {
		if (copy_from_user(&words[1], data + 1, sizeof(words[1])))
			return -EFAULT;
		sid = (int)words[1];
		if (sid < 0 || sid >= VR_MAX_STREAMS)
			return -EINVAL;
	}
	if (!test_bit(VR_FLAG_READY, &vr_priv->flags))
		return -EAGAIN;

	if (vr_cmd == VR_CMD_DEV_MEM) {
		words[0] = net_dev->mem_start;
	} else {
		mem = vr_request_region(vr_priv, vr_cmd, sid);
		if (mem && mem->laddr) {
			words[0] = (unsigned long)virt_to_phys((void *)(unsigned long)mem->laddr);
			words[1] = (u32)(mem->page_num * (unsigned int)PAGE_SIZE);
		} else {
			words[0] = 0;
			words[1] = 0;
		}
	}
	if (vr_cmd <= VR_CMD_DRIVER_INFO) {
		if (copy_to_user(data, words, sizeof(words[0])))
			return -EFAULT;
	} else if (copy_to_user(data, words, sizeof(words))) {
		return -EFAULT;
	}
	return 0;
}

int vr_open(struct net_device *net_dev)
{
	vr_adapter *vr_priv = netdev_priv(net_dev);
	u32 v = vr_rd32(vr_priv->hw_laddr, VR_REG_MAC_CTRL);

	vr_wr32_mb(vr_priv->hw_laddr, VR_REG_MAC_CTRL, v | VR_MAC_PORTS_MASK);
	return 0;
}

void vr_mac_ctrl_stop(vr_adapter *vr_priv)
{
	u32 v = vr_rd32(vr_priv->hw_laddr, VR_REG_MAC_CTRL);

	vr_wr32_mb(vr_priv->hw_laddr, VR_REG_MAC_CTRL, v & ~VR_MAC_PORTS_MASK);
}

int vr_stop(struct net_device *net_dev)
{
	vr_mac_ctrl_stop(netdev_priv(net_dev));
	return 0;
}

struct net_device_stats *vr_get_stats(struct net_device *net_dev)
{
	vr_adapter *vr_priv = netdev_priv(net_dev);

	return &vr_priv->stats;
}

VR_DEFINE_PRIVATE_IOCTL(vr_siocdevprivate, vr_ioctl)

const struct net_device_ops vr_netdev_ops = {
	.ndo_open = vr_open,
	.ndo_stop = vr_stop,
	.ndo_start_xmit = vr_start_xmit,
	VR_PRIVATE_IOCTL_OP(vr_siocdevprivate),
	.ndo_get_stats = vr_get_stats,
};
