/* Module entry, parameters, probe and removal of a card. */
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/init.h>
#include <linux/kernel.h>
#include <linux/errno.h>
#include <linux/pci.h>
#include <linux/netdevice.h>
#include <linux/etherdevice.h>
#include <linux/delay.h>
#include <linux/string.h>

#include "virelan.h"
#include "vr_compat.h"

/* Checks the module parameters at load, registers the PCI driver, then brings each matching card
   up and takes it down again. Setup claims things in a fixed order: PCI device, register window,
   link, DMA masks, network interface, memory regions, hash tables. A failed step unwinds the
   earlier ones in reverse. The parameters are globals shared with the ring, region and hash-table
   code. VR_FLAG_READY is the gate between this code and the interface's operations: set at the end
   of setup, cleared first on removal. */
MODULE_DESCRIPTION("Talvo Virelan NIC driver");
MODULE_AUTHOR("TALVO");
MODULE_LICENSE("GPL");

/* ---- parameters ---------------------------------------------------------- */

int divided_mod_param[VR_MAX_STREAMS];
/* Element i is the family of receive stream i: VR_STREAM_IPV4 or VR_STREAM_IPV6 puts it in that
   hash table, another value in neither. With four receive streams all set to IPv4, each gets 64 of
   the 256 hash values. */
module_param_array(divided_mod_param, int, NULL, 0644);
MODULE_PARM_DESC(divided_mod_param, "divided module configure parameter, divided elements with comma");
int port4send;
/* vr_init_txhdr keeps only the low two bits, so 5 sends on port 1. */
module_param(port4send, int, 0644);
MODULE_PARM_DESC(port4send, "port NUM. for send pkt, default = 0");
int tcp_stream_num = -1;
module_param(tcp_stream_num, int, 0644);
MODULE_PARM_DESC(tcp_stream_num, "tcp stream number in driver, default = rx_stream_num");
int tx_stream_num = -1;
module_param(tx_stream_num, int, 0644);
MODULE_PARM_DESC(tx_stream_num, "tx stream number in driver, default = rx_stream_num + 1");
int rx_stream_num = -1;
/* -1 means not given and passes vr_check_params unchecked. It must be a real count by the time
   vr_probe hands it to vr_init_divid_mod, where it can become a divisor. */
module_param(rx_stream_num, int, 0644);
MODULE_PARM_DESC(rx_stream_num, "rx stream number in driver, default = cpu number");
int tx_stream_buf_size = 128;
module_param(tx_stream_buf_size, int, 0644);
MODULE_PARM_DESC(tx_stream_buf_size, "buffer size in MB for each tx stream");
int rx_stream_buf_size = 256;
module_param(rx_stream_buf_size, int, 0644);
MODULE_PARM_DESC(rx_stream_buf_size, "buffer size in MB for each rx stream");
int use_protostk;
/* With 0, vr_start_xmit frees frames from the stack unsent and still reports NETDEV_TX_OK. */
module_param(use_protostk, int, 0644);
MODULE_PARM_DESC(use_protostk, "use proto stack, default=0, no use");
int use_regex = 1;
module_param(use_regex, int, 0644);
MODULE_PARM_DESC(use_regex, "use regex, default=1, use");
int use_tcp = 1;
module_param(use_tcp, int, 0644);
MODULE_PARM_DESC(use_tcp, "use tcp stream, default=1, use");
int use_port = 1;
module_param(use_port, int, 0644);
MODULE_PARM_DESC(use_port, "use port bitmap filter, default=1, use");
int use_rule = 1;
module_param(use_rule, int, 0644);
MODULE_PARM_DESC(use_rule, "use tuple5 rule filter, default=1, use");
int use_numa = 1;
module_param(use_numa, int, 0644);
MODULE_PARM_DESC(use_numa, "use numa mem allocation, default=1, use");
int debug;
module_param(debug, int, 0644);
MODULE_PARM_DESC(debug, "Debug message level, default=0, no message");

