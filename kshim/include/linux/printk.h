/* Kernel stand-in header: see kshim/include/kshim/. */
#ifndef KSHIM_LINUX_PRINTK_H
#define KSHIM_LINUX_PRINTK_H
#include <kshim/kapi_core.h>
#endif
