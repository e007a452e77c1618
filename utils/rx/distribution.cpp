// Distribution of received packets over the streams: the weighted
// hash-to-stream tables and the software twin of the card's stream hash.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "reg_access.h"
#include "rx_utils.h"

namespace {

constexpr int kHashValues = VR_STREAM_TBL_ENTRIES;  // 256

// The 12 bitmap bits that select 4-tuple bytes, in compact order: source
// address bytes (0-3), destination address bytes (16-19), source port high
// and low (32, 33), destination port high and low (34, 35).
unsigned compact_mask(__u64 bitmap)
{
	return static_cast<unsigned>((bitmap & 0xF) | ((bitmap >> 16) & 0xF) << 4 |
				     ((bitmap >> 32) & 0xF) << 8);
}

// Keeps the bytes of a 32-bit address whose select bits (byte 0 = most
// significant) are set in the low four bits of sel.
__u32 keep_addr_bytes(__u32 addr, unsigned sel)
{
	__u32 keep = 0;
	for (int k = 0; k < 4; k++) {
		if (sel & (1u << k))
			keep |= 0xFFu << (24 - 8 * k);
	}
	return addr & keep;
}

__u16 keep_port_bytes(__u16 port, unsigned sel)
{
	__u16 keep = 0;
	if (sel & 1u)
		keep |= 0xFF00;
	if (sel & 2u)
		keep |= 0x00FF;
	return static_cast<__u16>(port & keep);
}

}  // namespace

extern "C" {

int str2ratio(char *str, int *ratio)
{
	int n = 0;
	char *piece = str;
	for (;;) {
		char *colon = std::strchr(piece, ':');
		if (colon != nullptr)
			*colon = '\0';
		ratio[n++] = std::atoi(piece);
		if (colon == nullptr)
			return n;
		piece = colon + 1;
	}
}

void rx_config_stream_tbl(dev_handler *dh, int *ratio, int sn)
{
	if (sn < 1 || sn > VR_MAX_STREAMS) {
		std::printf("Error: rx_config_stream_tbl(), stream number %d is out of range 1..%d!\n",
			    sn, VR_MAX_STREAMS);
		return;
	}
	int r = 0;
	for (int i = 0; i < sn; i++) {
		if (ratio[i] < 0) {
			std::printf("Error: rx_config_stream_tbl(), weight %d of stream %d is negative!\n",
				    ratio[i], i);
			return;
		}
		r += ratio[i];
	}
	if (r <= 0) {
		std::printf("Error: rx_config_stream_tbl(), weights sum to %d, need a positive sum!\n", r);
		return;
	}

	int tmp[VR_MAX_STREAMS];
	int max_hash[VR_MAX_STREAMS];
	const float grain = static_cast<float>(kHashValues / r);
	int remain = kHashValues % r;
	for (int i = 0; i < sn; i++) {
		tmp[i] = ratio[i];
		const int share = static_cast<int>(static_cast<float>(ratio[i]) * grain);
		max_hash[i] = (i == 0 ? 0 : max_hash[i - 1]) + share;
	}
	// One extra value per stream with credit, in stream order, shifting the
	// later boundaries along, until the last boundary reaches 256.
	while (remain > 0) {
		int j = 0;
		for (int i = 0; i < sn; i++) {
			if (tmp[i] > 0 && max_hash[sn - 1] + j <= kHashValues - 1) {
				j++;
				tmp[i]--;
			}
			max_hash[i] += j;
		}
		if (j == 0)
			break;
		remain -= j;
	}

	void *hw = dh->hw_vaddr;
	int h = 0;
	for (int i = 0; i < sn; i++) {
		for (; h < max_hash[i] && h < kHashValues; h++) {
			vr::set_reg32(hw, VR_REG_STREAM_TBL_V4 + 8ul * h, static_cast<__u32>(i));
			const __u32 v = vr::reg32(hw, VR_REG_STREAM_TBL_V4 + 8ul * h);
			vr::set_reg32(hw, VR_REG_STREAM_TBL_V6 + 8ul * h, v);
		}
	}
}

__u32 compute_stream_hash_value_tuple4(__u32 sip, __u32 dip, __u16 sport, __u16 dport,
				       __u64 bitmap)
{
	const unsigned m = compact_mask(bitmap);
	sip = keep_addr_bytes(sip, m & 0xF);
	dip = keep_addr_bytes(dip, (m >> 4) & 0xF);
	sport = keep_port_bytes(sport, (m >> 8) & 0x3);
	dport = keep_port_bytes(dport, (m >> 10) & 0x3);
	const __u32 x = sip ^ dip ^ sport ^ dport;
	return (x ^ (x >> 8) ^ (x >> 16) ^ (x >> 24)) & 0xFF;
}

__u64 rx_get_hash_t4_bitmap(dev_handler *dh)
{
	return vr::reg64(dh->hw_vaddr, VR_REG_IPV4_HASH_BITMAP);
}

int rx_get_stream_num(dev_handler *dh)
{
	return static_cast<int>(vr::reg32(dh->hw_vaddr, VR_REG_RX_STREAM_NUM));
}

void rx_config_dma_ctrl(dev_handler *dh, int rx_ctrl)
{
	vr::set_reg32(dh->hw_vaddr, VR_REG_DMA_CTRL, static_cast<__u32>(rx_ctrl));
}

void rx_config_snaplen(dev_handler *dh, int snaplen)
{
	vr::set_reg32(dh->hw_vaddr, VR_REG_SNAPLEN, static_cast<__u32>(snaplen));
}

}  // extern "C"