/* Largest buffer sizes whose byte counts fit in 31 bits: a receive buffer,
 * and the two send buffers of a transmit stream plus its head page. */
#define VR_RX_BUF_MB_MAX 2047
/* Two buffers of 1023 MB leave 1 MB below 2^31 for the head page; two of 1024 MB would reach 2^31
   on their own. */
#define VR_TX_BUF_MB_MAX 1023

/* Both bounds are allowed values. The result is 1 for a refusal, not an error code, so that the
   caller can add up refusals. */
static int vr_check_range(const char *name, int value, int lo, int hi)
{
	if (value >= lo && value <= hi)
		return 0;
	printk(KERN_ERR "%s: invalid parameter %s=%d, it must be %d..%d\n",
	       VR_DRV_NAME, name, value, lo, hi);
	return 1;
}

/* The stream counts (when given) and buffer sizes the regions and the
 * card's register blocks can hold.  With the kernel-stack path the next
 * stream number after the last is the kernel's, so at most 63 streams.
 * 0 or -EINVAL, with one line per refused value. */
int vr_check_params(void)
{
	int max = use_protostk ? VR_MAX_STREAMS - 1 : VR_MAX_STREAMS;
	/* Refusals are counted instead of returned at once, so one failed load reports every bad
	   value. */
	int bad = 0;

	if (rx_stream_num != -1)
		bad += vr_check_range("rx_stream_num", rx_stream_num, 1, max);
	if (tx_stream_num != -1)
		bad += vr_check_range("tx_stream_num", tx_stream_num, 1, max);
	/* The kernel-stack path adds a receive and a transmit stream but no TCP stream, so the full
	   count stays allowed here. */
	if (tcp_stream_num != -1)
		bad += vr_check_range("tcp_stream_num", tcp_stream_num, 1, VR_MAX_STREAMS);
	bad += vr_check_range("rx_stream_buf_size", rx_stream_buf_size, 1, VR_RX_BUF_MB_MAX);
	bad += vr_check_range("tx_stream_buf_size", tx_stream_buf_size, 1, VR_TX_BUF_MB_MAX);
	return bad ? -EINVAL : 0;
}

/* ---- PCI driver ---------------------------------------------------------- */

static const struct pci_device_id vr_pci_table[] = {
	{ PCI_DEVICE(VR_PCI_VENDOR_ID, VR_PCI_DEVICE_ID) },
	{ 0 }
};
MODULE_DEVICE_TABLE(pci, vr_pci_table);

static struct pci_driver vr_pci_driver = {
	.name = VR_DRV_NAME,
	.id_table = vr_pci_table,
	.probe = vr_probe,
	.remove = vr_remove,
};

/* Link Status of the PCI Express capability: 5 GT/s (speed code 2), eight
 * lanes, not training. */
#define VR_LINK_SPEED_5GT 2
#define VR_LINK_WIDTH_X8 8
#define VR_LINK_RETRAIN_TRIES 5
#define VR_LINK_RETRAIN_WAIT_MS 1000

/* Needs hw_laddr mapped, since the retrain request goes through the card's registers. Only a
   missing PCI Express capability gives -1; a link still short of the target after the last try is
   logged and accepted. */
