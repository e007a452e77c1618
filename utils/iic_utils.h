/* I2C access through the card's I2C controller (compiled into the module).
 *
 *   0x7000  lock     non-zero while the controller is in use; 0 releases it
 *   0x7008  command  an iic_operates word (upper 32 bits 0)
 *   0x7010  result   the controller's answer, an iic_operates word
 *
 * Every operation sleeps: 1 ms after each lock read and each result read. */
#ifndef VR_IIC_UTILS_H
#define VR_IIC_UTILS_H

#include <linux/types.h>
#include "vr_defs.h"

VR_EXTERN_C_BEGIN

/* The command and result word, bit 0 first (little-endian 32 bits). */
typedef struct iic_operates {
	__u32 data : 8;      /* byte to write; in a result, the byte read */
	__u32 addr : 8;      /* register inside the device */
	__u32 rw_flag : 1;   /* 1 write, 0 read */
	__u32 device_id : 7;
	__u32 bus_id : 3;
	__u32 is_valid : 1;  /* result: the device answered */
	__u32 is_done : 1;   /* result: the operation finished */
	__u32 reserved : 3;
} iic_operates;

VR_CHECK_SIZE(iic_operates, 4);

/* Reads of the lock (and of the result) before giving up: five, then one
 * more read before -2. */
#define VR_IIC_POLLS 5

#define VR_IIC_TIMEOUT (-2)
#define VR_IIC_NO_ANSWER (-1)

/* 1 once the lock reads 0; -2 after VR_IIC_POLLS + 1 non-zero reads. */
int iic_check_usable(void *hw_vaddr);
/* Writes the command word. */
void iic_set_cmd(void *hw_vaddr, const iic_operates *op);
/* 1 with *ret filled once the result is done; -2 after VR_IIC_POLLS + 1
 * reads without it. */
int iic_get_ret(void *hw_vaddr, iic_operates *ret);
/* Releases the lock. */
void iic_set_unlock(void *hw_vaddr);

/* 1 done and answered, -1 done but not answered, -2 time-out. */
int iic_write(void *hw_vaddr, __u8 bus_id, __u8 device_id, __u8 addr, __u8 data);
/* The byte read (0..255), -1 not answered, -2 time-out. */
int iic_read(void *hw_vaddr, __u8 bus_id, __u8 device_id, __u8 addr);

VR_EXTERN_C_END

#endif /* VR_IIC_UTILS_H */
