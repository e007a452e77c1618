// pcap files on ports: replay a capture into a port, and capture what a
// port sends.  Only Ethernet captures (link type 1) are replayed.
#ifndef VR_SIM_CARD_PCAP_PORT_H
#define VR_SIM_CARD_PCAP_PORT_H

#include <pcap/pcap.h>

#include <memory>
#include <string>
#include <vector>

#include "port.h"

namespace vr::sim::card {

enum class ReplayTiming {
	original,   // the gaps between the file's timestamps
	rate,       // a fixed number of packets per second
	fast,       // as fast as the card takes them
};

struct ReplayConfig {
	std::string path;
	ReplayTiming timing = ReplayTiming::fast;
	double pps = 0;          // for ReplayTiming::rate, > 0
	unsigned loops = 1;      // times through the file; 0 = until stopped
};

// Reads the whole capture when it is opened, so a malformed or truncated
// file is refused before anything is played.
class PcapReplaySource final : public Source {
public:
	// Null with *error set ("<path>: <what is wrong>") when the file cannot
	// be read, is not an Ethernet capture, or ends inside a record.
	static std::unique_ptr<PcapReplaySource> open(const ReplayConfig &config, std::string *error);

	void run(PortInput &in) override;
	size_t frames() const { return frames_.size(); }

private:
	struct Frame {
		uint64_t ts_ns;
		uint32_t offset, len;
	};

	explicit PcapReplaySource(ReplayConfig config) : config_(std::move(config)) {}

	ReplayConfig config_;
	std::vector<uint8_t> data_;
	std::vector<Frame> frames_;
};

// Writes every frame the port sends to a pcap file (Ethernet, microsecond
// timestamps of the host clock), flushed at the end of each transmit pass.
class PcapCaptureSink final : public Sink {
public:
	// Null with *error set when the file cannot be created.
	static std::shared_ptr<PcapCaptureSink> open(const std::string &path, std::string *error);
	~PcapCaptureSink() override;

	void send(int port, const uint8_t *frame, uint32_t len) override;
	void flush() override;

private:
	PcapCaptureSink() = default;

	pcap_t *pcap_ = nullptr;
	pcap_dumper_t *dumper_ = nullptr;
};

}  // namespace vr::sim::card

#endif  // VR_SIM_CARD_PCAP_PORT_H