int vr_pcie_link_retrain(struct pci_dev *pci_dev, vr_adapter *vr_priv)
{
	u8 cache_line, latency;
	u16 command, lnkctl, devctl, lnksta;
	u32 bar0, rom;
	u16 speed = 0, width = 0;
	int pos, i;

	/* Saved before the first retrain request, because these values are written back during and
	   after the loop. */
	pci_read_config_byte(pci_dev, PCI_CACHE_LINE_SIZE, &cache_line);
	pci_read_config_byte(pci_dev, PCI_LATENCY_TIMER, &latency);
	pci_read_config_word(pci_dev, PCI_COMMAND, &command);
	pci_read_config_dword(pci_dev, PCI_BASE_ADDRESS_0, &bar0);
	pci_read_config_dword(pci_dev, PCI_ROM_ADDRESS, &rom);

	pos = pci_find_capability(pci_dev, PCI_CAP_ID_EXP);
	if (!pos) {
		printk(KERN_ERR "Cannot find PCI Express Capability, aborting.\n");
		return -1;
	}
	pci_read_config_word(pci_dev, pos + PCI_EXP_LNKCTL, &lnkctl);
	pci_read_config_word(pci_dev, pos + PCI_EXP_DEVCTL, &devctl);

	for (i = 0; i < VR_LINK_RETRAIN_TRIES; i++) {
		pci_read_config_word(pci_dev, pos + PCI_EXP_LNKSTA, &lnksta);
		speed = lnksta & PCI_EXP_LNKSTA_CLS;
		/* For example, lnksta 0x0082 gives speed 2 and width 8 and ends the loop; 0x0882 has the
		   same speed and width but the training bit set, so another retrain is requested. */
		width = (lnksta & PCI_EXP_LNKSTA_NLW) >> PCI_EXP_LNKSTA_NLW_SHIFT;
		if (width == VR_LINK_WIDTH_X8 && speed == VR_LINK_SPEED_5GT &&
		    !(lnksta & PCI_EXP_LNKSTA_LT))
			break;
		vr_wr64(vr_priv->hw_laddr, VR_REG_LINK_RETRAIN, VR_LINK_RETRAIN_REQUEST);
		msleep(VR_LINK_RETRAIN_WAIT_MS);
		/* Memory decoding and BAR0 must be in place again before the next round's vr_wr64 can
		   reach the card. */
		pci_write_config_word(pci_dev, PCI_COMMAND, command);
		pci_write_config_dword(pci_dev, PCI_BASE_ADDRESS_0, bar0);
	}

	/* Clearing the ASPM control bits in the saved value makes the write below turn link power
	   saving off. */
	lnkctl &= ~PCI_EXP_LNKCTL_ASPMC;
	pci_write_config_word(pci_dev, pos + PCI_EXP_LNKCTL, lnkctl);
	pci_write_config_byte(pci_dev, PCI_CACHE_LINE_SIZE, cache_line);
	pci_write_config_byte(pci_dev, PCI_LATENCY_TIMER, latency);
	pci_write_config_word(pci_dev, PCI_COMMAND, command);
	pci_write_config_dword(pci_dev, PCI_BASE_ADDRESS_0, bar0);
	pci_write_config_dword(pci_dev, PCI_ROM_ADDRESS, rom);
	pci_write_config_word(pci_dev, pos + PCI_EXP_DEVCTL, devctl);

	printk(KERN_INFO "PCIE link speeds = %x, PCIE link width = %x\n", speed, width);
	return 0;
}

/* Tears down every region set up by vr_init, in removal order. */
void vr_free_res(vr_adapter *vr_priv)
{
	vr_remove_rx(vr_priv);
	vr_remove_tx(vr_priv);
	if (use_protostk) {
		vr_remove_protostk_rx(vr_priv);
		vr_remove_protostk_tx(vr_priv);
	}
	if (vr_has_rule(vr_priv))
		vr_remove_rule(vr_priv);
	if (vr_has_port(vr_priv))
		vr_remove_port(vr_priv);
	if (vr_has_tcp(vr_priv))
		vr_remove_tcp(vr_priv);
	if (vr_has_regex(vr_priv))
		vr_remove_regex(vr_priv);
	vr_remove_flash_info(vr_priv);
	vr_remove_drv_info(vr_priv);
}

/* Sets the DMA masks: 64 bits (then the interface advertises high-memory
 * DMA), else 32 bits.  0 or the error of the last refusal. */
