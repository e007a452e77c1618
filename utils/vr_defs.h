/* Basic types and compile-time layout checks shared by the module and the
 * libraries.  Every record header includes this first. */
#ifndef VR_DEFS_H
#define VR_DEFS_H

#include <linux/types.h>
#ifdef __KERNEL__
#include <linux/stddef.h>
#else
#include <stddef.h>
#endif

/* The module's view of a record differs from the tools' in one place only
 * (the rule region's mutex).  The module sees the kernel's view whether it
 * is built by Kbuild or on the user-space kernel stand-in. */
#if defined(__KERNEL__) || defined(VR_MODULE_VIEW)
#define VR_IN_MODULE 1
#else
#define VR_IN_MODULE 0
#endif

#ifdef __cplusplus
#define VR_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#define VR_EXTERN_C_BEGIN extern "C" {
#define VR_EXTERN_C_END }
#else
#define VR_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#define VR_EXTERN_C_BEGIN
#define VR_EXTERN_C_END
#endif

#define VR_CHECK_SIZE(type, n) \
	VR_STATIC_ASSERT(sizeof(type) == (n), "size of " #type " must be " #n)
#define VR_CHECK_OFFSET(type, field, n) \
	VR_STATIC_ASSERT(offsetof(type, field) == (n), \
			 "offset of " #type "." #field " must be " #n)

#define VR_PAGE_SIZE 4096

/* Stream ids run 0..VR_MAX_STREAMS-1 for each stream kind. */
#define VR_MAX_STREAMS 64

/* The cards' interface names: tov0, tov1, ... in the order they are found. */
#define VR_NETDEV_NAME "tov%d"

#endif /* VR_DEFS_H */
