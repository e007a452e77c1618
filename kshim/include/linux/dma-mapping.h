/* Kernel stand-in header: see kshim/include/kshim/. */
#ifndef KSHIM_LINUX_DMA_MAPPING_H
#define KSHIM_LINUX_DMA_MAPPING_H
#include <kshim/kapi_pci.h>
#endif
