// Port attachments of a machine's cards, from their text form.
#ifndef VR_SIM_VM_PORTS_H
#define VR_SIM_VM_PORTS_H

#include <string>

#include "options.h"

namespace vr::sim {
namespace card {
class CardModel;
}

// Attaches what spec names to its port of the card (sources start when the
// port is on).  False with *error set; nothing is attached then.
bool attach_port(card::CardModel &card, const PortSpec &spec, std::string *error);

}  // namespace vr::sim

#endif  // VR_SIM_VM_PORTS_H
