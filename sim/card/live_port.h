// A port plugged into a live network interface of the host (one end of a
// veth pair, a TAP interface, ...) through an AF_PACKET socket: frames that
// arrive on the interface come into the port, and frames the port sends
// leave through the interface.  Frames the interface sends itself
// (outgoing) are not taken in.  Needs CAP_NET_RAW.
#ifndef VR_SIM_CARD_LIVE_PORT_H
#define VR_SIM_CARD_LIVE_PORT_H

#include <memory>
#include <string>

#include "port.h"

namespace vr::sim::card {

struct LiveAttachment {
	std::unique_ptr<Source> source;
	std::shared_ptr<Sink> sink;
};

// False with *error set ("<interface>: <reason>") when the interface does
// not exist or the socket cannot be opened or bound.
bool open_live_port(const std::string &ifname, LiveAttachment *out, std::string *error);

}  // namespace vr::sim::card

#endif  // VR_SIM_CARD_LIVE_PORT_H
