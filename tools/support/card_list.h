// The cards this process can reach: every network interface of the kernel
// and every virtual card registered in the run directory whose control
// request for the register window is answered.  Asked quietly: nothing is
// printed for a name that is not a card.
#ifndef VR_TOOL_CARD_LIST_H
#define VR_TOOL_CARD_LIST_H

#include <string>
#include <vector>

namespace vr::tool {

// The cards' interface names, sorted, each once (a virtual card with a TAP
// interface is seen both ways).
std::vector<std::string> card_names();

// Whether the interface answers the control request of a card.
bool is_card(const std::string &ifname);

}  // namespace vr::tool

#endif  // VR_TOOL_CARD_LIST_H
