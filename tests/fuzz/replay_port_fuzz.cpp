// The card's replay port on an arbitrary file: it refuses the file or plays
// it, and each frame it plays goes through the card's frame parser in a
// buffer of its own length, so that reading past a frame faults.  Offsets
// the parser reports lie inside the frame, and the parser's inline common
// case reports what its full walk does.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "frame_parse.h"
#include "pcap_port.h"

namespace {

using namespace vr::sim::card;

class Input final : public PortInput {
public:
	int port() const override { return 0; }
	bool wait_enabled() override { return true; }
	bool stopping() const override { return false; }
	void deliver(const FrameView *frames, size_t n) override
	{
		for (size_t i = 0; i < n; i++) {
			const uint32_t len = frames[i].len;
			std::unique_ptr<uint8_t[]> copy(new uint8_t[len == 0 ? 1 : len]);
			if (len != 0)
				std::memcpy(copy.get(), frames[i].data, len);
			const ParsedFrame p = parse_frame(copy.get(), len);
			// The inline common case finds what the full parser finds.
			if (!(p == parse_frame_full(copy.get(), len)))
				__builtin_trap();
			check(p, copy.get(), len);
			delivered++;
		}
	}
	void idle() override {}
	bool sleep_until(Clock::time_point) override { return true; }
	int stop_fd() const override { return -1; }

	size_t delivered = 0;

private:
	static void check(const ParsedFrame &f, const uint8_t *frame, uint32_t len)
	{
		if (f.fault == FrameFault::runt) {
			if (len >= kEthHeaderLen)
				__builtin_trap();
			return;
		}
		if (f.net_offset > len || f.transport_offset > len || f.payload_offset > len)
			__builtin_trap();
		const uint32_t addr = f.net == NetLayer::ipv6 ? 16 : 4;
		for (const uint8_t *a : {f.src_addr, f.dst_addr})
			if (a != nullptr && (a < frame || a + addr > frame + len))
				__builtin_trap();
	}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static const int fd = ::memfd_create("replay", 0);
	if (fd < 0 || ::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
		__builtin_trap();
	ReplayConfig config;
	config.path = "/proc/self/fd/" + std::to_string(fd);
	std::string error;
	auto src = PcapReplaySource::open(config, &error);
	if (src == nullptr) {
		if (error.empty())
			__builtin_trap();
		return 0;
	}
	Input in;
	src->run(in);
	if (in.delivered != src->frames())
		__builtin_trap();
	return 0;
}
