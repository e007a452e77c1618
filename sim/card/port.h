// What a card port is attached to.  A port takes frames in from any number
// of sources (each runs on a producer thread of its own) and sends what the
// card transmits on it to any number of sinks (called on the card thread).
// Port-enable bits 0-3 of the MAC control register gate both directions:
// a source waits while its port is off, frames that reach a port that is
// off are lost, and frames transmitted on it are drained but not sent.
#ifndef VR_SIM_CARD_PORT_H
#define VR_SIM_CARD_PORT_H

#include <chrono>
#include <cstdint>
#include <string>

#include "frame_parse.h"

namespace vr::sim::card {

using Clock = std::chrono::steady_clock;

// A source's view of its port.
class PortInput {
public:
	virtual ~PortInput() = default;
	virtual int port() const = 0;
	// Blocks while the port is off.  False once the source must stop.
	virtual bool wait_enabled() = 0;
	virtual bool stopping() const = 0;
	// Hands frames to the card's receive path (lost while the port is off).
	virtual void deliver(const FrameView *frames, size_t n) = 0;
	// The source has nothing more for now: the card publishes what it has.
	virtual void idle() = 0;
	// Sleeps until t (publishing first).  False once the source must stop.
	virtual bool sleep_until(Clock::time_point t) = 0;
	// A descriptor that becomes readable when the source must stop, for
	// sources that wait in poll().
	virtual int stop_fd() const = 0;
};

class Source {
public:
	virtual ~Source() = default;
	// Runs on the source's own thread until the input ends or the port
	// input says stop.  Errors it meets go to error().
	virtual void run(PortInput &in) = 0;
	// A description of what went wrong, empty if nothing did.
	virtual std::string error() const { return {}; }
};

class Sink {
public:
	virtual ~Sink() = default;
	// One frame the card sends on `port` (called on the card thread).
	virtual void send(int port, const uint8_t *frame, uint32_t len) = 0;
	// The end of a transmit pass: a chance to flush buffered output.
	virtual void flush() {}
};

}  // namespace vr::sim::card

#endif  // VR_SIM_CARD_PORT_H
