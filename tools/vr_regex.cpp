// vr_regex: the card's regex engine from the command line: compile regex
// lists into DFA files, load a list (compile and load) or a DFA file into
// the card, print the loaded list, show the engine's status, switch the
// engine on and off.
//
//   vr_regex <cmd> <arg> ...   cmd: load load_dfa compile dump stat enable disable
//
// load, load_dfa, dump and stat take an application slot of the regex
// region for their work and give it back; compile needs no card.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "reg_access.h"
#include "regex_utils.h"
#include "tool_support.h"

namespace {

dev_handler glob_dev;

const char *const REGEX_TOKEN[] = {"load", "load_dfa", "compile", "dump", "stat", "enable", "disable"};
enum Command { kLoad, kLoadDfa, kCompile, kDump, kStat, kEnable, kDisable, kNone };

void usage(const char *prog)
{
	std::puts("Usage:");
	std::printf("    %s <cmd> ...\n\n", prog);
	std::puts("    -- cmd --: ");
	std::puts("       <load> <device> <type> <regex_file>");
	std::puts("       <load_dfa> <device> <type> <dfa_file> ");
	std::puts("       <compile > <regex_file> [increment|balance|original]");
	std::puts("       <dump> <device> <type> ");
	std::puts("       <stat> <device> [interval]");
	std::puts("       <enable> <device> <type>");
	std::puts("       <disable> <device> <type>");
	std::puts("load      -load a regex list file into device and report failed regexes,default:increment");
	std::puts("load_dfa  -load_dfa a dfa file into device\xe2\x80\x99s one group");
	std::puts("compile   -compile the current regex list into a dfa file according to states size");
	std::puts("dump      -dump the current regex list from device to a regex file");
	std::puts("stat      -show the current status in an optional interval");
	std::puts("enable    -enable regex rulls");
	std::puts("disable   -disable regex rulls");
	std::puts("---type may be [1 | 2 | 0], means [app_proto | dpi | all]");
	std::puts("---increment|balance|original: ");
	std::puts("   increment: To compile add a certain mount of regex into one dfa ");
	std::puts("              till near max states; The surplus states compile a few regex.");
	std::puts("   balance:   To compile regex into two dfa according to maxium cut algorithm.");
	std::puts("   original:  To compile all regex into one dfa. ");
	std::puts("              Warning: this dfa very probably can not load.");
	std::puts("");
}

Command command_of(const char *word)
{
	for (int i = 0; i < kNone; i++)
		if (std::strcmp(word, REGEX_TOKEN[i]) == 0)
			return static_cast<Command>(i);
	return kNone;
}

// Whether the command has an argument count it takes (argc counts the
// program's name).
bool count_ok(Command cmd, int argc)
{
	switch (cmd) {
	case kLoad:
		return argc == 5 || argc == 6;  // a sixth word is taken and ignored
	case kLoadDfa:
		return argc == 5;
	case kCompile:
		return argc == 3 || argc == 4;
	case kDump:
	case kEnable:
	case kDisable:
		return argc == 4;
	case kStat:
		return true;  // an interval only when it is the third argument
	case kNone:
		break;
	}
	return false;
}

bool takes_type(Command cmd) { return cmd != kCompile && cmd != kStat; }

// Runs work(rh, slot) on a slot of the regex region, and gives the slot
// and the mapping back.
template <class Work>
void with_slot(Work work)
{
	const int slot = regex_attach_handler(&glob_dev);
	if (slot < 0)
		std::puts("\nError: can not attach regex handler");
	else
		work(glob_dev.regex_hdlr, slot);
	if (glob_dev.regex_hdlr != nullptr)
		regex_dettach_handler(&glob_dev);
}

// The list goes through a private temporary file and is printed once the
// slot is given back.
void dump(int type)
{
	FILE *tmp = vr::tool::private_temp_file();
	if (tmp == nullptr) {
		std::printf("\nError: can not create a temporary file for the dump: %s\n", std::strerror(errno));
		return;
	}
	with_slot([&](regex_handler *rh, int slot) { regex_dump_stream(rh, type, tmp, slot); });
	vr::tool::print_file(tmp);
	std::fclose(tmp);
}

// A register as the status shows it: read as 64 bits, the low 32 as a
// signed number.
int status_reg(unsigned long off) { return static_cast<int>(static_cast<__u32>(vr::reg64(glob_dev.hw_vaddr, off))); }

// False if the card went away during the run.
bool stat(int interval)
{
	bool card_stayed = true;
	with_slot([&](regex_handler *rh, int) {
		vr::tool::catch_sigint();
		card_stayed = vr::tool::report_loop(glob_dev, interval, 0, [&] {
			std::puts("\n--regex status--");
			std::printf("type:             %d\n", rh->type);
			std::printf("match length:     %d\n", status_reg(VR_REG_REGEX_MATCH_LEN));
			std::printf("block ram number: %d\n", status_reg(VR_REG_REGEX_BRAM_NUM));
			std::printf("enable status:    %d\n", status_reg(VR_REG_REGEX_CTRL));
			return true;
		});
	});
	return card_stayed;
}

// enable and disable: a handle of their own.
void switch_engine(char *dev_name, int on)
{
	dev_handler dh {};
	vr::tool::Card card(dh, vr::tool::kSystemReport);
	if (card.open(dev_name, "\nError: can not open device %s\n"))
		config_regex_enable(&dh, on);
}

// The commands that work on the regex region, once the card is open.
// False if the card went away meanwhile.
bool run(Command cmd, int argc, char **argv, int type)
{
	switch (cmd) {
	case kLoad:
		with_slot([&](regex_handler *rh, int slot) { regex_load(rh, type, argv[4], slot); });
		break;
	case kLoadDfa:
		with_slot([&](regex_handler *rh, int slot) {
			if (regex_load_dfa(rh, type, argv[4], slot) == 1)
				std::puts("Load DFA successfully.");
		});
		break;
	case kDump:
		dump(type);
		break;
	case kStat:
		return stat(argc == 4 ? std::atoi(argv[3]) : 0);
	default:
		break;
	}
	return true;
}

}  // namespace

int main(int argc, char **argv)
{
	const Command cmd = argc >= 3 && argc <= 6 ? command_of(argv[1]) : kNone;
	if (cmd == kNone || !count_ok(cmd, argc)) {
		usage(argv[0]);
		return vr::tool::kExitFail;
	}
	const int type = takes_type(cmd) ? std::atoi(argv[3]) : 0;
	if (takes_type(cmd) && type == REGEX_TYPE_DPI) {
		std::printf("### WARNING: can not support type = %d.\n", type);
		return 0;
	}
	if (cmd == kCompile) {
		regex_compile(argv[2], argc == 4 ? argv[3] : nullptr);
		return 0;
	}
	if (!vr::tool::dev_name_fits(argv[2]))
		return vr::tool::kExitFail;
	if (cmd == kEnable || cmd == kDisable) {
		switch_engine(argv[2], cmd == kEnable ? 1 : 0);
		return 0;
	}
	vr::tool::Card card(glob_dev, vr::tool::kSystemReport);
	if (card.open(argv[2], "\nError: can not open device %s\n") && !run(cmd, argc, argv, type))
		return card.report().fail_status;
	return 0;
}
