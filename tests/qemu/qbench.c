/* qbench: the QEMU bench's probe into the guest's card, run inside the
 * guest next to the tools.  Every command prints one line (or a few) whose
 * text the bench compares with its expected transcript, and exits 0 when
 * it could do what was asked, 1 when not.
 *
 *   qbench poke <resource0> <offset> <value> <32|64>
 *       writes a register of the unbound device through the kernel's PCI
 *       resource file and reads it back (the card "answering" at probe)
 *   qbench open-as <uid> <path>
 *       opens path for reading and writing as that user
 *   qbench ctl <ifname> <command> [sid]
 *       the control request through the interface's real ioctl
 *   qbench info <ifname>
 *       device_open: the register window, flash and driver information
 *   qbench slot <ifname> <sid> <slot>
 *       a receive stream slot: owner, app_num, read-position register
 *   qbench wait-freed <ifname> <sid> <slot> <timeout_ms>
 *       waits until the watchdog has freed the slot
 *   qbench pages <ifname> <command> [sid]
 *       the kernel's flags of every page of a region: the module keeps
 *       them reserved and locked while it holds the region */
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <netinet/in.h>

#include "rx_utils.h"

static int usage(void)
{
	fputs("usage: qbench poke <resource0> <offset> <value> <32|64>\n"
	      "       qbench open-as <uid> <path>\n"
	      "       qbench ctl <ifname> <command> [sid]\n"
	      "       qbench info <ifname>\n"
	      "       qbench slot <ifname> <sid> <slot>\n"
	      "       qbench wait-freed <ifname> <sid> <slot> <timeout_ms>\n"
	      "       qbench pages <ifname> <command> [sid]\n",
	      stderr);
	return 2;
}

static unsigned long long num(const char *s)
{
	return strtoull(s, NULL, 0);
}

