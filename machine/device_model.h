// What sits behind a card's register window.  The window itself is plain
// memory (part of the physical-memory file); the model sees the module's
// accesses synchronously through these hooks, the way a device answers its
// driver, and watches the stores of user-space processes by polling.
#ifndef VR_SIM_DEVICE_MODEL_H
#define VR_SIM_DEVICE_MODEL_H

#include <cstdint>

namespace vr::sim {

class DeviceModel {
public:
	virtual ~DeviceModel() = default;
	// The module is about to load `width` bytes (4 or 8) at offset `off` of
	// the window: the model may refresh the value in memory first.
	virtual void before_read(uint64_t off, unsigned width) = 0;
	// The module has stored `value` (`width` bytes) at offset `off`; the
	// value is already in memory.
	virtual void after_write(uint64_t off, unsigned width, uint64_t value) = 0;
};

}  // namespace vr::sim

#endif  // VR_SIM_DEVICE_MODEL_H
