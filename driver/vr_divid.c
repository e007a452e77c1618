/* The hash-to-stream tables.  The card hashes a packet's 4-tuple to 0..255
 * and looks the value up in the IPv4 or the IPv6 table (256 entries of 8
 * bytes, the stream number in the low 32 bits).  At probe the module
 * spreads the 256 values evenly over the streams divided_mod_param gives
 * each family, lowest stream lowest. */
#include <linux/kernel.h>
#include <linux/io.h>
#include <linux/string.h>

#include "virelan.h"

/* Table entry of a family without streams: every byte 0xC0. */
#define VR_DIVID_NO_STREAM_BYTE 0xC0

int vr_parse_param_tbl(int *sn_ipv4, int *sn_ipv6, int *tbl_ipv4, int *tbl_ipv6,
		       int sn, int *paramp)
{
	int i;

	for (i = 0; i < sn; i++) {
		if (paramp[i] == VR_STREAM_IPV4)
			tbl_ipv4[(*sn_ipv4)++] = i;
		else if (paramp[i] == VR_STREAM_IPV6)
			tbl_ipv6[(*sn_ipv6)++] = i;
	}
	return 1;
}

int vr_config_stream_tbl(void __iomem *hw_laddr, int sn, int *tblp, int stream_type)
{
	int max_hash[VR_MAX_STREAMS];
	int grain = VR_STREAM_TBL_ENTRIES / sn;
	int remain = VR_STREAM_TBL_ENTRIES % sn;
	unsigned long base;
	int i, j, h, last;

	for (i = 0; i < sn; i++)
		max_hash[i] = (i + 1) * grain;
	/* the first `remain` entries get one hash value more */
	while (remain > 0) {
		last = max_hash[sn - 1];
		j = 0;
		for (i = 0; i < sn; i++) {
			if (last + j <= VR_STREAM_TBL_ENTRIES - 1)
				j++;
			max_hash[i] += j;
		}
		remain -= j;
	}

	if (stream_type == VR_STREAM_IPV4) {
		base = VR_REG_STREAM_TBL_V4;
	} else if (stream_type == VR_STREAM_IPV6) {
		base = VR_REG_STREAM_TBL_V6;
	} else {
		printk(KERN_ERR "Error:invalid stream_type in %s.\n", __func__);
		return -1;
	}

	for (i = 0, h = 0; i < sn; i++)
		for (; h < max_hash[i]; h++)
			vr_wr32(hw_laddr, base + 8 * h, (u32)tblp[i]);
	return 1;
}

int vr_init_divid_mod(void __iomem *hw_laddr, int rx_stream_num, int *paramp)
{
	int strm_tbl_ipv4[VR_MAX_STREAMS], strm_tbl_ipv6[VR_MAX_STREAMS];
	int sn_ipv4 = 0, sn_ipv6 = 0;
	int r4, r6;

	memset(strm_tbl_ipv4, 0, sizeof(strm_tbl_ipv4));
	memset(strm_tbl_ipv6, 0, sizeof(strm_tbl_ipv6));
	vr_parse_param_tbl(&sn_ipv4, &sn_ipv6, strm_tbl_ipv4, strm_tbl_ipv6,
			   rx_stream_num, paramp);

	if (sn_ipv4 == 0) {
		memset(strm_tbl_ipv4, VR_DIVID_NO_STREAM_BYTE, sizeof(int) * rx_stream_num);
		sn_ipv4 = rx_stream_num;
	}
	r4 = vr_config_stream_tbl(hw_laddr, sn_ipv4, strm_tbl_ipv4, VR_STREAM_IPV4);
	if (sn_ipv6 == 0) {
		memset(strm_tbl_ipv6, VR_DIVID_NO_STREAM_BYTE, sizeof(int) * rx_stream_num);
		sn_ipv6 = rx_stream_num;
	}
	r6 = vr_config_stream_tbl(hw_laddr, sn_ipv6, strm_tbl_ipv6, VR_STREAM_IPV6);

	if (r4 < 0 || r6 < 0) {
		printk(KERN_ERR "Error:config stream tbl failed.\n");
		return -1;
	}
	return 1;
}
