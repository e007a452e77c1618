/* Kernel stand-in header: see kshim/include/kshim/. */
#ifndef KSHIM_LINUX_BITOPS_H
#define KSHIM_LINUX_BITOPS_H
#include <kshim/kapi_core.h>
#endif