static int cmd_poke(const char *path, unsigned long off, unsigned long long value, int width)
{
	int fd = open(path, O_RDWR | O_SYNC);
	struct stat st;
	void *map;
	unsigned long long back;

	if (fd < 0 || fstat(fd, &st) != 0) {
		printf("poke: cannot open %s: %s\n", path, strerror(errno));
		return 1;
	}
	if ((width != 32 && width != 64) || off % ((unsigned long)width / 8) != 0 ||
	    off + (unsigned long)width / 8 > (unsigned long)st.st_size) {
		printf("poke: no %d-bit register at 0x%lx in %s\n", width, off, path);
		close(fd);
		return 1;
	}
	map = mmap(NULL, (size_t)st.st_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	close(fd);
	if (map == MAP_FAILED) {
		printf("poke: cannot map %s: %s\n", path, strerror(errno));
		return 1;
	}
	if (width == 64) {
		*(volatile unsigned long long *)((char *)map + off) = value;
		back = *(volatile unsigned long long *)((char *)map + off);
	} else {
		*(volatile unsigned int *)((char *)map + off) = (unsigned int)value;
		back = *(volatile unsigned int *)((char *)map + off);
	}
	munmap(map, (size_t)st.st_size);
	if (back != value) {
		printf("poke: register 0x%lx reads 0x%llx after writing 0x%llx\n", off, back, value);
		return 1;
	}
	return 0;
}

static int cmd_open_as(unsigned int uid, const char *path)
{
	int fd;

	if (setgid(uid) != 0 || setuid(uid) != 0) {
		printf("open-as: cannot become uid %u: %s\n", uid, strerror(errno));
		return 1;
	}
	fd = open(path, O_RDWR);
	if (fd < 0) {
		printf("open %s as uid %u: %s\n", path, uid, strerror(errno));
		return 0;
	}
	printf("open %s as uid %u: opened\n", path, uid);
	close(fd);
	return 0;
}

/* Start of the interface's PCI device's first memory range, 0 if unknown. */
static unsigned long long bar0_start(const char *ifname)
{
	char path[128];
	unsigned long long start = 0;
	FILE *f;

	snprintf(path, sizeof(path), "/sys/class/net/%s/device/resource", ifname);
	f = fopen(path, "r");
	if (f == NULL)
		return 0;
	if (fscanf(f, "%llx", &start) != 1)
		start = 0;
	fclose(f);
	return start;
}

#define WORD1_MARK 0x5A5A5A5A5A5A5A5AUL

/* The control request on a raw socket, as the libraries send it: 0 or
 * -errno; 1 when no socket could be had. */
static int request(const char *ifname, unsigned long words[2])
{
	struct ifreq ifr;
	int s = socket(AF_INET, SOCK_RAW, 255);
	int r;

	if (s < 0) {
		printf("ctl: cannot open a raw socket: %s\n", strerror(errno));
		return 1;
	}
	memset(&ifr, 0, sizeof(ifr));
	snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", ifname);
	ifr.ifr_data = (char *)words;
	r = ioctl(s, VR_IOCTL_CMD, &ifr) == 0 ? 0 : -errno;
	close(s);
	return r;
}

static int cmd_ctl(const char *ifname, unsigned long cmd, int has_sid, long sid)
{
	unsigned long words[2] = {cmd, has_sid ? (unsigned long)sid : WORD1_MARK};
	const unsigned long in1 = words[1];
	const int r = request(ifname, words);

	if (r == 1)
		return 1;

	printf("control %lu", cmd);
	if (has_sid)
		printf(" sid %ld", sid);
	if (r != 0) {
		printf(": result %d, words %s\n", r,
		       words[0] == cmd && words[1] == in1 ? "unchanged" : "changed");
		return 0;
	}
	printf(": result 0, ");
	if (cmd == VR_CMD_DEV_MEM) {
		const unsigned long long bar = bar0_start(ifname);
		if (bar != 0 && words[0] == bar)
			printf("address = the device's BAR0 start");
		else
			printf("address 0x%lx, BAR0 starts at 0x%llx", words[0], bar);
	} else if (words[0] == 0) {
		printf("address 0");
	} else if (words[0] % 4096 == 0) {
		printf("address page-aligned");
	} else {
		printf("address 0x%lx", words[0]);
	}
	if (cmd <= VR_CMD_DRIVER_INFO)
		printf(", word 1 %s\n", words[1] == in1 ? "untouched" : "changed");
	else
		printf(", size %lu\n", words[1]);
	return 0;
}

#define KPF_LOCKED 0
#define KPF_RESERVED 32

static int cmd_pages(const char *ifname, unsigned long cmd, int has_sid, long sid)
{
	unsigned long words[2] = {cmd, has_sid ? (unsigned long)sid : 0};
	unsigned long pages, i, marked = 0;
	unsigned long long flags;
	FILE *f;

	if (request(ifname, words) != 0 || words[0] == 0 || cmd == VR_CMD_DEV_MEM) {
		printf("pages: control %lu answers no region\n", cmd);
		return 1;
	}
	/* commands 1 and 2 do not answer a size */
	pages = cmd == VR_CMD_FLASH_INFO ? VR_FLASH_INFO_SIZE / 4096
	      : cmd == VR_CMD_DRIVER_INFO ? VR_DRIVER_INFO_SIZE / 4096 : words[1] / 4096;
	f = fopen("/proc/kpageflags", "r");
	if (f == NULL || fseek(f, (long)(words[0] / 4096 * sizeof(flags)), SEEK_SET) != 0) {
		printf("pages: cannot read /proc/kpageflags: %s\n", strerror(errno));
		return 1;
	}
	for (i = 0; i < pages && fread(&flags, sizeof(flags), 1, f) == 1; i++)
		if ((flags >> KPF_LOCKED & 1) && (flags >> KPF_RESERVED & 1))
			marked++;
	fclose(f);
	printf("control %lu", cmd);
	if (has_sid)
		printf(" sid %ld", sid);
	printf(": %lu pages, %lu of them reserved and locked\n", pages, marked);
	return 0;
}

static int cmd_info(char *ifname)
{
	static dev_handler dh;
	const driver_info *di;
	const __u8 *id;

	if (device_open(ifname, &dh) != 1)
		return 1;
	di = dh.drv_info;
	id = (const __u8 *)dh.flash_info->used_info.dev_id;
	printf("product %.8s, %u ports\n", di->nic_product_name, di->if_num);
	printf("engines: port %d, rule %d, tcp %d, regex %d\n", di->port_enable,
	       di->rule_enable, di->tcp_enable, di->regex_enable);
	printf("region sizes: rx %d, tx %d, port %d, rule %d, tcp %d, regex %d, "
	       "protostk rx %d, protostk tx %d\n",
	       di->rx_mem_size, di->tx_mem_size, di->port_mem_size, di->rule_mem_size,
	       di->tcp_mem_size, di->regex_mem_size, di->protostk_rx_mem_size,
	       di->protostk_tx_mem_size);
	printf("flash dev_id bytes %02x %02x %02x %02x\n", id[0], id[1], id[2], id[3]);
	printf("registers: capability 0x%016llx, ports 0x%08x, rx streams %u, tx streams %u\n",
	       (unsigned long long)*(volatile __u64 *)((char *)dh.hw_vaddr + VR_REG_CAPABILITY),
	       *(volatile __u32 *)((char *)dh.hw_vaddr + VR_REG_MAC_CTRL),
	       *(volatile __u32 *)((char *)dh.hw_vaddr + VR_REG_RX_STREAM_NUM),
	       *(volatile __u32 *)((char *)dh.hw_vaddr + VR_REG_TX_STREAM_NUM));
	device_close(&dh);
	return 0;
}

/* The slot as the watchdog leaves it: owner, app_num, the read-position
 * register, and whether the whole entry is zero. */
struct slot_state {
	int pid;
	int app_num;
	__u32 read_reg;
	int zero;
};

static int slot_state(dev_handler *dh, int sid, int slot, struct slot_state *st)
{
	static const rx_app_entry zero;
	const rx_stream *rx;

	if (dh->rx[sid] == NULL) {
		dh->rx[sid] = rx_map_mem(dh->dev_name, sid);
		if (dh->rx[sid] == NULL)
			return -1;
	}
	rx = dh->rx[sid];
	st->pid = *(volatile const int *)&rx->app_entries[slot].pid;
	st->app_num = *(volatile const int *)&rx->app_num;
	st->read_reg = *(volatile __u32 *)((char *)dh->hw_vaddr + VR_REG_RX_READ_PTR(sid, slot));
	st->zero = memcmp(&rx->app_entries[slot], &zero, sizeof(zero)) == 0;
	return 0;
}

static void close_all(dev_handler *dh, int sid)
{
	if (dh->rx[sid] != NULL)
		unmap_vaddr(dh->rx[sid], dh->drv_info->rx_mem_size);
	dh->rx[sid] = NULL;
	device_close(dh);
}

static int cmd_slot(char *ifname, int sid, int slot)
{
	static dev_handler dh;
	struct slot_state st;

	if (device_open(ifname, &dh) != 1)
		return 1;
	if (slot_state(&dh, sid, slot, &st) < 0) {
		device_close(&dh);
		return 1;
	}
	printf("pid %d app_num %d read_register %08x entry %s\n", st.pid, st.app_num, st.read_reg,
	       st.zero ? "zero" : "used");
	close_all(&dh, sid);
	return 0;
}

static long long now_ms(void)
{
	struct timespec t;

	clock_gettime(CLOCK_MONOTONIC, &t);
	return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

static int cmd_wait_freed(char *ifname, int sid, int slot, long timeout_ms)
{
	static dev_handler dh;
	struct slot_state st;
	const long long start = now_ms();
	int freed = 0;

	if (device_open(ifname, &dh) != 1)
		return 1;
	for (;;) {
		if (slot_state(&dh, sid, slot, &st) < 0) {
			device_close(&dh);
			return 1;
		}
		freed = st.pid == 0 && st.zero && st.app_num == 0 && st.read_reg == VR_RX_SLOT_UNUSED;
		if (freed || now_ms() - start > timeout_ms)
			break;
		usleep(20000);
	}
	close_all(&dh, sid);
	if (!freed) {
		printf("slot %d of stream %d not freed within %ld ms: pid %d app_num %d "
		       "read_register %08x entry %s\n",
		       slot, sid, timeout_ms, st.pid, st.app_num, st.read_reg,
		       st.zero ? "zero" : "used");
		return 1;
	}
	printf("slot %d of stream %d freed: pid 0, entry zero, app_num 0, read_register %08x\n",
	       slot, sid, st.read_reg);
	printf("note: freed %lld ms after the kill\n", now_ms() - start);
	return 0;
}

static int ids_ok(const char *sid, const char *slot)
{
	if (num(sid) < VR_MAX_STREAMS && num(slot) < VR_RX_APP_SLOTS)
		return 1;
	fprintf(stderr, "qbench: no stream %s slot %s\n", sid, slot);
	return 0;
}

int main(int argc, char **argv)
{
	if (argc == 6 && strcmp(argv[1], "poke") == 0)
		return cmd_poke(argv[2], (unsigned long)num(argv[3]), num(argv[4]), (int)num(argv[5]));
	if (argc == 4 && strcmp(argv[1], "open-as") == 0)
		return cmd_open_as((unsigned int)num(argv[2]), argv[3]);
	if ((argc == 4 || argc == 5) && strcmp(argv[1], "ctl") == 0)
		return cmd_ctl(argv[2], (unsigned long)num(argv[3]), argc == 5,
			       argc == 5 ? (long)num(argv[4]) : 0);
	if ((argc == 4 || argc == 5) && strcmp(argv[1], "pages") == 0)
		return cmd_pages(argv[2], (unsigned long)num(argv[3]), argc == 5,
				 argc == 5 ? (long)num(argv[4]) : 0);
	if (argc == 3 && strcmp(argv[1], "info") == 0)
		return cmd_info(argv[2]);
	if ((argc == 5 || argc == 6) && !ids_ok(argv[3], argv[4]))
		return 2;
	if (argc == 5 && strcmp(argv[1], "slot") == 0)
		return cmd_slot(argv[2], (int)num(argv[3]), (int)num(argv[4]));
	if (argc == 6 && strcmp(argv[1], "wait-freed") == 0)
		return cmd_wait_freed(argv[2], (int)num(argv[3]), (int)num(argv[4]),
				      (long)num(argv[5]));
	return usage();
}
