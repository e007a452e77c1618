/* Flash access through the card's flash interface. */
#include <linux/types.h>
#include <linux/io.h>

#include "card_regs.h"
#include "updata_utils.h"

/* Polls without a delay, so the limit is a number of reads, not a time; each flash access below
   ends here. */
int check_rspd_bit(void *hw_vaddr)
{
	char __iomem *hw = hw_vaddr;
	int i;

	for (i = 0; i < VR_FLASH_RESP_MAX_READS; i++)
		if (readl(hw + VR_REG_FLASH_RESP) & VR_FLASH_RESP_DONE)
			return 1;
	return -1;
}

int write_to_flash(void *hw_vaddr, __u32 addrto, __u32 dateto)
{
	char __iomem *hw = hw_vaddr;

	writel(addrto, hw + VR_REG_FLASH_ADDR);
	/* Goes second because it carries the command, which acts on the address already set. */
	writel(dateto, hw + VR_REG_FLASH_CTRL);
	return check_rspd_bit(hw_vaddr);
}

__u32 read_flash(void *hw_vaddr, __u32 addrto, __u32 datato)
{
	char __iomem *hw = hw_vaddr;

	if (write_to_flash(hw_vaddr, addrto, datato) < 0)
		return VR_FLASH_NO_ANSWER;
	/* The mask leaves 16 bits, so even a word of 0xFFFF differs from VR_FLASH_NO_ANSWER. */
	return readl(hw + VR_REG_FLASH_RESP) & VR_FLASH_RESP_DATA_MASK;
}

static int flash_set_cfgreg(void *hw_vaddr, __u32 value)
{
	/* Both commands carry the value in the address register; an unanswered setup stops before the
	   second. */
	if (write_to_flash(hw_vaddr, value, VR_FLASH_CTRL_CMD_WRITE | VR_FLASH_CMD_CONFIG_SETUP) < 0)
		return -1;
	return write_to_flash(hw_vaddr, value,
			      VR_FLASH_CTRL_CMD_WRITE | VR_FLASH_CMD_SET_READ_CONFIG);
}

int flash_init_cfgreg(void *hw_vaddr)
{
	return flash_set_cfgreg(hw_vaddr, VR_FLASH_RCR_READ);
}

int flash_end_cfgreg(void *hw_vaddr)
{
	return flash_set_cfgreg(hw_vaddr, VR_FLASH_RCR_END);
}
