/* The kernel protocol-stack path.  With use_protostk the module is the one
 * application of an extra receive stream (number rx_stream_num) and an
 * extra transmit stream (number tx_stream_num), slot 0 of each, and joins
 * them to the interface: received records go to the stack at every
 * watchdog tick, frames the stack sends become send records on port
 * port4send.  Ring rules are those of any application: the card publishes
 * its write (receive) or read (transmit) position in a register, the module
 * publishes its own after the records it covers are complete. */
#include <linux/kernel.h>
#include <linux/netdevice.h>
#include <linux/etherdevice.h>
#include <linux/skbuff.h>
#include <linux/string.h>

#include "virelan.h"
#include "vr_compat.h"
#include "vr_ring.h"

#define VR_PROTOSTK_HEADROOM 2
/* Largest frame whose record length fits the 12-bit total_len. */
#define VR_PROTOSTK_TX_MAX_FRAME (4080 - VR_SEND_HEADER_LEN)

static rx_app_entry *vr_protostk_rxapp(vr_adapter *vr_priv)
{
	rx_stream *rs = (rx_stream *)(unsigned long)vr_priv->protostk_rx_mem.laddr;

	return &rs->app_entries[0];
}

static tx_app_entry *vr_protostk_txapp(vr_adapter *vr_priv)
{
	tx_stream *ts = (tx_stream *)(unsigned long)vr_priv->protostk_tx_mem.laddr;

	return &ts->app_entries[0];
}

static u32 vr_reg_ptr_read(__u32 *reg)
{
	return readl((void __iomem *)reg);
}

static void vr_reg_ptr_write(__u32 *reg, u32 v)
{
	writel(v, (void __iomem *)reg);
}

void vr_init_protostk_rxapp(vr_adapter *vr_priv, unsigned int buf_mb, int rx_sid)
{
	char __iomem *hw = vr_priv->hw_laddr;
	rx_app_entry *app = vr_protostk_rxapp(vr_priv);
	u32 w;

	app->pkt_buf = (__u8 *)(unsigned long)vr_priv->protostk_rx_mem.laddr + VR_RX_HEAD_SIZE;
	app->pkt_buf_size = (int)(buf_mb * VR_MB);
	app->hw_read_ptr = (__u32 *)(hw + VR_REG_RX_READ_PTR(rx_sid, 0));
	app->hw_write_ptr = (__u32 *)(hw + VR_REG_RX_WRITE_PTR(rx_sid));
	app->stride = vr_ring_default_stride((u32)app->pkt_buf_size);
	app->processed_size = 0;
	app->valid_buf_size = VR_RX_DEFAULT_VALID_BUF; /* bytes handed to the stack per tick */
	w = vr_reg_ptr_read(app->hw_write_ptr);
	app->write_ptr = (int)w;
	app->read_ptr = (int)w;
	vr_reg_ptr_write(app->hw_read_ptr, w);
}

void vr_init_protostk_txapp(vr_adapter *vr_priv, unsigned int buf_mb, int tx_sid)
{
	char __iomem *hw = vr_priv->hw_laddr;
	tx_app_entry *app = vr_protostk_txapp(vr_priv);

	app->tx_buf = (__u8 *)(unsigned long)vr_priv->protostk_tx_mem.laddr + VR_TX_HEAD_SIZE;
	app->tx_buf_size = buf_mb * VR_MB;
	app->hw_read_ptr = (__u32 *)(hw + VR_REG_TX_READ_PTR(tx_sid, 0));
	app->hw_write_ptr = (__u32 *)(hw + VR_REG_TX_WRITE_PTR(tx_sid, 0));
	app->read_ptr = (int)vr_reg_ptr_read(app->hw_read_ptr);
	app->write_ptr = (int)vr_reg_ptr_read(app->hw_write_ptr);
	app->processed_size = 0;
	app->stride = vr_ring_default_stride(app->tx_buf_size);
}

int vr_set_protostk_res(vr_adapter *vr_priv)
{
	netif_stop_queue(vr_priv->netdev);
	vr_init_protostk_rxapp(vr_priv, protostk_rx_stream_buf_size, rx_stream_num);
	vr_init_protostk_txapp(vr_priv, protostk_tx_stream_buf_size, tx_stream_num);
	netif_start_queue(vr_priv->netdev);
	return 1;
}

/* ---- transmit ------------------------------------------------------------ */

/* 1 if the ring has more than its reserve free, refreshing the card's read
 * position once if needed; 0 if it is full. */
int check_space(tx_app_entry *app)
{
	u32 size = app->tx_buf_size;

	if (vr_tx_has_room((u32)app->write_ptr, (u32)app->read_ptr, size))
		return 1;
	app->read_ptr = (int)vr_reg_ptr_read(app->hw_read_ptr);
	return vr_tx_has_room((u32)app->write_ptr, (u32)app->read_ptr, size);
}

void *vr_get_sendbuf(vr_adapter *vr_priv)
{
	tx_app_entry *app = vr_protostk_txapp(vr_priv);
	u32 size = app->tx_buf_size;
	u32 w = (u32)app->write_ptr;

	if (!check_space(app))
		return NULL;
	if (vr_tx_fits_before_end(w, size))
		return app->tx_buf + w + VR_SEND_HEADER_LEN;
	/* Too little room before the end: a fill record takes the rest and the
	 * frame goes to offset 0.  The card learns of both with the frame. */
	vr_tx_put_fill(app->tx_buf, w, size);
	app->write_ptr = 0;
	return app->tx_buf + VR_SEND_HEADER_LEN;
}

