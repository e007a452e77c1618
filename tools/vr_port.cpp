// vr_port: the card's port bitmap filter from the command line: load port
// list files into the bitmaps, print them, clear them, show the filter's
// counters, switch the filter on and off.
//
//   vr_port <cmd> <device> ...      cmd: load dump clear stat enable disable
//
// load, dump, clear and stat take an application slot of the port region
// for their work (one second; a command that finds no other application
// attached starts from empty bitmaps) and give it back.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "port_utils.h"
#include "reg_access.h"
#include "tool_support.h"

namespace {

dev_handler glob_dev;

const char *const PORT_TOKEN[] = {"load", "dump", "clear", "stat", "enable", "disable"};
enum Command { kLoad, kDump, kClear, kStat, kEnable, kDisable, kNone };

void usage(const char *prog)
{
	std::puts("Usage:");
	std::printf("    %s <cmd> ...\n\n", prog);
	std::puts("    -- cmd --: ");
	std::puts("       <load> <device> <proto> <dir> <port_file> ");
	std::puts("       <dump> <device> <proto> ");
	std::puts("       <clear> <device> <proto> ");
	std::puts("       <stat> <device> [interval]");
	std::puts("       <enable> <device> ");
	std::puts("       <disable> <device> ");
	std::puts("load  -load a ports list file into device");
	std::puts("dump  -dump the current ports list from device to a file");
	std::puts("clear  -clear all ports");
	std::puts("stat  -show the current status in an optional interval");
	std::puts("enable  -enable ports bitmap");
	std::puts("disable  -disable ports bitmap");
	std::puts("---proto may be [6|17|0], means [tcp|udp|all]");
	std::puts("---dir may be [0|1], means [src|dst]");
	std::puts("");
}

Command command_of(const char *word)
{
	for (int i = 0; i < kNone; i++)
		if (std::strcmp(word, PORT_TOKEN[i]) == 0)
			return static_cast<Command>(i);
	return kNone;
}

// Runs work(ph, slot) on a slot of the port region, and gives the slot and
// the mapping back.
template <class Work>
void with_slot(Work work)
{
	const int slot = port_attach_handler(&glob_dev);
	if (slot < 0)
		std::puts("\nError: can not attach port handler");
	else
		work(glob_dev.port_hdlr, slot);
	if (glob_dev.port_hdlr != nullptr)
		port_dettach_handler(&glob_dev);
}

// The dump goes through a private temporary file and is printed once the
// slot is given back.
void dump(int proto)
{
	FILE *tmp = vr::tool::private_temp_file();
	if (tmp == nullptr) {
		std::printf("\nError: can not create a temporary file for the dump: %s\n", std::strerror(errno));
		return;
	}
	with_slot([&](port_handler *ph, int) { port_dump_stream(ph, proto, tmp); });
	vr::tool::print_file(tmp);
	std::fclose(tmp);
}

void report(const port_handler *ph)
{
	void *hw = glob_dev.hw_vaddr;
	using ull = unsigned long long;
	std::puts("\n--port filter status--");
	std::printf("app num:%d\n", ph->app_num);
	std::printf("tcp src ports num:%d\n", ph->tcp_sports_count);
	std::printf("tcp dst ports num:%d\n", ph->tcp_dports_count);
	std::printf("udp src ports num:%d\n", ph->udp_sports_count);
	std::printf("udp dst ports num:%d\n", ph->udp_dports_count);
	std::printf("tcp src ports hitted:%llu\n", static_cast<ull>(vr::reg64(hw, VR_REG_PORT_HITS_TCP_SRC)));
	std::printf("tcp dst ports hitted:%llu\n", static_cast<ull>(vr::reg64(hw, VR_REG_PORT_HITS_TCP_DST)));
	std::printf("udp src ports hitted:%llu\n", static_cast<ull>(vr::reg64(hw, VR_REG_PORT_HITS_UDP_SRC)));
	std::printf("udp dst ports hitted:%llu\n", static_cast<ull>(vr::reg64(hw, VR_REG_PORT_HITS_UDP_DST)));
}

// False if the card went away during the run.
bool stat(int interval)
{
	bool card_stayed = true;
	with_slot([&](port_handler *ph, int) {
		vr::tool::catch_sigint();
		card_stayed = vr::tool::report_loop(glob_dev, interval, 0, [&] {
			report(ph);
			return true;
		});
	});
	return card_stayed;
}

// The command once the card is open and the filter is on (or being
// switched on).  False if the card went away meanwhile.
bool run(Command cmd, int argc, char **argv)
{
	switch (cmd) {
	case kLoad:
		if (argc != 6) {
			usage(argv[0]);
			break;
		}
		with_slot([&](port_handler *ph, int slot) {
			port_load(ph, std::atoi(argv[3]), std::atoi(argv[4]), argv[5], slot);
		});
		break;
	case kDump:
		if (argc != 4) {
			usage(argv[0]);
			break;
		}
		dump(std::atoi(argv[3]));
		break;
	case kClear:
		if (argc != 4) {
			usage(argv[0]);
			break;
		}
		with_slot([&](port_handler *ph, int slot) { port_clear(ph, std::atoi(argv[3]), slot); });
		break;
	case kStat:
		return stat(argc == 4 ? std::atoi(argv[3]) : 0);
	case kEnable:
		config_port_enable(&glob_dev, 1);
		break;
	case kDisable:
		config_port_enable(&glob_dev, 0);
		break;
	case kNone:
		break;
	}
	return true;
}

}  // namespace

int main(int argc, char **argv)
{
	const Command cmd = argc >= 3 && argc <= 6 ? command_of(argv[1]) : kNone;
	if (cmd == kNone) {
		usage(argv[0]);
		return vr::tool::kExitFail;
	}
	if (!vr::tool::dev_name_fits(argv[2]))
		return vr::tool::kExitFail;
	vr::tool::Card card(glob_dev, vr::tool::kSystemReport);
	if (!card.open(argv[2], "\nError: can not open device %s\n"))
		return card.report().fail_status;
	if (cmd != kEnable && (vr::reg32(glob_dev.hw_vaddr, VR_REG_FILTER_CTRL) & VR_FILTER_PORT_ON) == 0) {
		std::puts("port filter enable can not configed.");
		return card.report().fail_status;
	}
	return run(cmd, argc, argv) ? 0 : card.report().fail_status;
}
