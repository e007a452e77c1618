/* Kernel stand-in header: see kshim/include/kshim/. */
#ifndef KSHIM_LINUX_ETHERDEVICE_H
#define KSHIM_LINUX_ETHERDEVICE_H
#include <kshim/kapi_net.h>
#endif
