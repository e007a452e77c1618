/* I2C access through the card's I2C controller. */
#include <linux/types.h>
#include <linux/io.h>
#include <linux/delay.h>

#include "card_regs.h"
#include "iic_utils.h"

/* Runs one-byte I2C transfers through three controller registers. iic_read and iic_write share one
   sequence: poll until the lock reads 0, write the packed command, poll the result word until its
   done bit is set, then write 0 to the lock. The polls sleep between reads, so callers must be in
   a context that may sleep. */
static __u32 iic_word(const iic_operates *op)
{
	/* Writing 0x5A to register 0x10 of device 0x50 on bus 1 packs to 0x01A1105A. The shifts must
	   match iic_from_word and the bit-field order in iic_operates. */
	return (__u32)op->data | (__u32)op->addr << 8 | (__u32)op->rw_flag << 16 |
	       (__u32)op->device_id << 17 | (__u32)op->bus_id << 24 |
	       (__u32)op->is_valid << 27 | (__u32)op->is_done << 28;
}

static void iic_from_word(iic_operates *op, __u32 w)
{
	op->data = w & 0xFF;
	op->addr = (w >> 8) & 0xFF;
	op->rw_flag = (w >> 16) & 1;
	op->device_id = (w >> 17) & 0x7F;
	op->bus_id = (w >> 24) & 7;
	op->is_valid = (w >> 27) & 1;
	op->is_done = (w >> 28) & 1;
	op->reserved = 0;
}

int iic_check_usable(void *hw_vaddr)
{
	char __iomem *hw = hw_vaddr;
	__u64 lock;
	int i;

	for (i = 0; i < VR_IIC_POLLS; i++) {
		lock = readq(hw + VR_REG_IIC_LOCK);
		msleep(1);
		if (lock == 0)
			return 1;
	}
	readq(hw + VR_REG_IIC_LOCK);
	msleep(1);
	return VR_IIC_TIMEOUT;
}

void iic_set_cmd(void *hw_vaddr, const iic_operates *op)
{
	char __iomem *hw = hw_vaddr;

	writeq((__u64)iic_word(op), hw + VR_REG_IIC_CMD);
}

int iic_get_ret(void *hw_vaddr, iic_operates *ret)
{
	char __iomem *hw = hw_vaddr;
	int i;

	for (i = 0; i < VR_IIC_POLLS; i++) {
		/* Each poll overwrites *ret, so after a time-out it holds an unfinished answer and must
		   not be used. */
		iic_from_word(ret, (__u32)readq(hw + VR_REG_IIC_RESULT));
		msleep(1);
		if (ret->is_done)
			return 1;
	}
	readq(hw + VR_REG_IIC_RESULT);
	msleep(1);
	return VR_IIC_TIMEOUT;
}

void iic_set_unlock(void *hw_vaddr)
{
	char __iomem *hw = hw_vaddr;

	writeq(0, hw + VR_REG_IIC_LOCK);
}

/* One operation: wait for the lock, command, wait for the result, release.
 * On a result time-out the lock is left as it is. */
static int iic_operate(void *hw_vaddr, __u8 bus_id, __u8 device_id, __u8 addr,
		       __u8 data, int write, iic_operates *ret)
{
	iic_operates op = { 0 };

	if (iic_check_usable(hw_vaddr) < 0)
		return VR_IIC_TIMEOUT;
	op.data = data;
	op.addr = addr;
	op.rw_flag = write ? 1 : 0;
	/* Only a 7-bit device address fits: 0x50 is kept, while 0xA0 would become 0x20. The direction
	   goes in rw_flag instead. */
	op.device_id = device_id & 0x7F;
	op.bus_id = bus_id & 7;
	iic_set_cmd(hw_vaddr, &op);
	if (iic_get_ret(hw_vaddr, ret) < 0)
		return VR_IIC_TIMEOUT;
	iic_set_unlock(hw_vaddr);
	return 1;
}

int iic_write(void *hw_vaddr, __u8 bus_id, __u8 device_id, __u8 addr, __u8 data)
{
	iic_operates ret;

	if (iic_operate(hw_vaddr, bus_id, device_id, addr, data, 1, &ret) < 0)
		return VR_IIC_TIMEOUT;
	return ret.is_valid ? 1 : VR_IIC_NO_ANSWER;
}

int iic_read(void *hw_vaddr, __u8 bus_id, __u8 device_id, __u8 addr)
{
	iic_operates ret;

	if (iic_operate(hw_vaddr, bus_id, device_id, addr, 0, 0, &ret) < 0)
		return VR_IIC_TIMEOUT;
	return ret.is_valid ? (int)ret.data : VR_IIC_NO_ANSWER;
}
