/* Kernel stand-in header: see kshim/include/kshim/. */
#ifndef KSHIM_LINUX_TOPOLOGY_H
#define KSHIM_LINUX_TOPOLOGY_H
#include <kshim/kapi_mm.h>
#endif
