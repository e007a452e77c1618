// The libraries' data paths against libpcap, same frames, same run:
//   rx_get_pkt on a filled ring    vs  pcap_next_ex on an in-memory capture
//   tx_send_pkt into a send buffer vs  pcap_dump into an in-memory file
#include <pcap/pcap.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "peer_report.h"
#include "rx_utils.h"
#include "tx_utils.h"

namespace {

constexpr int kFrames = 200000;

std::vector<unsigned char> frame_of(int len, int i)
{
	std::vector<unsigned char> f(static_cast<size_t>(len), 0);
	for (int k = 0; k < len; k++)
		f[static_cast<size_t>(k)] = static_cast<unsigned char>(i + k);
	return f;
}

// A receive stream region in plain memory, filled with kFrames records of
// len-byte frames, and a reader slot on it.  The card's registers for the
// stream are a plain block of memory.
struct FilledRing {
	explicit FilledRing(int len)
	{
		const unsigned rec = (VR_PKT_HEADER_LEN + static_cast<unsigned>(len) + 7u) & ~7u;
		size = rec * kFrames + 4096;  // never full: one lap holds them all
		region.reset(static_cast<unsigned char *>(std::aligned_alloc(4096, VR_RX_HEAD_SIZE + size + 8192)));
		std::memset(region.get(), 0, VR_RX_HEAD_SIZE + size + 8192);
		unsigned char *buf = region.get() + VR_RX_HEAD_SIZE;
		for (int i = 0; i < kFrames; i++) {
			auto *h = reinterpret_cast<pkt_header *>(buf + static_cast<size_t>(i) * rec);
			h->buf_total_len = static_cast<__u16>(rec);
			h->data_len = static_cast<__u16>(VR_PKT_HEADER_LEN + len);
			auto f = frame_of(len, i);
			std::memcpy(reinterpret_cast<unsigned char *>(h) + VR_PKT_HEADER_LEN, f.data(), f.size());
		}
		*reg(VR_REG_RX_WRITE_PTR(0)) = rec * kFrames;
		rx = reinterpret_cast<rx_stream *>(region.get());
		rx_app_entry &a = rx->app_entries[0];
		a.pid = ::getpid();
		a.pkt_buf = buf;
		a.pkt_buf_size = static_cast<int>(size);
		a.hw_read_ptr = reg(VR_REG_RX_READ_PTR(0, 0));
		a.hw_write_ptr = reg(VR_REG_RX_WRITE_PTR(0));
		a.stride = static_cast<int>(size / 64);
		a.valid_buf_size = 1;
	}
	void rewind()
	{
		rx_app_entry &a = rx->app_entries[0];
		a.read_ptr = a.write_ptr = 0;
		a.processed_size = 0;
	}
	struct Free {
		void operator()(unsigned char *p) const { std::free(p); }
	};
	std::unique_ptr<unsigned char, Free> region;
	// Stream 0's block of card registers, as a slot points into it: the
	// write position, the read positions, the record count.
	__u32 *reg(unsigned long off) { return reinterpret_cast<__u32 *>(regs + (off - VR_REG_RX_BASE(0))); }
	unsigned size = 0;
	alignas(8) unsigned char regs[0x80] {};
	rx_stream *rx = nullptr;
};

// The same frames as a pcap file in memory.
std::vector<char> capture_of(int len)
{
	char *buf = nullptr;
	size_t n = 0;
	FILE *f = ::open_memstream(&buf, &n);
	pcap_t *dead = ::pcap_open_dead(DLT_EN10MB, 65535);
	pcap_dumper_t *d = ::pcap_dump_fopen(dead, f);
	for (int i = 0; i < kFrames; i++) {
		auto fr = frame_of(len, i);
		pcap_pkthdr h {};
		h.caplen = h.len = static_cast<bpf_u_int32>(len);
		::pcap_dump(reinterpret_cast<u_char *>(d), &h, fr.data());
	}
	::pcap_dump_close(d);  // closes f
	::pcap_close(dead);
	std::vector<char> out(buf, buf + n);
	std::free(buf);
	return out;
}

void BM_rx_get_pkt(benchmark::State &state)
{
	const int len = static_cast<int>(state.range(0));
	FilledRing ring(len);
	unsigned long sum = 0;
	long long pkts = 0;
	for (auto _ : state) {
		ring.rewind();
		pkt_header *h;
		while ((h = static_cast<pkt_header *>(rx_get_pkt(ring.rx, 0))) != nullptr) {
			sum += reinterpret_cast<unsigned char *>(h)[VR_PKT_HEADER_LEN] + h->data_len;
			pkts++;
		}
	}
	benchmark::DoNotOptimize(sum);
	state.SetItemsProcessed(pkts);
}

void BM_pcap_next_ex(benchmark::State &state)
{
	const int len = static_cast<int>(state.range(0));
	std::vector<char> file = capture_of(len);
	unsigned long sum = 0;
	long long pkts = 0;
	char err[PCAP_ERRBUF_SIZE];
	for (auto _ : state) {
		FILE *f = ::fmemopen(file.data(), file.size(), "r");
		pcap_t *p = ::pcap_fopen_offline(f, err);
		pcap_pkthdr *h;
		const u_char *data;
		while (::pcap_next_ex(p, &h, &data) == 1) {
			sum += data[0] + h->caplen;
			pkts++;
		}
		::pcap_close(p);
	}
	benchmark::DoNotOptimize(sum);
	state.SetItemsProcessed(pkts);
}

// A send slot in plain memory whose card drains at once: the read position
// follows the write position every few hundred frames.
struct SendSlot {
	static constexpr unsigned kBuf = 64u << 20;
	SendSlot()
	{
		buf.reset(static_cast<unsigned char *>(std::aligned_alloc(4096, kBuf)));
		std::memset(buf.get(), 0, kBuf);
		app.tx_buf = buf.get();
		app.tx_buf_size = kBuf;
		app.hw_read_ptr = &read_pos;
		app.hw_write_ptr = &write_pos;
	}
	std::unique_ptr<unsigned char, FilledRing::Free> buf;
	tx_app_entry app {};
	__u32 read_pos = 0, write_pos = 0;
};

void BM_tx_send_pkt(benchmark::State &state)
{
	const int len = static_cast<int>(state.range(0));
	SendSlot slot;
	auto f = frame_of(len, 1);
	long long pkts = 0;
	for (auto _ : state) {
		for (int i = 0; i < kFrames; i++) {
			if (tx_send_pkt(&slot.app, f.data(), len, 0) != 1)
				state.SkipWithError("ring full");
			if ((i & 255) == 0)
				slot.read_pos = slot.write_pos;  // the card drained it
		}
		pkts += kFrames;
	}
	state.SetItemsProcessed(pkts);
}

void BM_pcap_dump(benchmark::State &state)
{
	const int len = static_cast<int>(state.range(0));
	auto f = frame_of(len, 1);
	std::vector<char> mem(static_cast<size_t>(kFrames) * (16 + static_cast<size_t>(len)) + 64);
	pcap_t *dead = ::pcap_open_dead(DLT_EN10MB, 65535);
	long long pkts = 0;
	for (auto _ : state) {
		FILE *file = ::fmemopen(mem.data(), mem.size(), "w");
		pcap_dumper_t *d = ::pcap_dump_fopen(dead, file);
		pcap_pkthdr h {};
		h.caplen = h.len = static_cast<bpf_u_int32>(len);
		for (int i = 0; i < kFrames; i++)
			::pcap_dump(reinterpret_cast<u_char *>(d), &h, f.data());
		::pcap_dump_close(d);
		pkts += kFrames;
	}
	::pcap_close(dead);
	state.SetItemsProcessed(pkts);
}

BENCHMARK(BM_rx_get_pkt)->Arg(64)->Arg(1514);
BENCHMARK(BM_pcap_next_ex)->Arg(64)->Arg(1514);
BENCHMARK(BM_tx_send_pkt)->Arg(64)->Arg(1514);
BENCHMARK(BM_pcap_dump)->Arg(64)->Arg(1514);

}  // namespace

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	vr::bench::PeerReporter rep;
	rep.pair("rx_get_pkt vs pcap_next_ex, 64-byte frames", "BM_rx_get_pkt/64", "BM_pcap_next_ex/64");
	rep.pair("rx_get_pkt vs pcap_next_ex, 1514-byte frames", "BM_rx_get_pkt/1514", "BM_pcap_next_ex/1514");
	rep.pair("tx_send_pkt vs pcap_dump, 64-byte frames", "BM_tx_send_pkt/64", "BM_pcap_dump/64");
	rep.pair("tx_send_pkt vs pcap_dump, 1514-byte frames", "BM_tx_send_pkt/1514", "BM_pcap_dump/1514");
	benchmark::RunSpecifiedBenchmarks(&rep);
	benchmark::Shutdown();
	return 0;
}
