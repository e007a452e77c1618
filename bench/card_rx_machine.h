// The benchmarks' machine for the card model's receive path: one card with
// its four engines installed and off, one receive stream of a 64 MiB ring
// that every hash value goes to, and 64-byte UDP frames of 1,024 flows.
// card_rx_bench times it; card_rx_count runs a fixed number of bursts
// through it for an instruction count.
#ifndef VR_BENCH_CARD_RX_MACHINE_H
#define VR_BENCH_CARD_RX_MACHINE_H

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "card_model.h"
#include "flow_mix.h"
#include "frame_build.h"

namespace vr::bench {

using namespace vr::sim;
using namespace vr::sim::card;

constexpr uint32_t kRing = 64u << 20;
constexpr uint32_t kFrameLen = 64;
constexpr size_t kBurst = 32;
constexpr size_t kFlows = 1024;
constexpr uint32_t kRecord = (VR_PKT_HEADER_LEN + kFrameLen + 7) & ~7u;   // 120
constexpr uint32_t kStride = kRing / 64;

void pin_to_cpu(int cpu)
{
	cpu_set_t set;
	CPU_ZERO(&set);
	CPU_SET(cpu % static_cast<int>(std::thread::hardware_concurrency()), &set);
	pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

std::vector<std::vector<uint8_t>> make_frames()
{
	std::vector<std::vector<uint8_t>> frames;
	for (size_t i = 0; i < kFlows; i++) {
		PacketSpec s;
		s.src_ip = ipv4(10, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i));
		s.sport = static_cast<uint16_t>(1024 + i);
		s.payload_len = kFrameLen - header_len(s);
		frames.push_back(build_frame(s));
	}
	return frames;
}

// A machine with one card and one receive stream whose table sends every
// hash value to it; slot 0 of the stream is the reader.
struct Machine {
	Machine()
	{
		const char *tmp = std::getenv("TMPDIR");
		dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/vr-bench-XXXXXX";
		if (::mkdtemp(dir.data()) == nullptr)
			std::abort();
		std::string err;
		if (!mem.create(dir + "/physmem", 256u << 20, 1, &err))
			std::abort();
		card = std::make_unique<CardModel>(mem, mem.bar_phys(0));
		bar = card->bar();
		uint64_t region = 4u << 20;
		bar.w32(VR_REG_RX_STREAM_NUM, 1);
		bar.w32(VR_REG_RX_BUF_SIZE, kRing);
		bar.w32(VR_REG_RX_PFN(0), static_cast<uint32_t>((region + VR_PAGE_SIZE) >> 12));
		bar.w32(VR_REG_RX_READ_PTR(0, 0), 0);
		for (int h = 0; h < VR_STREAM_TBL_ENTRIES; h++)
			bar.w32(VR_REG_STREAM_TBL_V4 + 8 * h, 0);
		bar.w32(VR_REG_MAC_CTRL, 0xF);
		card->after_write(VR_REG_MAC_CTRL, 4, 0xF);
		buf = static_cast<uint8_t *>(mem.ptr(region + VR_PAGE_SIZE));
		// The ring's pages are faulted in here, not during the run: a
		// fresh ring's first pass would otherwise pay the kernel's page
		// zeroing, which no ring in use pays.
		std::memset(buf, 0, kRing + kMaxRecord);
		frames_data = make_frames();
		for (auto &f : frames_data)
			views.push_back({f.data(), static_cast<uint32_t>(f.size())});
	}
	// The flow mix instead of the UDP frames, whole bursts of it.
	void use_flow_mix()
	{
		frames_data = vr::bench::make_flow_mix(100000, 10000);
		frames_data.resize(frames_data.size() / kBurst * kBurst);
		views.clear();
		for (auto &f : frames_data)
			views.push_back({f.data(), static_cast<uint32_t>(f.size())});
	}
	~Machine()
	{
		card.reset();
		mem.destroy();
		::rmdir(dir.c_str());
	}

	std::string dir;
	PhysMem mem;
	std::unique_ptr<CardModel> card;
	Bar bar;
	uint8_t *buf = nullptr;
	std::vector<std::vector<uint8_t>> frames_data;
	std::vector<FrameView> views;
};

// One burst of the one-core cases: the frames after `next`, and every 64
// bursts the reader's position moved to what the card has published (a
// reader that keeps up).
inline void one_core_burst(Machine &m, const FrameView *views, size_t n_views, size_t &next, uint64_t &bursts)
{
	m.card->receive(0, &views[next], kBurst);
	next = (next + kBurst) % n_views;
	if (++bursts % 64 == 0)
		m.bar.w32(VR_REG_RX_READ_PTR(0, 0), m.bar.r32(VR_REG_RX_WRITE_PTR(0)));
}

// The bound: the same records through a bare ring with the same rules (a
// record reaching the end sends the next one to 0, one byte always stays
// free, the reader's position read when the room seen runs out) and the
// write position published every 32 records.
struct PlainRingWriter {
	explicit PlainRingWriter(Machine &machine) : m(machine) {}

	void burst(const FrameView *frames)
	{
		for (size_t i = 0; i < kBurst; i++) {
			const FrameView &f = frames[i];
			uint32_t need = w + kRecord >= kRing ? kRing - w : kRecord;
			if (room < need) {
				uint32_t r = m.bar.load_acquire32(VR_REG_RX_READ_PTR(0, 0));
				room = (r + kRing - w - 1) % kRing;
				if (room < need) {
					drops++;
					continue;
				}
			}
			h.buf_total_len = kRecord;
			h.data_len = static_cast<__u16>(VR_PKT_HEADER_LEN + f.len);
			std::memcpy(m.buf + w, &h, VR_PKT_HEADER_LEN);
			std::memcpy(m.buf + w + VR_PKT_HEADER_LEN, f.data, f.len);
			std::memset(m.buf + w + VR_PKT_HEADER_LEN + f.len, 0, kRecord - VR_PKT_HEADER_LEN - f.len);
			w += kRecord;
			if (w >= kRing)
				w = 0;
			room -= need;
			if (++unpublished == kDefaultPublishBatch) {
				m.bar.publish32(VR_REG_RX_WRITE_PTR(0), w);
				unpublished = 0;
			}
		}
	}
	void flush() { m.bar.publish32(VR_REG_RX_WRITE_PTR(0), w); }

	Machine &m;
	uint32_t w = 0, unpublished = 0, room = 0;
	uint64_t drops = 0;
	pkt_header h {};
};

}  // namespace vr::bench

#endif  // VR_BENCH_CARD_RX_MACHINE_H
