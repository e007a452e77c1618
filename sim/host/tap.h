// A TAP interface of the host: the card's net device as the host kernel
// sees it.  Frames the module hands to the stack are written to it; frames
// the host sends on it are read from it and given to the module's transmit
// function.  The interface disappears when the descriptor is closed, so a
// machine that dies leaves none behind.
#ifndef VR_SIM_TAP_H
#define VR_SIM_TAP_H

#include <cstdint>
#include <string>

namespace vr::sim {

class Tap {
public:
	Tap() = default;
	~Tap();
	Tap(const Tap &) = delete;
	Tap &operator=(const Tap &) = delete;

	// Creates the interface `name` with hardware address `mac`.  False
	// with *error set (no /dev/net/tun, no permission, name taken).
	bool open(const std::string &name, const uint8_t mac[6], std::string *error);
	void close();
	bool is_open() const { return fd_ >= 0; }
	int fd() const { return fd_; }
	const std::string &name() const { return name_; }

	bool set_mac(const uint8_t mac[6]);
	// Carrier as the module reports it.
	bool set_carrier(bool on);
	// Brings the interface administratively up or down.
	bool set_up(bool up);
	// Whether the host has it administratively up.
	bool is_up() const;

	// One frame out to the host; false if the host is not taking it.
	bool write_frame(const void *data, size_t len);
	// One frame from the host into buf; its length, 0 if none is waiting,
	// -1 on error.
	long read_frame(void *buf, size_t size);

private:
	int fd_ = -1;
	std::string name_;
};

}  // namespace vr::sim

#endif  // VR_SIM_TAP_H
