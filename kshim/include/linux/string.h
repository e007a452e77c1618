/* Kernel stand-in header: see kshim/include/kshim/. */
#ifndef KSHIM_LINUX_STRING_H
#define KSHIM_LINUX_STRING_H
#include <kshim/kapi_core.h>
#endif
