/* Flash access through the card's flash interface (compiled into the
 * module).  One access: write the address register, then the data/control
 * register, then wait for the response register's done bit.
 *
 *   0x100200  address register   flash word address, or a command's value
 *   0x100208  data/control       bit 16 command write, bit 17 read; command
 *                                byte in bits 0-7
 *   0x100210  response           bit 16 done, bits 0-15 the word read
 */
#ifndef VR_UPDATA_UTILS_H
#define VR_UPDATA_UTILS_H

#include <linux/types.h>
#include "card_regs.h"
#include "vr_defs.h"

VR_EXTERN_C_BEGIN

/* The registers, their bits and the flash commands are named in card_regs.h. */
#define VR_FLASH_RCR_READ 0xBDCF        /* read configuration while reading */
#define VR_FLASH_RCR_END 0x3DDF         /* read configuration afterwards */

/* A card whose flash interface never answers must not hang the probe: the
 * response register is read at most this many times per access. */
#define VR_FLASH_RESP_MAX_READS 100000
/* read_flash's result when the flash did not answer. */
#define VR_FLASH_NO_ANSWER 0xFFFFFFFFu

/* 1 once the response register's done bit is set; -1 if it was not set
 * within VR_FLASH_RESP_MAX_READS reads. */
int check_rspd_bit(void *hw_vaddr);
/* One command write: 1, or -1 when the flash did not answer. */
int write_to_flash(void *hw_vaddr, __u32 addrto, __u32 dateto);
/* One read: the 16-bit word, or VR_FLASH_NO_ANSWER. */
__u32 read_flash(void *hw_vaddr, __u32 addrto, __u32 datato);
/* Set the read configuration before reading (0xBDCF) and after (0x3DDF):
 * 1, or -1 when the flash did not answer. */
int flash_init_cfgreg(void *hw_vaddr);
int flash_end_cfgreg(void *hw_vaddr);

VR_EXTERN_C_END

#endif /* VR_UPDATA_UTILS_H */
