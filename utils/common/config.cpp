// Switches of the card's engines and modes: each function is one
// read-modify-write of a 32-bit register or one plain write.
#include <cstdio>

#include "common_utils.h"
#include "platform.h"
#include "reg_access.h"

namespace {

// Sets or clears the bits of mask in a 32-bit register (one read, one write).
void rmw_bits(dev_handler *dh, unsigned long off, __u32 mask, bool on)
{
	// The read and the write are two separate accesses, so callers changing bits of the same
	// register must take turns, or one change is lost.
	__u32 v = vr::reg32(dh->hw_vaddr, off);
	v = on ? (v | mask) : (v & ~mask);
	vr::set_reg32(dh->hw_vaddr, off, v);
}

// An int written to a 64-bit register is sign-extended.
void write64_int(dev_handler *dh, unsigned long off, int value)
{
	// The signed step matters for negative values: -1 is written as 64 one bits, whereas going
	// through __u32 would leave the upper half zero.
	vr::set_reg64(dh->hw_vaddr, off, static_cast<__u64>(static_cast<__s64>(value)));
}

}  // namespace

extern "C" {

void config_mac_ports(dev_handler *dh, char *mac_ports_str)
{
	// The port bits in the mask are cleared first, so a port whose character is missing or not '1'
	// ends up off. Character i drives bit i: "1010" sets bits 0 and 2, "1" sets bit 0 alone.
	__u32 v = vr::reg32(dh->hw_vaddr, VR_REG_MAC_CTRL) & ~VR_MAC_PORTS_MASK;
	for (int i = 0; i < 4 && mac_ports_str[i] != '\0'; i++) {
		if (mac_ports_str[i] == '1')
			v |= 1u << i;
	}
	vr::set_reg32(dh->hw_vaddr, VR_REG_MAC_CTRL, v);
	// A virtual card's sleeping thread would otherwise notice the new ports only at its next poll;
	// for a real card no window is noted and nothing happens.
	vr::platform::wake_card(dh->hw_vaddr);
}

void config_txsend_gap(dev_handler *dh, int send_gap)
{
	vr::set_reg32(dh->hw_vaddr, VR_REG_SEND_GAP, static_cast<__u32>(send_gap));
}

void config_ppp_fcs_enable(dev_handler *dh, int ppp_fcs_len)
{
	__u32 v = vr::reg32(dh->hw_vaddr, VR_REG_LINE_OPTS);
	// Switching off keeps bits 0 and 2 alone, so 0x7 becomes 0x5 and any higher bit is cleared as
	// well.
	v = ppp_fcs_len ? (v | VR_LINE_PPP_FCS) : (v & 0x5u);
	vr::set_reg32(dh->hw_vaddr, VR_REG_LINE_OPTS, v);
}

void config_scramble_enable(dev_handler *dh, int add_screamble)
{
	__u32 v = vr::reg32(dh->hw_vaddr, VR_REG_LINE_OPTS);
	// Switching off keeps bits 0 and 1 alone: 0x7 becomes 0x3.
	v = add_screamble ? (v | VR_LINE_SCRAMBLE) : (v & 0x3u);
	vr::set_reg32(dh->hw_vaddr, VR_REG_LINE_OPTS, v);
}

void config_defrag_func_enable(dev_handler *dh, int enable_flag)
{
	rmw_bits(dh, VR_REG_DEFRAG, VR_DEFRAG_ON, enable_flag != 0);
}

void config_defrag_upload_enable(dev_handler *dh, int enable_flag)
{
	__u32 v = vr::reg32(dh->hw_vaddr, VR_REG_DEFRAG);
	// While VR_DEFRAG_ON is set, a request to enable upload only prints the warning and v goes
	// back unchanged; a request to disable it is carried out in either state.
	if ((v & VR_DEFRAG_ON) && enable_flag)
		std::puts("Warning:defrag enabled, your frag config is invalidation");
	else if (enable_flag)
		v |= VR_DEFRAG_UPLOAD;
	else
		v &= ~VR_DEFRAG_UPLOAD;
	vr::set_reg32(dh->hw_vaddr, VR_REG_DEFRAG, v);
}

void config_pkt_upload_enable(dev_handler *dh, __u64 enable_flag)
{
	vr::set_reg64(dh->hw_vaddr, VR_REG_PKT_UPLOAD, enable_flag);
}

void config_ipv6_hash_t4_bitmap(dev_handler *dh, __u64 ipv6_bitmap)
{
	vr::set_reg64(dh->hw_vaddr, VR_REG_IPV6_HASH_BITMAP, ipv6_bitmap);
}

void config_store_pkts_scheme(dev_handler *dh, int store_pkts_scheme)
{
	write64_int(dh, VR_REG_STORE_SCHEME, store_pkts_scheme);
}

void config_hash_mode(dev_handler *dh, int hash_mode)
{
	write64_int(dh, VR_REG_HASH_MODE, hash_mode);
}

void config_fill_hashid(dev_handler *dh, int fill_hashid)
{
	write64_int(dh, VR_REG_FILL_HASHID, fill_hashid);
}

void config_iplayer(dev_handler *dh, int iplayer_config)
{
	write64_int(dh, VR_REG_IPLAYER, iplayer_config);
}

void config_ipv4_hash_t4_bitmap(dev_handler *dh, __u64 ipv4_bitmap)
{
	vr::set_reg64(dh->hw_vaddr, VR_REG_IPV4_HASH_BITMAP, ipv4_bitmap);
}

void config_port_enable(dev_handler *dh, int flag)
{
	rmw_bits(dh, VR_REG_FILTER_CTRL, VR_FILTER_PORT_ON, flag != 0);
}

void config_rule_enable(dev_handler *dh, int flag)
{
	rmw_bits(dh, VR_REG_FILTER_CTRL, VR_FILTER_RULE_ON, flag != 0);
}

void config_tcp_mng_enable(dev_handler *dh, int enable_flag)
{
	rmw_bits(dh, VR_REG_TCP_CTRL, VR_TCP_MNG_ON, enable_flag != 0);
}

void config_tcp_ooo_enable(dev_handler *dh, int enable_flag)
{
	rmw_bits(dh, VR_REG_TCP_CTRL, VR_TCP_OOO_ON, enable_flag != 0);
}

void config_tcp_enable(dev_handler *dh, int enable_flag)
{
	// Both bits live in one register, but each call does its own read and write, so the card can
	// briefly see the first bit changed and the second not.
	config_tcp_ooo_enable(dh, enable_flag);
	config_tcp_mng_enable(dh, enable_flag);
}

void config_tcp_ooo_pkts_num(dev_handler *dh, int n)
{
	vr::set_reg32(dh->hw_vaddr, VR_REG_TCP_OOO_PKTS, static_cast<__u32>(n));
}

void config_regex_enable(dev_handler *dh, int enable_flag)
{
	// Only 1 switches this on: 2 or -1 clears the bit, unlike config_rule_enable, which takes any
	// nonzero value as on.
	rmw_bits(dh, VR_REG_REGEX_CTRL, VR_REGEX_ON, enable_flag == 1);
}

void config_keep_order_enable(dev_handler *dh, int enable_flag)
{
	// The bit says "keep-order off".
	rmw_bits(dh, VR_REG_REGEX_CTRL, VR_REGEX_NO_KEEP_ORDER, enable_flag == 0);
}

void config_load_balance_mode(dev_handler *dh, int mode)
{
	vr::set_reg32(dh->hw_vaddr, VR_REG_LOAD_BALANCE, static_cast<__u32>(mode));
}

void config_nic_work_mode(dev_handler *dh, int work_mode)
{
	write64_int(dh, VR_REG_WORK_MODE, work_mode);
}

}  // extern "C"
