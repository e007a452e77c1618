/*
 * Builds the default contents of a card's configuration, the flash identification block and the
 * I2C device list, and derives the card's MAC from the first four bytes of that block, so changing
 * the block changes the address.
 */
#include "card_config.h"

#include <cstring>

namespace vr::sim::card {

std::array<uint16_t, VR_FLASH_ID_WORDS> CardConfig::default_flash_id(std::array<uint8_t, 4> mac_tail)
{
	user_flash_info info {};
	std::memcpy(info.dev_id, mac_tail.data(), mac_tail.size());
	info.hw_ver[0] = 1;
	// The block starts zero-filled, so stopping one byte short keeps the remark terminated.
	std::strncpy(info.remark_str, "virelan-sim card model", sizeof(info.remark_str) - 1);
	std::array<uint16_t, VR_FLASH_ID_WORDS> words;
	static_assert(sizeof(words) == sizeof(info));
	std::memcpy(words.data(), &info, sizeof(info));
	return words;
}

std::vector<IicDeviceConfig> CardConfig::default_iic_devices()
{
	return {{1, VR_IIC_CLOCK_SYNTH}, {2, VR_IIC_CLOCK_SYNTH}, {3, VR_IIC_CLOCK_SYNTH},
		{2, VR_IIC_SERDES}, {3, VR_IIC_SERDES}};
}

std::array<uint8_t, 6> CardConfig::mac() const
{
	std::array<uint8_t, 6> mac {0x76, 0x72};
	std::memcpy(mac.data() + 2, flash_id.data(), 4);
	return mac;
}

}  // namespace vr::sim::card
