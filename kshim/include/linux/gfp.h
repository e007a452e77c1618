/* Kernel stand-in header: see kshim/include/kshim/. */
#ifndef KSHIM_LINUX_GFP_H
#define KSHIM_LINUX_GFP_H
#include <kshim/kapi_mm.h>
#endif
