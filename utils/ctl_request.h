/* The control request: the one request that crosses between a tool and the
 * module.  It is the interface's private ioctl; its argument is an ifreq
 * whose data pointer points at two unsigned longs in the caller's memory:
 *
 *   word | going in                         | coming back
 *   -----+----------------------------------+------------------------------
 *   [0]  | command 0..8                     | physical address, or 0
 *   [1]  | stream id (commands 3, 4, 7)     | size in bytes (commands 3..8)
 *
 * Commands 0..2 read and write word 0 only; their callers may pass one word.
 * An engine that is switched off answers 0 and 0 and the ioctl succeeds.
 * Results: 0, -EOPNOTSUPP (other request number, or command above 8; the
 * words are left as they were), -EFAULT (the words cannot be reached). */
#ifndef VR_CTL_REQUEST_H
#define VR_CTL_REQUEST_H

#include "vr_defs.h"

#define VR_SIOC_BASE 0x89F0 /* the kernel's device-private ioctl range */
#define VR_IOCTL_CMD (VR_SIOC_BASE + 1)

enum vr_ctl_command {
	VR_CMD_DEV_MEM = 0,     /* register window (128 MiB, size not answered) */
	VR_CMD_FLASH_INFO = 1,  /* dev_flash_info region */
	VR_CMD_DRIVER_INFO = 2, /* driver_info page */
	VR_CMD_RX_STREAM = 3,   /* receive stream region of word 1 */
	VR_CMD_TX_STREAM = 4,   /* transmit stream region of word 1 */
	VR_CMD_RULE = 5,        /* rule region */
	VR_CMD_PORT = 6,        /* port region */
	VR_CMD_TCP = 7,         /* TCP region of stream word 1 */
	VR_CMD_REGEX = 8,       /* regex region */
	VR_CMD_LAST = VR_CMD_REGEX
};

/* The block the data pointer points at. */
typedef struct vr_ctl_data {
	unsigned long data[2];
} vr_ctl_data;

VR_CHECK_SIZE(vr_ctl_data, 16);

/* Fixed sizes of the three common mappings. */
#define VR_DEV_MEM_SIZE 0x8000000UL   /* register window, 128 MiB */
#define VR_FLASH_INFO_SIZE 0x20000UL  /* 128 KiB */
#define VR_DRIVER_INFO_SIZE 0x2000UL  /* 8 KiB */

#endif /* VR_CTL_REQUEST_H */
