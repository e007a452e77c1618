/* Kernel stand-in header: see kshim/include/kshim/. */
#ifndef KSHIM_LINUX_SKBUFF_H
#define KSHIM_LINUX_SKBUFF_H
#include <kshim/kapi_net.h>
#endif
