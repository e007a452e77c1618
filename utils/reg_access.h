// Plain loads and stores of card registers through a process's mapping of
// the register window.  The mapping is uncached on a real card; volatile
// keeps every access in the program as written and in its order.
#ifndef VR_REG_ACCESS_H
#define VR_REG_ACCESS_H

#include <linux/types.h>

namespace vr {

inline volatile __u32 *reg32_ptr(void *hw, unsigned long off)
{
	return reinterpret_cast<volatile __u32 *>(static_cast<char *>(hw) + off);
}

inline volatile __u64 *reg64_ptr(void *hw, unsigned long off)
{
	return reinterpret_cast<volatile __u64 *>(static_cast<char *>(hw) + off);
}

inline __u32 reg32(void *hw, unsigned long off) { return *reg32_ptr(hw, off); }
inline __u64 reg64(void *hw, unsigned long off) { return *reg64_ptr(hw, off); }
inline void set_reg32(void *hw, unsigned long off, __u32 v) { *reg32_ptr(hw, off) = v; }
inline void set_reg64(void *hw, unsigned long off, __u64 v) { *reg64_ptr(hw, off) = v; }

}  // namespace vr

#endif  // VR_REG_ACCESS_H
