/* Flash information region (control request 1, 128 KiB): the card's
 * identification block, read from flash words 0x7F0000..0x7F003F at load
 * time, each 16-bit word stored little-endian in that order.  The rest of
 * the region is zero. */
#ifndef VR_FLASH_HDR_H
#define VR_FLASH_HDR_H

#include "vr_defs.h"

VR_EXTERN_C_BEGIN

#define VR_FLASH_ID_FIRST_WORD 0x7F0000u
#define VR_FLASH_ID_WORDS 64

typedef struct user_flash_info {
	__u16 dev_id[2];      /* bytes in memory order = MAC octets 3..6 */
	__u16 hw_ver[2];
	__u16 update_time[2];
	char remark_str[116];
} user_flash_info;

VR_CHECK_SIZE(user_flash_info, 128);
VR_CHECK_OFFSET(user_flash_info, hw_ver, 4);
VR_CHECK_OFFSET(user_flash_info, update_time, 8);
VR_CHECK_OFFSET(user_flash_info, remark_str, 12);

typedef struct dev_flash_info {
	user_flash_info used_info;
	char reserved[130944];
} dev_flash_info;

VR_CHECK_SIZE(dev_flash_info, 131072);
VR_CHECK_OFFSET(dev_flash_info, reserved, 128);

VR_EXTERN_C_END

#endif /* VR_FLASH_HDR_H */