static int vr_set_dma_masks(struct pci_dev *pci_dev, struct net_device *net_dev)
{
	int err;

	/* Both calls return 0 on success, so high-memory DMA is advertised only if streaming and
	   coherent mappings both accept 64 bits. */
	if (!vr_set_dma_mask(pci_dev, DMA_BIT_MASK(64)) &&
	    !vr_set_coherent_dma_mask(pci_dev, DMA_BIT_MASK(64))) {
		net_dev->features |= NETIF_F_HIGHDMA;
		return 0;
	}
	err = vr_set_dma_mask(pci_dev, DMA_BIT_MASK(32));
	if (err)
		err = vr_set_coherent_dma_mask(pci_dev, DMA_BIT_MASK(32));
	return err;
}

int vr_probe(struct pci_dev *pci_dev, const struct pci_device_id *pci_id)
{
	struct net_device *net_dev;
	vr_adapter *vr_priv;
	resource_size_t start, end, len;
	int err;

	(void)pci_id; /* one entry in the table */
	/* The vr_adapter lives inside the net_device allocation, so free_netdev releases both. */
	net_dev = vr_alloc_netdev(sizeof(vr_adapter), VR_NETDEV_NAME, ether_setup);
	if (!net_dev) {
		printk(KERN_ERR "unable to alloc new ethernet\n");
		return -ENOMEM;
	}
	SET_NETDEV_DEV(net_dev, &pci_dev->dev);
	net_dev->netdev_ops = &vr_netdev_ops;
	pci_set_drvdata(pci_dev, net_dev);
	vr_priv = netdev_priv(net_dev);
	/* VR_FLAG_READY starts clear, so vr_ioctl answers -EAGAIN for region requests and
	   vr_start_xmit drops frames until setup is done. */
	memset(vr_priv, 0, sizeof(*vr_priv));

	err = pci_enable_device(pci_dev);
	if (err) {
		printk(KERN_ERR "Cannot enable PCI device, aborting.\n");
		goto err_netdev;
	}

	start = pci_resource_start(pci_dev, 0);
	end = pci_resource_end(pci_dev, 0);
	/* The end address is inclusive: 0xF0000000 to 0xF0FFFFFF is 0x1000000 bytes. An unassigned BAR
	   reads 0 and 0, which would give a length of 1, hence the separate test. */
	len = end - start + 1;
	if ((start == 0 && end == 0) || len < VR_BAR0_MIN_SIZE) {
		printk(KERN_ERR "Invalid PCI region size(s), aborting\n");
		err = -ENODEV;
		goto err_disable;
	}
	printk("MMIO region size == %#02llX\n", (unsigned long long)len);

	err = pci_request_regions(pci_dev, VR_DRV_NAME);
	if (err) {
		printk(KERN_ERR "Cannot obtain PCI resources, aborting.\n");
		goto err_disable;
	}
	pci_set_master(pci_dev);

	vr_priv->hw_laddr = vr_ioremap_nocache(start, len);
	if (!vr_priv->hw_laddr) {
		printk(KERN_ERR "Cannot remap MMIO, aborting\n");
		err = -EIO;
		goto err_regions;
	}

	vr_mac_ctrl_stop(vr_priv);
	if (vr_pcie_link_retrain(pci_dev, vr_priv) < 0) {
		err = -1;
		goto err_unmap;
	}

	err = vr_set_dma_masks(pci_dev, net_dev);
	if (err) {
		printk(KERN_ERR "%s:No usable DMA configuration, aborting\n", pci_name(pci_dev));
		goto err_unmap;
	}

	/* vr_ioctl returns this physical address for VR_CMD_DEV_MEM. */
	net_dev->mem_start = start;
	net_dev->mem_end = start + len;
	vr_priv->netdev = net_dev;
	vr_priv->pci_dev = pci_dev;
	spin_lock_init(&vr_priv->lock);
	vr_watchdog_setup(vr_priv);

	/* From here on the kernel may call the interface's operations, so the lock, the timer and the
	   back pointers are set up before it. */
	err = register_netdev(net_dev);
	if (err) {
		printk(KERN_ERR "Cannot register net device, aborting.\n");
		goto err_unmap;
	}

	/* On failure the jump passes over vr_free_res, which expects the complete set of regions. */
	if (vr_init(vr_priv) < 0) {
		printk(KERN_ERR "Cannot alloc enough mem for nic, aborting.\n");
		err = -1;
		goto err_unregister;
	}
	if (vr_init_divid_mod(vr_priv->hw_laddr, rx_stream_num, divided_mod_param) < 0) {
		printk(KERN_ERR "Cannot init dividing module, aborting.\n");
		err = -1;
		goto err_free_res;
	}
	vr_priv->drv_info->if_num = vr_get_ifnum(vr_priv);
	if (vr_init_clk_freq(vr_priv) < 0) {
		printk(KERN_ERR "Cannot init clock freq, aborting.\n");
		err = -1;
		goto err_free_res;
	}
	vr_wr32_mb(vr_priv->hw_laddr, VR_REG_RESET, VR_RESET_LOAD);
	vr_get_flash_info(vr_priv);
	/* Loads the kernel's ring positions from the card's registers; this has to precede
	   VR_FLAG_READY, which lets vr_start_xmit use them. */
	if (use_protostk)
		vr_set_protostk_res(vr_priv);

	/* everything the watchdog and the control requests read exists now */
	smp_wmb();
	set_bit(VR_FLAG_READY, &vr_priv->flags);
	/* Started after the last step that can fail, so the error path has no timer to stop. */
	add_timer(&vr_priv->timer);
	msleep(600);
	return 0;

/* Each label undoes one step and falls through to the next, in reverse order of setup. */
err_free_res:
	vr_free_res(vr_priv);
err_unregister:
	unregister_netdev(net_dev);
err_unmap:
	iounmap(vr_priv->hw_laddr);
err_regions:
	pci_release_regions(pci_dev);
err_disable:
	pci_disable_device(pci_dev);
err_netdev:
	pci_set_drvdata(pci_dev, NULL);
	free_netdev(net_dev);
	return err;
}

