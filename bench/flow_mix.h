// A mix of many short flows for the TCP benchmarks: TCP sessions
// (handshake, a few data segments both ways, FINs) and UDP exchanges, their
// packets interleaved as a busy link interleaves them.  Data frames are 64
// bytes, control frames 60 (the shortest Ethernet frame).
#ifndef VR_BENCH_FLOW_MIX_H
#define VR_BENCH_FLOW_MIX_H

#include <cstdint>
#include <random>
#include <vector>

#include "frame_build.h"

namespace vr::bench {

using Frame = std::vector<uint8_t>;

// flows flows, about `active` of them under way at any time; every flow
// has ended by the last frame.
inline std::vector<Frame> make_flow_mix(uint32_t flows, uint32_t active, uint32_t seed = 7)
{
	namespace card = vr::sim::card;
	struct Flow {
		card::PacketSpec c2s, s2c;
		int step = 0, segments = 0;
		bool udp = false;
	};
	std::mt19937 rng(seed);
	std::vector<Frame> out;
	std::vector<Flow> live;
	uint32_t started = 0;
	auto start = [&] {
		Flow f;
		const uint32_t n = started++;
		f.udp = n % 5 == 4;
		card::PacketSpec &a = f.c2s;
		a.proto = f.udp ? 17 : 6;
		a.src_ip = card::ipv4(10, static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n));
		a.dst_ip = card::ipv4(192, 168, static_cast<uint8_t>(n % 7), static_cast<uint8_t>(1 + n % 200));
		a.sport = static_cast<uint16_t>(1024 + n % 64000);
		a.dport = f.udp ? 53 : 80;
		a.seq = rng();
		card::PacketSpec &b = f.s2c;
		b = a;
		std::swap(b.src_ip, b.dst_ip);
		std::swap(b.sport, b.dport);
		std::swap(b.src_mac, b.dst_mac);
		b.seq = rng();
		f.segments = static_cast<int>(2 + rng() % 4);
		live.push_back(f);
	};
	// One packet of a flow; true when it was the flow's last.
	auto next = [&](Flow &f) {
		card::PacketSpec *p;
		if (f.udp) {
			p = f.step % 2 == 0 ? &f.c2s : &f.s2c;
			p->payload_len = 22;
			out.push_back(card::build_frame(*p));
			return ++f.step == 2 * f.segments;
		}
		const int data_end = 3 + f.segments;
		const int s = f.step++;
		uint8_t flags;
		uint32_t len = 0;
		if (s == 0) {
			p = &f.c2s, flags = card::kTcpSyn;
		} else if (s == 1) {
			p = &f.s2c, flags = card::kTcpSyn | card::kTcpAck;
		} else if (s == 2) {
			p = &f.c2s, flags = card::kTcpAck;
		} else if (s < data_end) {
			p = s % 2 ? &f.c2s : &f.s2c, flags = card::kTcpAck | card::kTcpPsh, len = 10;
		} else if (s == data_end) {
			p = &f.c2s, flags = card::kTcpFin | card::kTcpAck;
		} else if (s == data_end + 1) {
			p = &f.s2c, flags = card::kTcpFin | card::kTcpAck;
		} else {
			p = &f.c2s, flags = card::kTcpAck;
		}
		card::PacketSpec &other = p == &f.c2s ? f.s2c : f.c2s;
		p->tcp_flags = flags;
		p->payload_len = len;
		p->ack = (flags & card::kTcpAck) ? other.seq : 0;
		out.push_back(card::build_frame(*p));
		p->seq += len + ((flags & (card::kTcpSyn | card::kTcpFin)) ? 1 : 0);
		return s == data_end + 2;
	};
	while (started < flows || !live.empty()) {
		while (started < flows && live.size() < active)
			start();
		const size_t k = rng() % live.size();
		if (next(live[k])) {
			live[k] = live.back();
			live.pop_back();
		}
	}
	return out;
}

}  // namespace vr::bench

#endif  // VR_BENCH_FLOW_MIX_H
