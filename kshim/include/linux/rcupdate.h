/* Kernel stand-in header: see kshim/include/kshim/. */
#ifndef KSHIM_LINUX_RCUPDATE_H
#define KSHIM_LINUX_RCUPDATE_H
#include <kshim/kapi_sched.h>
#endif
