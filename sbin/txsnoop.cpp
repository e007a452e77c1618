// txsnoop: watches one sender slot of one transmit stream and shows the
// packets its owner sends, as one-line summaries on standard output or as a
// pcap capture file.  It samples: it follows the sender's software write
// position, and each time that has moved it shows the record where it last
// stood, then jumps to the new position — a burst between two looks shows
// as its first packet.  It never writes to the stream region or to a
// register.  The watching runs in a thread of its own; the main thread
// waits for it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "reg_access.h"
#include "tool_support.h"
#include "tx_utils.h"

namespace {

dev_handler glob_dev;

using uint = unsigned int;

constexpr uint kDefaultSnaplen = 96;
constexpr uint kSnaplenUnlimited = 65535;  // what -s 0 stands for
constexpr useconds_t kPollMicros = 500;

// The options handed to the watching thread.
struct param {
	uint eflag;       // non-zero: print the link-level header too
	uint buff_id;     // transmit stream
	uint app_offset;  // slot, 0 or 1
	uint prt_num;     // packets to show; 0 = no limit
	uint snaplen;     // bytes of each frame the capture file keeps
	char *file_name;  // capture file; NULL = summaries on standard output
};

// libpcap's file format 2.4, in the machine's byte order.
struct virelan_pcap_file_header {
	uint32_t magic;
	uint16_t version_major;
	uint16_t version_minor;
	int32_t thiszone;
	uint32_t sigfigs;
	uint32_t snaplen;
	uint32_t linktype;
};
static_assert(sizeof(virelan_pcap_file_header) == 24);

struct virelan_timeval {
	int32_t tv_sec;
	int32_t tv_usec;
};

struct virelan_pkthdr {
	virelan_timeval ts;  // host time of the dump, not a card time
	uint32_t caplen;
	uint32_t len;
};
static_assert(sizeof(virelan_pkthdr) == 16);

constexpr uint32_t kPcapMagic = 0xA1B2C3D4;
constexpr uint16_t kPcapVersionMajor = 2;
constexpr uint16_t kPcapVersionMinor = 4;
constexpr uint32_t kPcapFileSnaplen = 4096;  // whatever -s says
constexpr uint32_t kLinkTypeEthernet = 1;

// Frame layout print_pkt reads: Ethernet, then an IPv4 header.
constexpr int kEthHeaderLen = 14;
constexpr int kEthTypeAt = 12;
constexpr uint16_t kEthTypeIpv4 = 0x0800;
constexpr uint16_t kEthTypeIpv6 = 0x86DD;
constexpr int kIpProtoAt = 9;
constexpr int kIpSrcAt = 12;
constexpr int kIpDstAt = 16;
constexpr int kUdpHeaderLen = 8;
constexpr int kTcpDataOffsetAt = 12;
// Enough of a frame for every field print_pkt reads: Ethernet, the longest
// IPv4 header, the TCP data offset.
constexpr int kSummaryBytes = kEthHeaderLen + 60 + kTcpDataOffsetAt + 1;

void usage(const char *prog)
{
	std::puts("Usage :");
	std::printf("    %s -i <dev_name> [-j <buff_id>] [-a <app_offset>] [-e] [-c <pkt_num>] [-w <file_name>]\n\n",
		    prog);
	std::puts("    -- buff_id. range [0 - RX_STREAM_NUM]. default value = 0");
	std::puts("    -- print the link-level header");
	std::puts("    -- app_offset. range [0 - 1]. default value = 0");
	std::puts("    -- pkt_num. print pkt num. default value = 0, means continue");
	std::puts("    -- file_name. print pkt in pcap mode. default value = NULL, means don't print.");
	std::puts("");
}

uint16_t be16(const uint8_t *p)
{
	return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

void print_mac(const uint8_t *mac)
{
	for (int i = 0; i < 6; i++)
		std::printf("%s%02x", i == 0 ? "" : ":", mac[i]);
}

const char *ntoa(const uint8_t *addr)
{
	in_addr a {};
	std::memcpy(&a.s_addr, addr, sizeof(a.s_addr));
	return inet_ntoa(a);
}

}  // namespace

// One line per packet, read as Ethernet + IPv4 whatever its ether type.
// TCP and UDP show their ports; any other protocol shows ports 0 and, as
// its name, "ICMP" or "ip-proto-<number>", with the IP payload length.
void print_pkt(void *ptr, uint len, uint eflag)
{
	// Work on a copy: a short frame reads as zeros past its end.
	uint8_t f[kSummaryBytes] = {};
	std::memcpy(f, ptr, std::min<size_t>(len, sizeof(f)));

	const uint16_t type = be16(f + kEthTypeAt);
	const char *type_name = type == kEthTypeIpv4 ? "IPV4" : type == kEthTypeIpv6 ? "IPV6" : "UNKNOWN";
	const uint8_t *ip = f + kEthHeaderLen;
	const int ihl = (ip[0] & 0x0F) * 4;
	const uint8_t proto = ip[kIpProtoAt];
	int payload_len = static_cast<int>(len) - kEthHeaderLen - ihl;
	int sport = 0, dport = 0;
	char name[sizeof("ip-proto-255")];
	const uint8_t *l4 = ip + ihl;
	if (proto == IPPROTO_UDP || proto == IPPROTO_TCP) {
		sport = be16(l4);
		dport = be16(l4 + 2);
		payload_len -= proto == IPPROTO_UDP ? kUdpHeaderLen : (l4[kTcpDataOffsetAt] >> 4) * 4;
		std::strcpy(name, proto == IPPROTO_UDP ? "UDP" : "TCP");
	} else if (proto == IPPROTO_ICMP) {
		std::strcpy(name, "ICMP");
	} else {
		std::snprintf(name, sizeof(name), "ip-proto-%d", proto);
	}

	if (eflag != 0) {
		print_mac(f + 6);
		std::printf(" > ");
		print_mac(f);
		std::printf(", ethertype %s (%04x), length %d: ", type_name, type, static_cast<int>(len));
		std::printf("%s.%d > ", ntoa(ip + kIpSrcAt), sport);
	} else {
		std::printf("IP %s.%d > ", ntoa(ip + kIpSrcAt), sport);
	}
	std::printf("%s.%d: %s length %d\n", ntoa(ip + kIpDstAt), dport, name, payload_len);
	std::fflush(stdout);
}

void write_pcap_pkt(FILE *fp, void *ptr, uint len, uint snaplen)
{
	timeval tv {};
	gettimeofday(&tv, nullptr);
	virelan_pkthdr h {};
	h.ts.tv_sec = static_cast<int32_t>(tv.tv_sec);
	h.ts.tv_usec = static_cast<int32_t>(tv.tv_usec);
	h.len = len;
	h.caplen = std::min(snaplen, len);
	std::fwrite(&h, sizeof(h), 1, fp);
	std::fwrite(ptr, 1, h.caplen, fp);
}

int write_pcap_file_header(FILE *fp)
{
	virelan_pcap_file_header h {};
	h.magic = kPcapMagic;
	h.version_major = kPcapVersionMajor;
	h.version_minor = kPcapVersionMinor;
	h.thiszone = 0;
	h.sigfigs = 0;
	h.snaplen = kPcapFileSnaplen;
	h.linktype = kLinkTypeEthernet;
	return std::fwrite(&h, sizeof(h), 1, fp) == 1 ? 0 : -1;
}

void callback(FILE *fp, void *ptr, uint len, uint eflag, uint snaplen)
{
	if (fp == stdout)
		print_pkt(ptr, len, eflag);
	else
		write_pcap_pkt(fp, ptr, len, snaplen);
}

namespace {

// The frame of the send record at pos, or NULL when no whole record fits
// there (a sampling look may land on what is not a record).
uint8_t *frame_at(uint8_t *buf, __u32 size, int pos, uint &len)
{
	if (pos < 0 || static_cast<__u32>(pos) + VR_SEND_HEADER_LEN > size)
		return nullptr;
	const uint8_t *rec = buf + pos;
	len = static_cast<uint>((rec[17] & 0x3F) << 8 | rec[16]);  // the 14-bit pkt_len
	if (static_cast<__u32>(pos) + VR_SEND_HEADER_LEN + len > size)
		return nullptr;
	return buf + pos + VR_SEND_HEADER_LEN;
}

// The sender's write position; another process moves it.
int sender_write_ptr(const tx_app_entry &app)
{
	return __atomic_load_n(&app.write_ptr, __ATOMIC_ACQUIRE);
}

// Follows the slot's write position and shows a packet each time it moves.
void watch(const param &p, const tx_app_entry &app, uint8_t *buf, FILE *out)
{
	uint prt_num = p.prt_num;
	int read_ptr = sender_write_ptr(app);
	int write_ptr = read_ptr;
	while (glob_loop_flag) {
		if (read_ptr == write_ptr) {
			usleep(kPollMicros);
			write_ptr = sender_write_ptr(app);
			continue;
		}
		uint len = 0;
		uint8_t *frame = frame_at(buf, app.tx_buf_size, read_ptr, len);
		read_ptr = write_ptr = sender_write_ptr(app);
		if (frame == nullptr)
			continue;
		callback(out, frame, len, p.eflag, p.snaplen);
		if (prt_num != 0 && --prt_num == 0) {
			glob_loop_flag = 0;
			break;
		}
	}
}

}  // namespace

void *print_thread(void *ptr)
{
	const param &p = *static_cast<const param *>(ptr);
	const int sid = static_cast<int>(p.buff_id);
	if (!vr::tool::map_streams(glob_dev, glob_dev.tx, tx_map_mem, sid, sid + 1,
				   "\n###Error: failed to map tx stream %d in device %s!\n"))
		return nullptr;
	tx_stream *tx = glob_dev.tx[sid];
	if (tx->app_num == 0) {
		std::puts("###Warning: no tx application running.");
		return nullptr;
	}
	const tx_app_entry &app = tx->app_entries[p.app_offset];
	if (app.pid == 0) {
		std::printf("###Warning: application %d not running.\n", static_cast<int>(p.app_offset));
		return nullptr;
	}
	// The slot's buffer, if the sizes the sender left agree with the region.
	const unsigned long end = VR_TX_HEAD_SIZE + (p.app_offset + 1ul) * app.tx_buf_size;
	if (end > static_cast<unsigned long>(glob_dev.drv_info->tx_mem_size)) {
		std::printf("###Error: send buffer of application %d lies outside tx stream %d.\n",
			    static_cast<int>(p.app_offset), sid);
		return nullptr;
	}
	uint8_t *buf = reinterpret_cast<uint8_t *>(tx) + VR_TX_HEAD_SIZE +
		       static_cast<size_t>(p.app_offset) * app.tx_buf_size;

	FILE *out = stdout;
	if (p.file_name != nullptr) {
		out = std::fopen(p.file_name, "w");
		if (out == nullptr) {
			std::printf("###Error: can not open %s.\n", p.file_name);
			return nullptr;
		}
		if (write_pcap_file_header(out) != 0) {
			std::puts("###Error: fwrite error.");
			std::fclose(out);
			return nullptr;
		}
	}
	watch(p, app, buf, out);
	if (out != stdout)
		std::fclose(out);
	return nullptr;
}

int main(int argc, char **argv)
{
	param p {0, 0, 0, 0, kDefaultSnaplen, nullptr};
	// -? is not one of its options: the usage text and -1, as for any other.
	const vr::tool::OptionRules rules {"i:j:s:a:ec:w:?", usage, [](int n) { return n >= 2 && n <= 11; }, false};
	int status;
	char *dev_name = vr::tool::parse_options(argc, argv, rules, [&](int opt, char *arg) {
		switch (opt) {
		case 'j': p.buff_id = static_cast<uint>(std::atoi(arg)); break;
		case 'a': p.app_offset = static_cast<uint>(std::atoi(arg)); break;
		case 'e': p.eflag += 1; break;
		case 'c': p.prt_num = static_cast<uint>(std::atoi(arg)); break;
		case 'w': p.file_name = arg; break;
		case 's':
			p.snaplen = static_cast<uint>(std::atoi(arg));
			if (p.snaplen == 0)
				p.snaplen = kSnaplenUnlimited;
			break;
		}
		return true;
	}, status);
	if (dev_name == nullptr)
		return status;

	vr::tool::Card card(glob_dev, vr::tool::kSystemReport);
	if (!card.open(dev_name, "\n###Error: can not open device %s\n"))
		return card.report().fail_status;
	// buff_id may equal the receive stream count: with one more transmit
	// stream than receive streams, that is the last transmit stream.  It is
	// a stream id all the same, below 64.
	const __u32 sn = vr::reg32(glob_dev.hw_vaddr, VR_REG_RX_STREAM_NUM);
	if (p.buff_id > sn || p.buff_id >= VR_MAX_STREAMS || p.app_offset > 1) {
		std::puts("###Invalid input parameter.");
		std::printf("\tbuff_id value range: [0 - %d]\n", static_cast<int>(sn));
		std::printf("\tapp_offset value range: [0 - %d]\n", VR_TX_APP_SLOTS - 1);
		std::puts("\tprt_num value must bigger than zero or equel to zero");
		return card.report().fail_status;
	}

	vr::tool::catch_sigint();  // before the thread starts, which inherits the mask
	pthread_t thread;
	if (pthread_create(&thread, nullptr, print_thread, &p) != 0) {
		std::puts("\n###Error: Can not creat print thread!");
		return card.report().fail_status;
	}
	pthread_join(thread, nullptr);
	return 0;
}
