/* Kernel stand-in header: see kshim/include/kshim/. */
#ifndef KSHIM_LINUX_DELAY_H
#define KSHIM_LINUX_DELAY_H
#include <kshim/kapi_time.h>
#endif
