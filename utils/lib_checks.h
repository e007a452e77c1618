// Checks and small rules the engine libraries share.
#ifndef VR_LIB_CHECKS_H
#define VR_LIB_CHECKS_H

#include <cstdio>

#include "common_utils.h"

namespace vr {

// A handle the libraries can use has a register window.
inline bool handle_ok(const dev_handler *dh)
{
	if (dh == nullptr || dh->hw_vaddr == nullptr) {
		std::puts("### Error: dev handler invalid! ###");
		return false;
	}
	return true;
}

inline bool stream_id_ok(int sid) { return sid >= 0 && sid < VR_MAX_STREAMS; }

}  // namespace vr

#endif  // VR_LIB_CHECKS_H
