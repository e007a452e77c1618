// The two small devices the module reaches through card registers: the
// flash holding the identification block, and the I2C controller with the
// clock synthesisers and serdes behind it.  Both answer the module's
// accesses synchronously (its register hooks), on the module's thread.
#ifndef VR_SIM_CARD_CARD_DEVICES_H
#define VR_SIM_CARD_CARD_DEVICES_H

#include <array>
#include <cstdint>
#include <mutex>
#include <vector>

#include "bar.h"
#include "card_config.h"

namespace vr::sim::card {

// Flash interface: the address register (0x100200) holds a word address or
// the value a command carries; writing the data/control register
// (0x100208) starts one access and the response register (0x100210)
// answers with bit 16 (done) and the word read.
//   command write 0x60 then 0x03: read configuration = address value
//   read 0xFF (read array): the word at the address (0xFFFF outside the
//     identification block, as erased flash reads)
//   read 0x70 (read status): 0x0080, ready
class FlashDevice {
public:
	explicit FlashDevice(const CardConfig &cfg) : id_(cfg.flash_id), answers_(cfg.flash_answers) {}

	void access(const Bar &bar, uint32_t control);
	// The read configuration last set by the 0x60/0x03 sequence.
	uint16_t read_config() const;

private:
	mutable std::mutex lock_;
	std::array<uint16_t, VR_FLASH_ID_WORDS> id_;
	bool answers_;
	bool config_setup_ = false;   // a 0x60 came last
	uint16_t read_config_ = 0;
};

// One operation the I2C controller carried out.
struct IicOp {
	uint8_t bus, dev, reg, data;
	bool write;
	bool answered;
	bool operator==(const IicOp &) const = default;
};

// I2C controller: writing the command register (0x7008) takes the lock
// (0x7000 reads non-zero until the module writes 0) and runs the operation;
// the result register (0x7010) then holds the command's address, direction,
// device and bus fields, the data byte, bit 27 when the device answered and
// bit 28 when the operation is done.
class IicController {
public:
	explicit IicController(const CardConfig &cfg);

	void command(const Bar &bar, uint64_t value);
	void before_read(const Bar &bar, uint64_t off);

	// A device register (0 for a device that does not exist).
	uint8_t reg(int bus, int dev, int reg) const;
	std::vector<IicOp> log() const;

private:
	struct Device {
		IicDeviceConfig cfg;
		std::array<uint8_t, 256> regs {};
	};

	mutable std::mutex lock_;
	std::vector<Device> devices_;
	bool lock_stuck_;
	unsigned result_delay_;
	unsigned reads_left_ = 0;
	bool result_pending_ = false;
	uint32_t pending_result_ = 0;
	std::vector<IicOp> log_;
};

}  // namespace vr::sim::card

#endif  // VR_SIM_CARD_CARD_DEVICES_H
