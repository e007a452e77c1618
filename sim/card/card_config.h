// What a card model is built with.  The defaults make a default module load
// succeed: all four engines in the capability word, a flash that answers
// with an identification block, every clock synthesiser and serdes
// answering, every port's link up.
// docs/card-model.md lists each choice.
#ifndef VR_SIM_CARD_CARD_CONFIG_H
#define VR_SIM_CARD_CARD_CONFIG_H

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "card_regs.h"
#include "engine.h"
#include "flash_hdr.h"
#include "rx_pipeline.h"

namespace vr::sim::card {

// "VIRELAN4", most significant byte first.
constexpr uint64_t kDefaultIdentity = 0x564952454C414E34ull;
// One frequency selection nibble per port (bits 32 + 4*port).
constexpr uint64_t kDefaultFreqSelections = 0x0000111100000000ull;
constexpr uint64_t kDefaultCapability =
	VR_CAP_PORT | VR_CAP_RULE | VR_CAP_TCP | VR_CAP_REGEX | kDefaultFreqSelections;
// Power-on field selection: every address and port byte (12 bits set).
constexpr uint64_t kDefaultHashBitmap = 0xF000F000Full;

// One device on the I2C controller's buses.
struct IicDeviceConfig {
	uint8_t bus;
	uint8_t addr;        // 7-bit device address
	bool answers = true; // false: operations finish without the valid bit
	bool hangs = false;  // true: operations never finish (the module times out)
};

struct CardConfig {
	uint64_t identity = kDefaultIdentity;       // register 0x100018
	uint64_t capability = kDefaultCapability;   // register 0x100010
	// The engines the card may have: each one whose capability bit is set
	// in `capability` is installed (engine.h).
	std::vector<const EngineRegistration *> engines = builtin_engines();

	// Flash words 0x7F0000.. 0x7F003F (the identification block).  Its first
	// four bytes, in memory order, are octets 3-6 of the card's MAC.
	std::array<uint16_t, VR_FLASH_ID_WORDS> flash_id = default_flash_id({0x00, 0x00, 0x00, 0x01});
	bool flash_answers = true;  // false: the done bit never comes

	// Clock synthesisers 0x69 on buses 1-3, serdes 0x43 on buses 2-3.
	std::vector<IicDeviceConfig> iic_devices = default_iic_devices();
	bool iic_lock_stuck = false;        // the lock register never reads 0
	unsigned iic_result_delay_reads = 0; // result reads before the done bit shows

	uint32_t link_down = 0;              // register 0x8: bit p set = port p down
	uint64_t ipv4_hash_bitmap = kDefaultHashBitmap; // power-on 0x1290
	uint64_t ipv6_hash_bitmap = kDefaultHashBitmap; // power-on 0x1248
	unsigned publish_batch = kDefaultPublishBatch;  // records per position publication
	// The card thread's sleeps between idle polls: the first, doubling up
	// to the longest.  A test makes them long to show that what it stores
	// is acted on through the wake-up, not a later poll.  Each wake of an
	// idle virtual processor costs some 25-70 us: 62 a second are 0.2-0.45 %
	// of a core.
	std::chrono::microseconds idle_sleep_first {20};
	std::chrono::microseconds idle_sleep_longest {16000};

	// Called (on the module's thread) for each link retrain request
	// (register 0x100060), e.g. to let the PCI model retrain its link.
	std::function<void()> on_link_retrain;

	// An identification block whose MAC octets 3-6 are mac_tail, hardware
	// version 1.0, and a remark naming the model.
	static std::array<uint16_t, VR_FLASH_ID_WORDS> default_flash_id(std::array<uint8_t, 4> mac_tail);
	static std::vector<IicDeviceConfig> default_iic_devices();
	// 76:72 followed by the first four bytes of the identification block.
	std::array<uint8_t, 6> mac() const;
};

}  // namespace vr::sim::card

#endif  // VR_SIM_CARD_CARD_CONFIG_H
