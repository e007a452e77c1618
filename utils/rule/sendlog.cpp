// The log, reset and forward settings file (key=value lines), and three
// one-register settings of the rule engine.
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "rule_internal.h"
#include "text.h"

namespace vr::rule {
namespace {

constexpr size_t kSettingsLine = 78;

// The keys in the order they are tried; a line's key is the first of them
// the line starts with.
enum Key {
	// apply turns the LogSendDevice to MacSendDevice keys into 0..2 and the four DeviceNSrcMacAddr
	// keys into 0..3 by subtraction, so each run must stay adjacent and in this order.
	kLocalHostIPDevice, kLogSendDevice, kRstSendDevice, kMacSendDevice, kLogDestMacAddr,
	kRstDestMacAddr, kDevice0SrcMacAddr, kDevice1SrcMacAddr, kDevice2SrcMacAddr,
	kDevice3SrcMacAddr, kSrcport, kServerIP, kServerPort, kRandomMax, kRandomKey, kSendMTU,
	kTcpchecksum, kTruncFwdEnable, kTruncFwdLen, kChangeTruncFwdPortEnable, kTruncFwdPort,
	kChangeTruncFwdDstMacEnable, kTruncFwdDstMac, kStreamFwdEnable, kStreamFwdPktNum,
	kChangeFwdPortEnable, kFwdPort, kChangeFwdDstMacEnable, kFwdDstMac, kKeys
};

// Entry k is the text of Key k, so both lists change together. No token here starts another one;
// if a new one did, the longer would have to come first to be found.
constexpr const char *SEND_TOKEN[kKeys] = {
	"LocalHostIPDevice", "LogSendDevice", "RstSendDevice", "MacSendDevice", "LogDestMacAddr",
	"RstDestMacAddr", "Device0SrcMacAddr", "Device1SrcMacAddr", "Device2SrcMacAddr",
	"Device3SrcMacAddr", "Srcport", "ServerIP", "ServerPort", "RandomMax", "RandomKey", "SendMTU",
	"Tcpchecksum", "trunc_fwd_enable", "trunc_fwd_len", "change_trunc_fwd_port_enable",
	"trunc_fwd_port", "change_trunc_fwd_dst_mac_enable", "trunc_fwd_dst_mac", "stream_fwd_enable",
	"stream_fwd_pkt_num", "change_fwd_port_enable", "fwd_port", "change_fwd_dst_mac_enable",
	"fwd_dst_mac",
};

// What the file sets; the values written once at its end start from their
// defaults.
struct Settings {
	int mtu = 1500;
	int tcp_checksum = 1;
	int trunc_fwd_enable = 0;
	int change_trunc_fwd_port_enable = 0;
	int change_trunc_fwd_dst_mac_enable = 0;
	int stream_fwd_enable = 0;
	int change_fwd_port_enable = 0;
	int change_fwd_dst_mac_enable = 0;
	int servers = 0;  // ServerIP lines taken
	int random_max = 0;
	int random_key = 0;
};

int key_of(const char *line)
{
	for (int k = 0; k < kKeys; k++) {
		if (std::strncmp(line, SEND_TOKEN[k], std::strlen(SEND_TOKEN[k])) == 0)
			return k;
	}
	return -1;
}

void write32(dev_handler *dh, unsigned long off, int v) { set_reg32(dh->hw_vaddr, off, static_cast<__u32>(v)); }

// 32-bit values written to 64-bit registers are widened with their sign.
void write64(dev_handler *dh, unsigned long off, long long v) { set_reg64(dh->hw_vaddr, off, static_cast<__u64>(v)); }

// The register form of a MAC: its hex digits, ':' and '-' dropped, read as
// one number (the first byte most significant).
__u64 mac_number(const char *v)
{
	__u64 n = 0;
	for (; *v != '\0'; v++) {
		const char c = *v;
		if (c == ':' || c == '-')
			continue;
		int d;
		if (c >= '0' && c <= '9')
			d = c - '0';
		else if (c >= 'a' && c <= 'f')
			d = c - 'a' + 10;
		else if (c >= 'A' && c <= 'F')
			d = c - 'A' + 10;
		else
			break;
		// Each digit pushes the earlier ones four bits up: "00:1b:21:0a:0b:0c" ends as
		// 0x001b210a0b0c.
		n = (n << 4) | static_cast<__u64>(d);
	}
	return n;
}

// A MAC setting: the handle's six bytes (when the value reads as six
// colon-separated hex bytes) and the register.
void set_mac(dev_handler *dh, const char *v, __u8 *field, unsigned long reg)
{
	// The bytes land in b first, so a value that matches only in part leaves field as it was. A
	// character read into tail after the sixth byte makes the count 7 and fails the test. The
	// register is written in either case.
	unsigned b[6];
	char tail;
	if (field != nullptr &&
	    std::sscanf(v, "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &tail) == 6) {
		for (int i = 0; i < 6; i++)
			field[i] = static_cast<__u8>(b[i]);
	}
	set_reg64(dh->hw_vaddr, reg, mac_number(v));
}

// "text:port" with port 0..3: the port, or -1 after the message.
int send_device(const char *v)
{
	// The last colon counts, so the text before the port may hold colons itself. Without a colon
	// the port is -1 and fails the range check.
	const char *colon = std::strrchr(v, ':');
	const int port = colon != nullptr ? leading_int(colon + 1) : -1;
	if (port < 0 || port > 3) {
		std::puts("\n ERROR: send devie error\n");
		return -1;
	}
	return port;
}

// p0[:p1[:p2[:p3]]], hex bytes, as p0 << 24 | p1 << 16 | p2 << 8 | p3; false
// for more than three colons.
bool port_bytes(const char *v, __u32 *out)
{
	int colons = 0;
	for (const char *p = v; *p != '\0'; p++)
		colons += *p == ':';
	if (colons > 3)
		return false;
	__u32 n = 0;
	const char *p = v;
	for (int i = 0; i < 4; i++) {
		// strtoul stops at the colon and the mask keeps the low eight bits. The value "1:2" puts 1
		// at shift 24 and 2 at shift 16, so 0x01020000; bytes not given stay 0.
		const unsigned byte = static_cast<unsigned>(std::strtoul(p, nullptr, 16)) & 0xFFu;
		if (i <= colons)
			n |= byte << (8 * (3 - i));
		const char *c = std::strchr(p, ':');
		if (c == nullptr)
			break;
		p = c + 1;
	}
	*out = n;
	return true;
}

// An out-of-range value ends the process after its message.
int fatal(const char *msg)
{
	std::puts(msg);
	// The process does not end here: the code travels up through apply so that the file can be
	// closed first. finish is then skipped, while registers written by earlier lines keep their
	// new values.
	return kSendlogExit;
}

// Ports, addresses, MACs and lengths go to their registers at once. The enable switches, the MTU
// and the checksum flag only go into s, where the last line for a key wins, and finish writes
// them.
int apply(dev_handler *dh, Settings &s, int key, const char *v, const char *line)
{
	const long long dec = leading_decimal(v);
	switch (key) {
	case kLocalHostIPDevice:
		write32(dh, VR_REG_LOCAL_IP, static_cast<int>(ntohl(get_if_ip(const_cast<char *>(v)))));
		break;
	case kLogSendDevice:
	case kRstSendDevice:
	case kMacSendDevice: {
		const int port = send_device(v);
		if (port < 0)
			break;
		dh->tx_pkt_type2mac_port[key - kLogSendDevice] = port;
		if (key == kMacSendDevice)
			break;
		// Two ports share this register, so it is read first and one field replaced: 0xFFF3 clears
		// bits 2-3 for the log port, 0xFFFC bits 0-1 for the reset port. Both masks also clear
		// bits 16 and up.
		const __u32 old = vr::reg32(dh->hw_vaddr, VR_REG_SEND_PORTS);
		const __u32 v32 = key == kLogSendDevice
					  ? (old & 0xFFF3u) | (static_cast<__u32>(port) << VR_SEND_PORTS_LOG_SHIFT)
					  : (old & 0xFFFCu) | (static_cast<__u32>(port) << VR_SEND_PORTS_RST_SHIFT);
		set_reg32(dh->hw_vaddr, VR_REG_SEND_PORTS, v32);
		break;
	}
	case kLogDestMacAddr:
		set_mac(dh, v, dh->tx_pkt_type2dst_mac[0], VR_REG_LOG_DST_MAC);
		break;
	case kRstDestMacAddr:
		set_mac(dh, v, dh->tx_pkt_type2dst_mac[1], VR_REG_RST_DST_MAC);
		break;
	case kDevice0SrcMacAddr:
	case kDevice1SrcMacAddr:
	case kDevice2SrcMacAddr:
	case kDevice3SrcMacAddr: {
		const int port = key - kDevice0SrcMacAddr;
		set_mac(dh, v, dh->tx_mac_port2mac_addr[port], VR_REG_PORT_MAC(port));
		break;
	}
	case kSrcport:
		if (dec < 0 || dec > 65535)
			return fatal("\nError: src server port invalid!");
		write32(dh, VR_REG_LOG_SRC_PORT, static_cast<int>(dec));
		break;
	case kServerIP:
		if (s.servers == VR_LOG_SERVERS) {
			// The table has 64 entries; a surplus line would index past it.
			std::printf("\nWARNING: more than %d log servers, line ignored: %s\n", VR_LOG_SERVERS, line);
			break;
		}
		set_reg64(dh->hw_vaddr, VR_REG_LOG_SERVER(s.servers), ntohl(ip_str2int(const_cast<char *>(v))));
		s.servers++;
		break;
	case kServerPort:
		if (dec < 0 || dec > 65535)
			return fatal("\nError: log server port invalid!");
		write32(dh, VR_REG_LOG_SERVER_PORT, static_cast<int>(dec));
		break;
	case kRandomMax:
	case kRandomKey: {
		(key == kRandomMax ? s.random_max : s.random_key) = leading_int(v);
		// Either key rewrites the whole register from both stored values; one not read yet counts
		// as 0. With RandomMax 1000 and RandomKey 2 the upper half is 1000 - 512 = 488, so the
		// register gets 0x01E80002. The unsigned arithmetic wraps at 32 bits.
		const __u32 max = static_cast<__u32>(s.random_max);
		const __u32 rkey = static_cast<__u32>(s.random_key);
		set_reg32(dh->hw_vaddr, VR_REG_SEND_RANDOM, (max - rkey * 256u) * 65536u + rkey);
		break;
	}
	case kSendMTU:
		s.mtu = leading_int(v);
		// Only a warning: the value stays in s.mtu and finish writes it.
		if (s.mtu > 2047 || s.mtu < 54)
			std::puts("\nWARNING: send mtu invalid!");
		break;
	case kTcpchecksum:
		s.tcp_checksum = leading_int(v);
		break;
	case kTruncFwdEnable:
		s.trunc_fwd_enable = leading_int(v);
		break;
	case kTruncFwdLen:
		// 42 is the smallest length taken; a value without digits reads as 0 and is refused too.
		if (dec <= 41)
			return fatal("\nError: trunc forward length is invalid!");
		write64(dh, VR_REG_TRUNC_FWD_LEN, leading_int(v));
		break;
	case kChangeTruncFwdPortEnable:
		s.change_trunc_fwd_port_enable = leading_int(v);
		break;
	case kTruncFwdPort:
	case kFwdPort: {
		__u32 n;
		if (!port_bytes(v, &n))
			return fatal(key == kFwdPort ? "\nError: forward port is invalid!"
						     : "\nError: trunc forward port is invalid!");
		// The cast to __s32 makes the widening copy the top bit: "80" gives 0x80000000, written as
		// 0xFFFFFFFF80000000.
		write64(dh, key == kFwdPort ? VR_REG_FWD_PORT : VR_REG_TRUNC_FWD_PORT, static_cast<__s32>(n));
		break;
	}
	case kChangeTruncFwdDstMacEnable:
		s.change_trunc_fwd_dst_mac_enable = leading_int(v);
		break;
	case kTruncFwdDstMac:
		set_mac(dh, v, nullptr, VR_REG_TRUNC_FWD_DST_MAC);
		break;
	case kStreamFwdEnable:
		s.stream_fwd_enable = leading_int(v);
		break;
	case kStreamFwdPktNum:
		if (dec < 0)
			return fatal("\nError: stream forward pkt num parameter is invalid!");
		write64(dh, VR_REG_STREAM_FWD_PKT_NUM, leading_int(v));
		break;
	case kChangeFwdPortEnable:
		s.change_fwd_port_enable = leading_int(v);
		break;
	case kChangeFwdDstMacEnable:
		s.change_fwd_dst_mac_enable = leading_int(v);
		break;
	case kFwdDstMac:
		set_mac(dh, v, nullptr, VR_REG_FWD_DST_MAC);
		break;
	}
	return 1;
}

// Runs once after the last line, so these registers are written even when the file does not name
// them, and the enables follow the lengths, ports and MACs they go with.
void finish(dev_handler *dh, const Settings &s)
{
	write32(dh, VR_REG_SEND_MTU, s.mtu);
	write32(dh, VR_REG_TCP_CHECKSUM, s.tcp_checksum);
	write64(dh, VR_REG_TRUNC_FWD_ENABLE, s.trunc_fwd_enable);
	write64(dh, VR_REG_CHANGE_TRUNC_FWD_PORT, s.change_trunc_fwd_port_enable);
	write64(dh, VR_REG_CHANGE_TRUNC_FWD_DST_MAC, s.change_trunc_fwd_dst_mac_enable);
	write64(dh, VR_REG_STREAM_FWD_ENABLE, s.stream_fwd_enable);
	write64(dh, VR_REG_CHANGE_FWD_PORT, s.change_fwd_port_enable);
	write64(dh, VR_REG_CHANGE_FWD_DST_MAC, s.change_fwd_dst_mac_enable);
	// The given servers repeat, in order, over the rest of the table.
	if (s.servers > 0) {
		// Reads back registers filled earlier, so k must rise: with 3 servers, entry 3 copies 0, 5
		// copies 2, and 6 copies 3, itself a copy of 0. The log server number is a hash masked to
		// 0..63, so it can land on an entry past the given ones.
		for (int k = s.servers; k < VR_LOG_SERVERS; k++)
			set_reg64(dh->hw_vaddr, VR_REG_LOG_SERVER(k),
				  reg64(dh->hw_vaddr, VR_REG_LOG_SERVER(k - s.servers)));
	}
}

}  // namespace

int sendlog_from_stream(dev_handler *dh, FILE *f)
{
	Settings s;
	std::string line;
	while (read_line(f, line, kSettingsLine)) {
		if (del_space(line.data()) < 5)
			continue;
		const char *text = line.c_str();
		const int key = key_of(text);
		if (key < 0)
			continue;
		const char *eq = std::strchr(text, '=');
		// A known key without '=' stops the reading but is no failure: finish still runs with what
		// was read so far, and the result is 1.
		if (eq == nullptr) {
			std::printf("\nERROR: error parse line: %s \n\n", text);
			break;
		}
		if (apply(dh, s, key, eq + 1, text) == kSendlogExit)
			return kSendlogExit;
	}
	finish(dh, s);
	return 1;
}

}  // namespace vr::rule

using namespace vr::rule;

extern "C" {

int rule_config_sendlog(dev_handler *dh, char *config_file)
{
	std::unique_ptr<FILE, int (*)(FILE *)> f(std::fopen(config_file, "re"), std::fclose);
	if (!f) {
		std::printf("\nError: open send log config file %s failed!\n", config_file);
		return -1;
	}
	if (sendlog_from_stream(dh, f.get()) == kSendlogExit) {
		// std::exit does not run the destructors of local objects, so the file is closed by hand.
		f.reset();
		std::exit(-1);
	}
	return 1;
}

// This setter and the two after it pass the int on as 32 raw bits with no range check: -1 is
// stored as 0xFFFFFFFF.
void rule_config_rir_gap(dev_handler *dh, int rir_gap)
{
	vr::set_reg32(dh->hw_vaddr, VR_REG_RULE_REQ_GAP, static_cast<__u32>(rir_gap));
}

void rule_config_prior_enable(dev_handler *dh, int enable_prior)
{
	vr::set_reg32(dh->hw_vaddr, VR_REG_RULE_PRIOR_ENABLE, static_cast<__u32>(enable_prior));
}

void rule_config_filt_default_action(dev_handler *dh, int filt_default_action)
{
	vr::set_reg32(dh->hw_vaddr, VR_REG_RULE_FILT_DEFAULT, static_cast<__u32>(filt_default_action));
}

}  // extern "C"
