// A traffic generator on a port: a number of concurrent flows, TCP or UDP,
// over IPv4 or IPv6, visited in turn, one frame per visit.
//
// A TCP flow plays whole sessions: SYN, SYN-ACK, ACK, then data segments in
// alternating directions (sizes from the size mix), then a close: FIN-ACK
// from each side and a last ACK, or a single RST.  Sequence and
// acknowledgement numbers follow the bytes sent.  The next session of the
// flow uses the next client port.  A UDP flow sends datagrams of the mix's
// sizes, alternating directions.  Frame lengths exclude the FCS; frames
// are at least 60 bytes.
#ifndef VR_SIM_CARD_TRAFFIC_GEN_H
#define VR_SIM_CARD_TRAFFIC_GEN_H

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "frame_build.h"
#include "port.h"

namespace vr::sim::card {

struct SizeWeight {
	uint32_t frame_len;
	unsigned weight;
};

struct TrafficConfig {
	unsigned flows = 16;
	double udp_share = 0.25;     // of the flows
	double ipv6_share = 0.0;     // of the flows
	std::vector<SizeWeight> sizes {{60, 7}, {590, 4}, {1514, 1}};
	unsigned data_segments = 4;  // data frames per TCP session
	double rst_share = 0.1;      // TCP sessions closed by RST
	double pps = 0;              // 0 = as fast as the card takes them
	uint64_t count = 0;          // frames in all; 0 = until stopped
	uint32_t seed = 1;
};

// "60:7,590:4,1514:1" (frame length:weight, weight 1 if left out).
bool parse_size_mix(const std::string &text, std::vector<SizeWeight> *mix, std::string *error);

class TrafficGenerator final : public Source {
public:
	// Null with *error set for a configuration it cannot play (no flows, an
	// empty or all-zero size mix, shares outside 0..1, a frame length
	// outside 60..9018).
	static std::unique_ptr<TrafficGenerator> create(const TrafficConfig &config, std::string *error);

	// The next frame, into out.
	void next_frame(std::vector<uint8_t> &out);
	void run(PortInput &in) override;

private:
	struct Flow {
		bool udp, v6;
		IpAddr client, server;
		uint16_t client_port, server_port;
		uint32_t client_seq, server_seq;
		int step;             // position in the session (see next_frame)
		unsigned data_left;
		bool rst;
		bool from_client;     // UDP: direction of the next datagram
	};

	explicit TrafficGenerator(const TrafficConfig &config);
	void new_session(Flow &f);
	uint32_t pick_size();

	TrafficConfig config_;
	std::mt19937 rng_;
	std::discrete_distribution<size_t> size_pick_;
	std::vector<Flow> flows_;
	size_t next_flow_ = 0;
	PacketSpec spec_;
};

}  // namespace vr::sim::card

#endif  // VR_SIM_CARD_TRAFFIC_GEN_H
