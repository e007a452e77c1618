/*
 * Replays Ethernet captures into a port and writes sent frames to a capture file. The source loads
 * the whole file in open, into one byte buffer plus an index of frames, so run does no file access
 * and only paces and delivers bursts. Pacing follows the capture's timestamps or a fixed rate, or
 * is left out altogether. The sink stamps each frame with the current time and appends it through
 * libpcap.
 */
#include "pcap_port.h"

#include <sys/time.h>

#include <algorithm>
#include <cstring>

namespace vr::sim::card {
namespace {

constexpr int kCaptureSnaplen = 262144;
constexpr size_t kReplayBurst = 32;
constexpr auto kMaxLateness = std::chrono::milliseconds(100);

}  // namespace

std::unique_ptr<PcapReplaySource> PcapReplaySource::open(const ReplayConfig &config, std::string *error)
{
	// Written as a negation so that a NaN rate is refused too.
	if (config.timing == ReplayTiming::rate && !(config.pps > 0)) {
		*error = config.path + ": a fixed-rate replay needs a rate above 0 packets per second";
		return nullptr;
	}
	char errbuf[PCAP_ERRBUF_SIZE] = "";
	pcap_t *p = pcap_open_offline_with_tstamp_precision(config.path.c_str(),
							     PCAP_TSTAMP_PRECISION_NANO, errbuf);
	if (p == nullptr) {
		*error = config.path + ": " + errbuf;
		return nullptr;
	}
	std::unique_ptr<PcapReplaySource> src(new PcapReplaySource(config));
	if (pcap_datalink(p) != DLT_EN10MB) {
		// libpcap's own number for a link type is not the file's: name it.
		const char *name = pcap_datalink_val_to_name(pcap_datalink(p));
		*error = config.path + ": not an Ethernet capture (link type " + (name != nullptr ? name : "unknown") + ")";
		pcap_close(p);
		return nullptr;
	}
	pcap_pkthdr *h;
	const u_char *bytes;
	int rc;
	while ((rc = pcap_next_ex(p, &h, &bytes)) == 1) {
		// With nanosecond precision requested, tv_usec holds nanoseconds: 2 s and 5 give
		// 2000000005. The frame is found by offset, not pointer, because data_ may move as it
		// grows.
		Frame f {static_cast<uint64_t>(h->ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(h->ts.tv_usec),
			 static_cast<uint32_t>(src->data_.size()), h->caplen};
		// libpcap's packet bytes last only until the next read, hence the copy. Only the captured
		// length is kept, so a frame cut by the snapshot length is replayed cut.
		src->data_.insert(src->data_.end(), bytes, bytes + h->caplen);
		src->frames_.push_back(f);
	}
	// The end of a capture file is reported as PCAP_ERROR_BREAK. Any other code is a read error
	// and fails the whole open, even after good frames.
	if (rc != PCAP_ERROR_BREAK) {
		*error = config.path + ": " + pcap_geterr(p);
		pcap_close(p);
		return nullptr;
	}
	pcap_close(p);
	return src;
}

void PcapReplaySource::run(PortInput &in)
{
	if (frames_.empty())
		return;
	std::vector<FrameView> burst;
	burst.reserve(kReplayBurst);
	// A loop count of 0 repeats until the port stops; each pass starts its own schedule.
	for (unsigned loop = 0; config_.loops == 0 || loop < config_.loops; loop++) {
		// Frame k is due at start + (its offset from frame `origin`).  A
		// replay that fell far behind (the port was off, the card was
		// slow) starts a new schedule instead of bursting to catch up.
		Clock::time_point start = Clock::now();
		size_t origin = 0;
		// At 1000 packets per second, frame origin + 50 is due 50 ms after start. The std::min
		// keeps a timestamp earlier than the origin's from wrapping in the unsigned subtraction;
		// such a frame is due at start. Captured by reference, start and origin take effect as
		// soon as they are reset.
		auto due = [&](size_t k) {
			double s = config_.timing == ReplayTiming::rate
					   ? static_cast<double>(k - origin) / config_.pps
					   : static_cast<double>(frames_[k].ts_ns -
								 std::min(frames_[k].ts_ns, frames_[origin].ts_ns)) / 1e9;
			return start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
		};
		for (size_t i = 0; i < frames_.size();) {
			if (!in.wait_enabled())
				return;
			size_t n = std::min(kReplayBurst, frames_.size() - i);
			if (config_.timing != ReplayTiming::fast) {
				Clock::time_point now = Clock::now();
				// A frame 150 ms late becomes the new origin, due now. One 50 ms late keeps the
				// schedule, and the frames behind it catch up in bursts.
				if (now - due(i) > kMaxLateness) {
					start = now;
					origin = i;
				}
				if (now < due(i) && !in.sleep_until(due(i)))
					return;
				// Everything already due goes in one burst.
				now = Clock::now();
				// Frame i is already due, so a burst has at least one frame. It ends at the first
				// frame not yet due, which keeps the file's order even where timestamps go back.
				n = 1;
				while (i + n < frames_.size() && n < kReplayBurst && due(i + n) <= now)
					n++;
			}
			burst.clear();
			for (size_t k = i; k < i + n; k++)
				burst.push_back({data_.data() + frames_[k].offset, frames_[k].len});
			in.deliver(burst.data(), burst.size());
			i += n;
			if (in.stopping())
				return;
		}
	}
}

// On failure the returned null drops the sink, whose destructor closes whatever was already
// opened.
std::shared_ptr<PcapCaptureSink> PcapCaptureSink::open(const std::string &path, std::string *error)
{
	std::shared_ptr<PcapCaptureSink> sink(new PcapCaptureSink());
	sink->pcap_ = pcap_open_dead(DLT_EN10MB, kCaptureSnaplen);
	if (sink->pcap_ == nullptr) {
		*error = path + ": cannot create a capture handle";
		return nullptr;
	}
	sink->dumper_ = pcap_dump_open(sink->pcap_, path.c_str());
	if (sink->dumper_ == nullptr) {
		*error = path + ": " + pcap_geterr(sink->pcap_);
		return nullptr;
	}
	return sink;
}

PcapCaptureSink::~PcapCaptureSink()
{
	if (dumper_ != nullptr)
		pcap_dump_close(dumper_);
	if (pcap_ != nullptr)
		pcap_close(pcap_);
}

void PcapCaptureSink::send(int, const uint8_t *frame, uint32_t len)
{
	pcap_pkthdr h {};
	// Real microseconds here, unlike in the replay: pcap_open_dead gives a handle with microsecond
	// precision.
	gettimeofday(&h.ts, nullptr);
	h.caplen = h.len = len;
	pcap_dump(reinterpret_cast<u_char *>(dumper_), &h, frame);
}

void PcapCaptureSink::flush() { pcap_dump_flush(dumper_); }

}  // namespace vr::sim::card
