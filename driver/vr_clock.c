/* The card's identification block (flash) and its clock set-up (I2C):
 * the clock synthesisers on buses 1-3 and the serdes of ports 2 and 3. */
#include <linux/kernel.h>
#include <linux/netdevice.h>
#include <linux/etherdevice.h>
#include <linux/string.h>

#include "virelan.h"
#include "vr_compat.h"
#include "updata_utils.h"
#include "iic_utils.h"

#define VR_CLOCK_BUS_FIRST 1
#define VR_CLOCK_BUS_LAST 3
#define VR_CLOCK_ROWS 4
#define VR_CLOCK_ROW_LEN 6
#define VR_CLOCK_SEL_LOAD 1      /* register 64 while the rows are loaded */
#define VR_MAC_OUI0 0x76
#define VR_MAC_OUI1 0x72

/* One row of six synthesiser register values. */
typedef struct crystal_freq_init {
	int crystal_freq_value[VR_CLOCK_ROW_LEN];
} crystal_freq_init;

/* Row r belongs at synthesiser registers 16 + 6r .. 21 + 6r. */
static const crystal_freq_init cry_freq_value[VR_CLOCK_ROWS] = {
	{ { 0x88, 0x90, 0x50, 0xC0, 0x00, 0x00 } },
	{ { 0xD4, 0xA8, 0x51, 0xC3, 0x7B, 0x49 } },
	{ { 0x68, 0x68, 0x4D, 0xAD, 0x60, 0x00 } },
	{ { 0xD4, 0xA8, 0x51, 0xC3, 0x7B, 0x49 } },
};

int vr_get_flash_info(vr_adapter *vr_priv)
{
	void *hw = (void __force *)vr_priv->hw_laddr;
	__u16 *words = (__u16 *)&vr_priv->flash_info->used_info;
	u8 mac[ETH_ALEN];
	__u32 w;
	int i;

	if (flash_init_cfgreg(hw) < 0)
		goto no_answer;
	for (i = 0; i < VR_FLASH_ID_WORDS; i++) {
		w = read_flash(hw, VR_FLASH_ID_FIRST_WORD + i,
			       VR_FLASH_CTRL_READ | VR_FLASH_CMD_READ_ARRAY);
		if (w == VR_FLASH_NO_ANSWER)
			goto no_answer;
		words[i] = (__u16)w;
	}
	if (flash_end_cfgreg(hw) < 0)
		goto no_answer;
	goto set_mac;

no_answer:
	memset(words, 0, sizeof(user_flash_info));
	printk(KERN_ERR "Flash does not answer, card identification left zero.\n");
set_mac:
	mac[0] = VR_MAC_OUI0;
	mac[1] = VR_MAC_OUI1;
	memcpy(&mac[2], vr_priv->flash_info->used_info.dev_id, 4);
	vr_set_hw_addr(vr_priv->netdev, mac);
	return 1;
}

/* Loads rows 1-3, selects frequency 1, then loads row 0 on bus `bus`.
 * -1 on a time-out other than while loading rows 1-3. */
static int vr_init_clock_bus(void *hw, int bus)
{
	int j, k, r;

	for (j = 1; j < VR_CLOCK_ROWS; j++) {
		for (k = 0; k < VR_CLOCK_ROW_LEN; k++) {
			r = iic_write(hw, bus, VR_IIC_CLOCK_SYNTH,
				      VR_CLOCK_REG_ROW0 + VR_CLOCK_ROW_LEN * j + k,
				      cry_freq_value[j].crystal_freq_value[k]);
			if (r == VR_IIC_NO_ANSWER)
				break;
			if (r == VR_IIC_TIMEOUT)
				printk(KERN_ERR "init crystal freq %d failed.\n", j);
		}
	}
	if (iic_write(hw, bus, VR_IIC_CLOCK_SYNTH, VR_CLOCK_REG_FREQ_SEL,
		      VR_CLOCK_SEL_LOAD) == VR_IIC_TIMEOUT) {
		printk(KERN_ERR "set crystal freq 1 failed.\n");
		return -1;
	}
	for (k = 0; k < VR_CLOCK_ROW_LEN; k++) {
		r = iic_write(hw, bus, VR_IIC_CLOCK_SYNTH, VR_CLOCK_REG_ROW0 + k,
			      cry_freq_value[0].crystal_freq_value[k]);
		if (r == VR_IIC_NO_ANSWER)
			break;
		if (r == VR_IIC_TIMEOUT) {
			printk(KERN_ERR "init crystal freq 0 failed.\n");
			return -1;
		}
	}
	return 1;
}

/* Selects port i's frequency from the capability word and, for ports 2
 * and 3, sets up their serdes.  -1 on a time-out. */
static int vr_config_port_clock(vr_adapter *vr_priv, int i)
{
	void *hw = (void __force *)vr_priv->hw_laddr;
	u64 cap = vr_rd64(vr_priv->hw_laddr, VR_REG_CAPABILITY);
	int sel = (int)((cap >> VR_CAP_FREQ_SHIFT(i)) & VR_CAP_FREQ_MASK);
	int bus = i == 0 ? 1 : i; /* ports 0 and 1 share the synthesiser on bus 1 */
	int r;

	r = iic_write(hw, bus, VR_IIC_CLOCK_SYNTH, VR_CLOCK_REG_FREQ_SEL, sel);
	if (r == VR_IIC_NO_ANSWER)
		return 1;
	if (r == VR_IIC_TIMEOUT) {
		printk(KERN_ERR "config crystal freq %d failed.\n", i);
		return -1;
	}
	if (i != 2 && i != 3)
		return 1;
	r = iic_write(hw, i, VR_IIC_SERDES, VR_SERDES_REG_PAGE, 0);
	if (r == VR_IIC_NO_ANSWER)
		return 1;
	if (r == VR_IIC_TIMEOUT) {
		printk(KERN_ERR "config serdes 1 failed.\n");
		return -1;
	}
	r = iic_write(hw, i, VR_IIC_SERDES, VR_SERDES_REG_CTRL, 0);
	if (r == VR_IIC_TIMEOUT) {
		printk(KERN_ERR "config serdes 2 failed.\n");
		return -1;
	}
	return 1;
}

int vr_init_clk_freq(vr_adapter *vr_priv)
{
	void *hw = (void __force *)vr_priv->hw_laddr;
	unsigned int i;
	int b;

	for (b = VR_CLOCK_BUS_FIRST; b <= VR_CLOCK_BUS_LAST; b++)
		if (vr_init_clock_bus(hw, b) < 0)
			return -1;
	for (i = 0; i < vr_priv->drv_info->if_num; i++)
		if (vr_config_port_clock(vr_priv, (int)i) < 0)
			return -1;
	return 1;
}
