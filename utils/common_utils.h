/* common_utils: the device access library every tool links.
 *
 * A process opens a card by the name of the interface the module registered
 * for it (tov0, tov1, ...).  For each range it needs it sends the control
 * request through that interface, gets a physical address back and maps the
 * range through the physical-memory device.  Order of use: device_open, the
 * engine libraries' attach functions, their detach functions, device_close.
 *
 * Results: 1 (or a slot index or count) on success; -1 or NULL on failure
 * after one line on standard output.  No function retries. */
#ifndef VR_COMMON_UTILS_H
#define VR_COMMON_UTILS_H

#include <stdio.h>

#include "vr_defs.h"
#include "ctl_request.h"
#include "card_regs.h"
#include "common_hdr.h"
#include "flash_hdr.h"
#include "rx_hdr.h"
#include "tx_hdr.h"
#include "rule_hdr.h"
#include "port_hdr.h"
#include "tcp_hdr.h"
#include "regex_hdr.h"

VR_EXTERN_C_BEGIN

#define VR_IFNAME_SIZE 16 /* interface names: at most 15 characters + NUL */

/* A process's handle on one card; nothing in it is shared. */
typedef struct dev_handler {
	char dev_name[VR_IFNAME_SIZE];
	void *hw_vaddr;                 /* register window; NULL = closed */
	int tx_pkt_type2mac_port[3];    /* for applications only */
	__u8 tx_pkt_type2dst_mac[3][6];
	__u8 tx_mac_port2mac_addr[4][6];
	dev_flash_info *flash_info;
	driver_info *drv_info;
	rx_stream *rx[VR_MAX_STREAMS];
	tcp_handler *tcp_hdlr[VR_MAX_STREAMS];
	tx_stream *tx[VR_MAX_STREAMS];
	rule_handler *rule_hdlr;
	port_handler *port_hdlr;
	regex_handler *regex_hdlr;
} dev_handler;

/* ---- mapping (device handle and physical ranges) ----------------------- */

/* Maps mem_size bytes of physical memory at paddr, or NULL. */
void *map_paddr(__u64 paddr, int mem_size);
void unmap_vaddr(void *vaddr, int mem_size);
/* The register window, the flash information region, the driver
 * information page of the named card, or NULL. */
void *map_dev_mem(char *dev_name);
void *map_flash_info(char *dev_name);
void *map_driver_info(char *dev_name);
/* The first memory range of the PCI device bus_id (four hex digits of the
 * kernel's device list); ends the process on failure. */
void *map_pci_mem(char *bus_id);

/* 1 on success, -1 on failure (earlier mappings stay in the handle). */
int device_open(char *dev_name, dev_handler *dh);
/* Unmaps the three common mappings and zeroes the handle. */
void device_close(dev_handler *dh);
/* Resets the card (ports and transmit off for three seconds). */
void device_reset(char *dev_name, int reset_flag);
/* 1 if the interface's hardware address starts 76:72, else -1. */
int is_vr_dev(char *dev_name);
/* Whether the card behind the open handle is still there: 1 if it still
 * answers its control request from the memory the handle mapped; -1 after
 * one line saying why not (its virtual machine has stopped or died, the
 * module was removed, another card has the interface now).  Programs that
 * watch a card for long call it now and then (it makes system calls). */
int device_alive(dev_handler *dh);

/* ---- card configuration registers (dh must be open) -------------------- */

void config_mac_ports(dev_handler *dh, char *mac_ports_str);
void config_txsend_gap(dev_handler *dh, int send_gap);
void config_ppp_fcs_enable(dev_handler *dh, int ppp_fcs_len);
void config_scramble_enable(dev_handler *dh, int add_screamble);
void config_defrag_func_enable(dev_handler *dh, int enable_flag);
void config_defrag_upload_enable(dev_handler *dh, int enable_flag);
void config_pkt_upload_enable(dev_handler *dh, __u64 enable_flag);
void config_ipv6_hash_t4_bitmap(dev_handler *dh, __u64 ipv6_bitmap);
void config_store_pkts_scheme(dev_handler *dh, int store_pkts_scheme);
void config_hash_mode(dev_handler *dh, int hash_mode);
void config_fill_hashid(dev_handler *dh, int fill_hashid);
void config_iplayer(dev_handler *dh, int iplayer_config);
void config_ipv4_hash_t4_bitmap(dev_handler *dh, __u64 ipv4_bitmap);
void config_port_enable(dev_handler *dh, int flag);
void config_rule_enable(dev_handler *dh, int flag);
void config_tcp_mng_enable(dev_handler *dh, int enable_flag);
void config_tcp_ooo_enable(dev_handler *dh, int enable_flag);
void config_tcp_enable(dev_handler *dh, int enable_flag);
void config_tcp_ooo_pkts_num(dev_handler *dh, int n);
void config_regex_enable(dev_handler *dh, int enable_flag);
void config_keep_order_enable(dev_handler *dh, int enable_flag);
void config_load_balance_mode(dev_handler *dh, int mode);
void config_nic_work_mode(dev_handler *dh, int work_mode);

/* ---- process utilities -------------------------------------------------- */

/* SysV segment keyed by /dev/shm/vr_shm_<dev>_<tag>_<pages>; the n-th call of
 * a process uses project id n.  Address, or NULL. */
char *get_shm(char *dev_name, int shm_tag, int shm_size);
void free_shm(char *shm);

/* One SysV semaphore per stream id, key = sid + sem_key_base. */
enum { sem_key_base = 10000 };
int common_sem_create(int sid);
int common_sem_free(int sid);
int common_sem_attach(int sid);
int common_sem_init(int sem_id);
int common_sem_get(int sem_id);
int common_sem_v(int sem_id);
int common_sem_p(int sem_id);

void vr_affinit_cpu(int cpu_id);
/* Appends "<ctime text>, <str>\n" to file: 1, or -1. */
int log_str(char *str, char *file);
/* Cleans a configuration line in place; returns its new length. */
int del_space(char *str);
/* Value of a string of binary digits, or -1. */
int binstr2oct(char *binstr_p);
void print_pkt_debug(void *pkt, int len, FILE *fid);

VR_EXTERN_C_END

#endif /* VR_COMMON_UTILS_H */
