#include "fwd_calc.h"

#include <cstdio>

namespace {

constexpr int kPorts = 4;
constexpr int kHashValues = 256;
constexpr int kLastBoundary = kHashValues - 2;  // a pass stops below this
constexpr unsigned kHashMaskBits = 0xfff;

}  // namespace

void get_max_hash_array(int *ratio, int sn, int sample_ratio, uint8_t *max_hash_array)
{
	if (sn > kPorts)
		sn = kPorts;
	long long r = 0;
	int tmp[kPorts] = {};
	for (int i = 0; i < sn; i++) {
		r += ratio[i];
		tmp[i] = ratio[i];
	}
	const int min_hash_value = sample_ratio * kHashValues / 100;
	const long long tmp2 = kHashValues - (min_hash_value + 1);
	const long long grain = tmp2 / r;
	long long remain = tmp2 % r;

	// Products are taken in 64 bits and stored as bytes, as the card's
	// boundaries are.
	max_hash_array[0] = static_cast<uint8_t>(static_cast<uint8_t>(ratio[0]) * grain + min_hash_value);
	for (int i = 1; i < sn; i++)
		max_hash_array[i] = static_cast<uint8_t>(max_hash_array[i - 1] + ratio[i] * grain);

	// One extra value per port with credit, in port order, shifting the
	// later boundaries along, until the last boundary reaches 255.
	while (remain > 0) {
		int j = 0;
		for (int i = 0; i < sn; i++) {
			if (tmp[i] > 0 && max_hash_array[sn - 1] + j <= kLastBoundary) {
				j++;
				tmp[i]--;
			}
			max_hash_array[i] = static_cast<uint8_t>(max_hash_array[i] + j);
		}
		if (j == 0)
			break;
		remain -= j;
	}
}

unsigned hash_mask_value(const char *hash_value)
{
	unsigned v = 0;
	if (std::sscanf(hash_value, "%x", &v) != 1)
		v = 0;
	return v & kHashMaskBits;
}
