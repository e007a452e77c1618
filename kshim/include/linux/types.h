/* Kernel stand-in header: the user-space types plus the kernel's names. */
#ifndef KSHIM_LINUX_TYPES_H
#define KSHIM_LINUX_TYPES_H
#include_next <linux/types.h>
#include <kshim/kapi_core.h>
#endif
