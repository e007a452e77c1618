// The card's engines, one line each: the name of the registration record
// its folder defines.  The card installs those whose capability bit is set
// (engine.h); the order here does not matter, each record names its place.
#include "engine.h"

#define VR_CARD_ENGINES(X) \
	X(port_filter_engine)  \
	X(rule_filter_engine)  \
	X(regex_engine)        \
	X(tcp_engine)

namespace vr::sim::card {

#define VR_DECLARE_ENGINE(name) extern const EngineRegistration name;
VR_CARD_ENGINES(VR_DECLARE_ENGINE)
#undef VR_DECLARE_ENGINE

const std::vector<const EngineRegistration *> &builtin_engines()
{
#define VR_LIST_ENGINE(name) &name,
	static const std::vector<const EngineRegistration *> engines {VR_CARD_ENGINES(VR_LIST_ENGINE)};
#undef VR_LIST_ENGINE
	return engines;
}

}  // namespace vr::sim::card
