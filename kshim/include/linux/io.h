/* Kernel stand-in header: see kshim/include/kshim/. */
#ifndef KSHIM_LINUX_IO_H
#define KSHIM_LINUX_IO_H
#include <kshim/kapi_pci.h>
#include <kshim/kapi_mm.h>
#endif
