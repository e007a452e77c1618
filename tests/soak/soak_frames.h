// The soak's frames: one UDP flow whose payload carries a sequence number
// and a pattern that follows from it, so that a reader can tell a frame
// that was lost, seen twice or corrupted.  Frame i of a file of n is
// soak_frame_len(i) bytes; the replay plays the file round and round, so
// after frame n-1 comes frame 0 again.
#ifndef VR_SOAK_FRAMES_H
#define VR_SOAK_FRAMES_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace vr::soak {

constexpr uint32_t kPayloadAt = 14 + 20 + 8;   // Ethernet, IPv4, UDP
constexpr uint32_t kMagic = 0x4B535256;          // "VRSK"

inline uint32_t soak_frame_len(uint32_t seq)
{
	return 64 + (seq * 7919u) % (1514 - 64 + 1);
}

inline uint8_t soak_byte(uint32_t seq, uint32_t i)
{
	return static_cast<uint8_t>(seq * 31u + i * 7u);
}

inline std::vector<uint8_t> soak_frame(uint32_t seq)
{
	const uint32_t len = soak_frame_len(seq);
	std::vector<uint8_t> f(len, 0);
	const uint8_t head[] = {0x02, 0, 0, 0, 0, 0x02, 0x02, 0, 0, 0, 0, 0x01, 0x08, 0x00};
	std::memcpy(f.data(), head, sizeof(head));
	uint8_t *ip = f.data() + 14;
	const uint32_t ip_len = len - 14;
	const uint8_t iph[] = {0x45, 0, static_cast<uint8_t>(ip_len >> 8), static_cast<uint8_t>(ip_len), 0, 0, 0, 0, 64, 17, 0, 0,
			       10, 9, 0, 1, 10, 9, 0, 2};
	std::memcpy(ip, iph, sizeof(iph));
	uint8_t *udp = ip + 20;
	const uint32_t udp_len = ip_len - 20;
	const uint8_t udph[] = {0x9c, 0x40, 0x9c, 0x41, static_cast<uint8_t>(udp_len >> 8), static_cast<uint8_t>(udp_len), 0, 0};
	std::memcpy(udp, udph, sizeof(udph));
	std::memcpy(f.data() + kPayloadAt, &kMagic, 4);
	std::memcpy(f.data() + kPayloadAt + 4, &seq, 4);
	for (uint32_t i = kPayloadAt + 8; i < len; i++)
		f[i] = soak_byte(seq, i);
	return f;
}

// The sequence number of a soak frame, or -1 if the bytes are not one
// (wrong length for their number, another magic, a pattern byte off).
inline int64_t soak_check(const uint8_t *f, uint32_t len)
{
	if (len < kPayloadAt + 8)
		return -1;
	uint32_t magic, seq;
	std::memcpy(&magic, f + kPayloadAt, 4);
	std::memcpy(&seq, f + kPayloadAt + 4, 4);
	if (magic != kMagic || soak_frame_len(seq) != len)
		return -1;
	for (uint32_t i = kPayloadAt + 8; i < len; i++)
		if (f[i] != soak_byte(seq, i))
			return -1;
	return seq;
}

}  // namespace vr::soak

#endif  // VR_SOAK_FRAMES_H
