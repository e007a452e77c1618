// The traffic generator's size mix ("60:7,590:4,1514:1", from a port
// attachment's sizes= key) and the generator it configures: the first
// three bytes choose the shares of UDP and IPv6 flows and the number of
// flows, the rest is the mix.  A mix that parses and a generator that
// accepts it must give frames of sane lengths, whatever their kind.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "frame_build.h"
#include "traffic_gen.h"

using namespace vr::sim::card;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 3)
		return 0;
	TrafficConfig c;
	c.udp_share = data[0] / 255.0;
	c.ipv6_share = data[1] / 255.0;
	c.flows = 1u + data[2] % 8;
	const std::string text(reinterpret_cast<const char *>(data + 3), size - 3);
	std::string error;
	if (!parse_size_mix(text, &c.sizes, &error)) {
		if (error.empty())
			__builtin_trap();
		return 0;
	}
	uint32_t longest = 0;
	for (const SizeWeight &s : c.sizes)
		longest = std::max(longest, s.frame_len);
	auto gen = TrafficGenerator::create(c, &error);
	if (gen == nullptr)
		return 0;
	// Headers alone (TCP over IPv6 with no data) are the longest frames
	// that carry no size of the mix.
	const uint32_t limit = std::max(longest, 14u + 40u + 60u);
	std::vector<uint8_t> frame;
	for (int i = 0; i < 64; i++) {
		gen->next_frame(frame);
		if (frame.size() < kMinFrameLen || frame.size() > limit)
			__builtin_trap();
	}
	return 0;
}
