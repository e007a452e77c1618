/* Kernel stand-in header: see kshim/include/kshim/. */
#ifndef KSHIM_LINUX_MODULEPARAM_H
#define KSHIM_LINUX_MODULEPARAM_H
#include <kshim/kapi_core.h>
#endif