void vr_init_txhdr(void *ptr, pkt_header_send *phs, int len, unsigned int port4send)
{
	memset(phs, 0, sizeof(*phs));
	phs->total_len = vr_send_record_len((unsigned int)len) & 0xFFF;
	phs->pad_flag = 0;
	phs->no_ipv4 = 1;
	phs->timestamp = 0;
	phs->reserved = 0;
	phs->pkt_len = (unsigned int)len & 0xFFF;
	phs->port_no = port4send & 3;
	memcpy(ptr, phs, sizeof(*phs));
}

void vr_send_pkt(vr_adapter *vr_priv, int len, unsigned int port4send)
{
	tx_app_entry *app = vr_protostk_txapp(vr_priv);
	pkt_header_send phs;

	vr_init_txhdr(app->tx_buf + app->write_ptr, &phs, len, port4send);
	app->write_ptr = (int)vr_ring_next((u32)app->write_ptr, phs.total_len, app->tx_buf_size);
	/* publish the record (and any fill record before it) to the card */
	vr_ring_publish_barrier();
	vr_reg_ptr_write(app->hw_write_ptr, (u32)app->write_ptr);
}

netdev_tx_t vr_start_xmit(struct sk_buff *skb, struct net_device *net_dev)
{
	vr_adapter *vr_priv = netdev_priv(net_dev);
	unsigned char pad[ETH_ZLEN];
	const void *frame = skb->data;
	unsigned int len = skb->len;
	void *p;

	if (!use_protostk || !test_bit(VR_FLAG_READY, &vr_priv->flags) ||
	    len > VR_PROTOSTK_TX_MAX_FRAME) {
		dev_kfree_skb_any(skb);
		return NETDEV_TX_OK;
	}
	p = vr_get_sendbuf(vr_priv);
	if (!p)
		return NETDEV_TX_BUSY;
	if (len < ETH_ZLEN) {
		memset(pad, 0, sizeof(pad));
		memcpy(pad, skb->data, len);
		frame = pad;
		len = ETH_ZLEN;
	}
	memcpy(p, frame, len);
	vr_note_transmit(net_dev);
	vr_send_pkt(vr_priv, (int)len, (unsigned int)port4send);
	dev_kfree_skb_any(skb);
	return NETDEV_TX_OK;
}

/* ---- receive ------------------------------------------------------------- */

/* Exchanges positions with the card: takes its write position, publishes
 * the module's read position.  Returns the bytes pending. */
static u32 vr_protostk_rx_sync(rx_app_entry *app)
{
	app->write_ptr = (int)vr_reg_ptr_read(app->hw_write_ptr);
	/* the records up to the card's write position are whole */
	vr_ring_consume_barrier();
	app->processed_size = 0;
	vr_reg_ptr_write(app->hw_read_ptr, (u32)app->read_ptr);
	return vr_ring_pending((u32)app->write_ptr, (u32)app->read_ptr, (u32)app->pkt_buf_size);
}

/* Hands the records pending in the kernel-stack receive stream to the
 * stack: whatever is pending at this tick, at most valid_buf_size bytes of
 * records per tick (the rest waits for the next one). */
void vr_process_rxpkt2protostk(vr_adapter *vr_priv)
{
	struct net_device *net_dev = vr_priv->netdev;
	rx_app_entry *app = vr_protostk_rxapp(vr_priv);
	u32 size = (u32)app->pkt_buf_size;
	u32 done = 0;
	pkt_header *hdr;
	struct sk_buff *skb;
	unsigned int len, n;

	for (;;) {
		if (app->read_ptr == app->write_ptr || app->processed_size >= app->stride) {
			if (vr_protostk_rx_sync(app) == 0)
				return;
		}
		if (done >= (u32)app->valid_buf_size) {
			vr_reg_ptr_write(app->hw_read_ptr, (u32)app->read_ptr);
			return;
		}
		hdr = (pkt_header *)(app->pkt_buf + app->read_ptr);
		len = hdr->buf_total_len;
		if (!vr_rx_record_len_ok(len, VR_PROTOSTK_RECORD_MAX) ||
		    hdr->data_len < VR_PKT_HEADER_LEN + ETH_HLEN || hdr->data_len > len) {
			/* out of step with the card: drop everything pending */
			app->read_ptr = app->write_ptr;
			return;
		}
		n = hdr->data_len - VR_PKT_HEADER_LEN;
		skb = dev_alloc_skb(n + VR_PROTOSTK_HEADROOM);
		if (!skb)
			return;
		app->read_ptr = (int)vr_ring_next((u32)app->read_ptr, len, size);
		app->processed_size += (int)len;
		done += len;

		skb_reserve(skb, VR_PROTOSTK_HEADROOM);
		memcpy(skb_put(skb, n), (u8 *)hdr + VR_PKT_HEADER_LEN, n);
		skb->dev = net_dev;
		skb->protocol = eth_type_trans(skb, net_dev);
		skb->ip_summed = CHECKSUM_UNNECESSARY;
		vr_netif_rx(skb);
		vr_note_receive(net_dev);
	}
}
