/* Kernel stand-in header: see kshim/include/kshim/. */
#ifndef KSHIM_LINUX_PID_H
#define KSHIM_LINUX_PID_H
#include <kshim/kapi_sched.h>
#endif