void vr_remove(struct pci_dev *pci_dev)
{
	struct net_device *net_dev = pci_get_drvdata(pci_dev);
	vr_adapter *vr_priv;

	if (!net_dev)
		return;
	vr_priv = netdev_priv(net_dev);
	/* Cleared first so that new control requests and frames are turned away while the regions
	   still exist. */
	clear_bit(VR_FLAG_READY, &vr_priv->flags);

	vr_mac_ctrl_stop(vr_priv);
	msleep(500);

	/* Interface, timer and shared work are stopped in turn before vr_free_res, since each of them
	   can reach the regions. */
	unregister_netdev(net_dev);
	del_timer_sync(&vr_priv->timer);
	vr_flush_shared_work();
	mb();

	/* every process still registered in a region is killed here */
	vr_free_res(vr_priv);

	vr_wr32_mb(vr_priv->hw_laddr, VR_REG_RESET, VR_RESET_UNLOAD);
	iounmap(vr_priv->hw_laddr);
	/* vr_priv is gone after this call, so the reset write and iounmap, which need hw_laddr, come
	   before it. */
	free_netdev(net_dev);
	pci_release_regions(pci_dev);
	pci_disable_device(pci_dev);
	pci_set_drvdata(pci_dev, NULL);
}

/* pci_register_driver can call vr_probe at once for a card already present, so the parameter check
   and the sample reset must come first. */
int vr_module_init(void)
{
	int err = vr_check_params();

	if (err) {
		printk(KERN_ERR "%s: module parameters refused, not loaded\n", VR_DRV_NAME);
		return err;
	}
	vr_watchdog_reset_samples();
	printk(KERN_INFO "%s is initialized now\n", VR_DRV_NAME);
	return pci_register_driver(&vr_pci_driver);
}

/* Unregistering makes the PCI core call vr_remove for every bound card, so no per-card cleanup is
   needed here. */
void vr_module_exit(void)
{
	printk(KERN_INFO "%s is exited now\n", VR_DRV_NAME);
	pci_unregister_driver(&vr_pci_driver);
}

module_init(vr_module_init);
module_exit(vr_module_exit);
