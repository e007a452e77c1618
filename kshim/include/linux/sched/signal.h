/* Kernel stand-in header: see kshim/include/kshim/. */
#ifndef KSHIM_LINUX_SCHED_SIGNAL_H
#define KSHIM_LINUX_SCHED_SIGNAL_H
#include <kshim/kapi_sched.h>
#endif
