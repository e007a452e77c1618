/*
 * Answers the module's flash and I2C accesses by computing a result and storing it in the register
 * the module reads next. A write to a control or command register runs the whole operation at
 * once, under the device's own mutex. The I2C side can then hold its result back: the command
 * stores a pending result, and later reads of the result register count down until it is released.
 */
#include "card_devices.h"

namespace vr::sim::card {
namespace {

constexpr uint16_t kErasedWord = 0xFFFF;
constexpr uint16_t kStatusReady = 0x0080;
constexpr uint32_t kIicCommandFields = 0x07FFFF00u; // address, direction, device, bus

}  // namespace

void FlashDevice::access(const Bar &bar, uint32_t control)
{
	std::lock_guard<std::mutex> g(lock_);
	// The old answer goes first, so a flash set not to answer leaves the done bit clear.
	bar.w32(VR_REG_FLASH_RESP, 0);
	if (!answers_)
		return;
	uint32_t addr = bar.r32(VR_REG_FLASH_ADDR);
	uint32_t cmd = control & VR_FLASH_CTRL_CMD_MASK;
	uint32_t resp = VR_FLASH_RESP_DONE;
	if (control & VR_FLASH_CTRL_CMD_WRITE) {
		// The setup counts only for the very next access: 0x60 then 0x03 stores the address value,
		// but a read or another command in between cancels it.
		if (config_setup_ && cmd == VR_FLASH_CMD_SET_READ_CONFIG)
			read_config_ = static_cast<uint16_t>(addr);
		config_setup_ = cmd == VR_FLASH_CMD_CONFIG_SETUP;
	} else if (control & VR_FLASH_CTRL_READ) {
		config_setup_ = false;
		uint16_t word = kErasedWord;
		if (cmd == VR_FLASH_CMD_READ_ARRAY) {
			if (addr >= VR_FLASH_ID_FIRST_WORD && addr < VR_FLASH_ID_FIRST_WORD + VR_FLASH_ID_WORDS)
				word = id_[addr - VR_FLASH_ID_FIRST_WORD];
		} else if (cmd == VR_FLASH_CMD_READ_STATUS) {
			word = kStatusReady;
		}
		resp |= word;
	}
	bar.w32(VR_REG_FLASH_RESP, resp);
}

uint16_t FlashDevice::read_config() const
{
	std::lock_guard<std::mutex> g(lock_);
	return read_config_;
}

IicController::IicController(const CardConfig &cfg)
	: lock_stuck_(cfg.iic_lock_stuck), result_delay_(cfg.iic_result_delay_reads)
{
	for (const IicDeviceConfig &d : cfg.iic_devices)
		devices_.push_back(Device {d, {}});
}

void IicController::command(const Bar &bar, uint64_t value)
{
	std::lock_guard<std::mutex> g(lock_);
	uint32_t cmd = static_cast<uint32_t>(value);
	IicOp op {static_cast<uint8_t>((cmd >> VR_IIC_BUS_SHIFT) & VR_IIC_BUS_MASK),
		  static_cast<uint8_t>((cmd >> VR_IIC_DEV_SHIFT) & VR_IIC_DEV_MASK),
		  static_cast<uint8_t>(cmd >> VR_IIC_ADDR_SHIFT),
		  static_cast<uint8_t>(cmd & VR_IIC_DATA_MASK),
		  (cmd & VR_IIC_WRITE) != 0, false};
	bar.w64(VR_REG_IIC_LOCK, 1);   // in use until the module writes 0
	Device *dev = nullptr;
	for (Device &d : devices_)
		if (d.cfg.bus == op.bus && d.cfg.addr == op.dev)
			dev = &d;
	uint32_t fields = cmd & kIicCommandFields;
	// A device that is not configured still completes, without the valid bit; only a hanging one
	// withholds done.
	bool done = dev == nullptr || !dev->cfg.hangs;
	uint32_t result = fields | VR_IIC_DONE;
	if (dev != nullptr && dev->cfg.answers && done) {
		op.answered = true;
		if (op.write)
			dev->regs[op.reg] = op.data;
		else
			op.data = dev->regs[op.reg];
		result |= op.data | VR_IIC_VALID;
	}
	log_.push_back(op);
	// Until the operation is done the result holds the command's fields only.
	result_pending_ = done && result_delay_ != 0;
	// With a delay of 2, two reads see the bare fields, and the third finds the full result stored
	// just before it.
	reads_left_ = result_delay_;
	pending_result_ = result;
	bar.w64(VR_REG_IIC_RESULT, done && !result_pending_ ? result : fields);
}

void IicController::before_read(const Bar &bar, uint64_t off)
{
	std::lock_guard<std::mutex> g(lock_);
	// Storing 1 again before each read hides the module's own write of 0.
	if (off == VR_REG_IIC_LOCK && lock_stuck_) {
		bar.w64(VR_REG_IIC_LOCK, 1);
	} else if (off == VR_REG_IIC_RESULT && result_pending_) {
		if (reads_left_ > 0) {
			reads_left_--;
		} else {
			bar.w64(VR_REG_IIC_RESULT, pending_result_);
			result_pending_ = false;
		}
	}
}

uint8_t IicController::reg(int bus, int dev, int reg) const
{
	std::lock_guard<std::mutex> g(lock_);
	for (const Device &d : devices_)
		if (d.cfg.bus == bus && d.cfg.addr == dev)
			return d.regs[static_cast<uint8_t>(reg)];
	return 0;
}

std::vector<IicOp> IicController::log() const
{
	std::lock_guard<std::mutex> g(lock_);
	return log_;
}

}  // namespace vr::sim::card
