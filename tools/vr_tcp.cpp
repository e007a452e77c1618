// vr_tcp: switches the card's TCP engine (stream management and
// out-of-order handling) on and off, and shows the applications' stream
// tables with the engine's status and counters.  It maps the TCP regions but
// never takes a slot in them.
//
//   vr_tcp stat <device> [interval]
//   vr_tcp enable <device> [mng|all]
//   vr_tcp disable <device> [ooo|all]
#include <unistd.h>

#include <cstdio>

#include "reg_access.h"
#include "tcp_command.h"
#include "rx_utils.h"
#include "tcp_utils.h"
#include "tool_support.h"

namespace {

// Filled only by the stat command; the status check and the switching commands open the card
// through handles of their own.
dev_handler glob_dev;

using ull = unsigned long long;
using ll = long long;

void usage(const char *prog)
{
	std::puts("Usage:");
	std::printf("    %s <cmd> ...\n\n", prog);
	std::puts("    -- cmd --: ");
	std::puts("       <stat> <device> [interval]");
	std::puts("       <enable> <device> [mng|all]");
	std::puts("       <disable> <device> [ooo|all]");
	std::puts("stat -show current device running status in optional interval");
	std::puts("enable -enable tcp management or all, default:all");
	std::puts("disable -disable out of order or all, default:all");
	std::puts("");
}

// The one %s takes the device name. Each open in this tool passes this text, so a device that
// cannot be opened gives the same message from every command.
const char *const kCannotOpen = "\nError: can not open device %s\n";

// 1 when the TCP control word is non-zero, -1 when it is 0, 0 when the
// device cannot be opened (after its message).
int tcp_enable_check(char *dev_name)
{
	// Declared before the Card that refers to it: locals are destroyed in reverse order, so the
	// card is closed while its handle still exists.
	dev_handler dh {};
	vr::tool::Card card(dh, vr::tool::kSystemReport);
	if (!card.open(dev_name, kCannotOpen))
		return 0;
	// The whole word is tested, not a single bit: 1 (stream management alone) and 3 (management
	// and out-of-order handling) both give 1. Only a word with no bit set gives -1.
	return vr::reg32(dh.hw_vaddr, VR_REG_TCP_CTRL) != 0 ? 1 : -1;
}

// Opens the device into a zeroed handle, makes one switching call, closes.
void switch_engine(char *dev_name, void (*change)(dev_handler *))
{
	dev_handler dh {};
	vr::tool::Card card(dh, vr::tool::kSystemReport);
	// When the open fails, change is not called, so it can count on an open handle.
	if (card.open(dev_name, kCannotOpen))
		change(&dh);
}

void vr_tcp_enable_all(char *dev_name)
{
	// The lambda must stay without captures, because switch_engine takes a plain function pointer.
	// Anything else a change needs has to be a constant in its body, like the 1 here.
	switch_engine(dev_name, [](dev_handler *dh) { config_tcp_enable(dh, 1); });
}

void vr_tcp_disable_all(char *dev_name)
{
	switch_engine(dev_name, [](dev_handler *dh) { config_tcp_enable(dh, 0); });
}

// Asks for stream management without out-of-order handling. Both settings are made explicitly, so
// out-of-order handling left on by an earlier enable of everything is switched off too.
void vr_tcp_enable_mng(char *dev_name)
{
	switch_engine(dev_name, [](dev_handler *dh) {
		config_tcp_mng_enable(dh, 1);
		config_tcp_ooo_enable(dh, 0);
	});
}

// Makes the same two settings as vr_tcp_enable_mng in the opposite order, out-of-order handling
// first. Management is requested as well, so this command does more than clear one setting when
// the engine was entirely off.
void vr_tcp_disable_ooo(char *dev_name)
{
	switch_engine(dev_name, [](dev_handler *dh) {
		config_tcp_ooo_enable(dh, 0);
		config_tcp_mng_enable(dh, 1);
	});
}

// Reads through glob_dev's register window, so the card must be open in that handle. The unsigned
// long long result fits the %llu and %llx formats below without casts.
ull r64(unsigned long off)
{
	return vr::reg64(glob_dev.hw_vaddr, off);
}

// Walks every slot of every mapped stream, so tcp_hdlr[0] to tcp_hdlr[sn - 1] must all be set;
// none is checked here. A stream with no slot to show still gets its heading.
void report_apps(int sn, int self)
{
	std::puts("\n--tcp handler status--");
	std::printf("[application]---tcp enable---udp enable---");
	std::printf("total hash entries---busy hash entries---");
	std::printf("max tcp syn num---max tcp data num---max tcp ooo num---max udp num---");
	std::puts("tcp syn nodes---tcp data nodes---tcp ooo nodes---udp nodes");
	std::puts("sw syn remove---sw data remove---hw remove");
	for (int i = 0; i < sn; i++) {
		std::printf("Stream[%3d]--\n", i);
		for (int j = 0; j < VR_TCP_APP_SLOTS; j++) {
			// A reference into the mapped region, not a copy, and no lock is taken: the owner may
			// change the entry while its row is printed, so the columns need not belong to one
			// moment.
			const tcp_app_entry &a = glob_dev.tcp_hdlr[i]->app_entries[j];
			// Pid 0 marks a free slot; a slot under this process's own pid is left out as well, so
			// only other processes are listed.
			if (a.pid == 0 || a.pid == self)
				continue;
			// After the slot index come 15 values in the order of the titles above. Title, format
			// and argument have to be changed together.
			std::printf("[%d]: %4d %4d %8d %8d %9d %9d %9d %9d %9d %9d %9d %9d %9d %9d %9d\n", j,
				    a.tcp_enable, a.udp_enable, a.tht_len, a.busy_entries_count, a.max_tcp_syn_num,
				    a.max_tcp_data_num, a.max_tcp_ooo_num, a.max_udp_num, a.tcp_syn_nodes_count,
				    a.tcp_data_nodes_count, a.tcp_ooo_nodes_count, a.udp_nodes_count,
				    static_cast<int>(a.sw_syn_rm), static_cast<int>(a.sw_data_rm),
				    static_cast<int>(a.hw_rm));
		}
	}
}

// Registers are read one at a time, and C++ leaves open the order in which the arguments of one
// printf are evaluated. A total and its parts can therefore come from slightly different moments
// and need not add up.
void report_card()
{
	std::puts("\n--hw tcp status and counters--");
	std::printf("tcp  enable:%x  tcp manage status:%016llx %016llx %016llx\n",
		    vr::reg32(glob_dev.hw_vaddr, VR_REG_TCP_CTRL), r64(VR_REG_TCP_MNG_STATUS(0)),
		    r64(VR_REG_TCP_MNG_STATUS(1)), r64(VR_REG_TCP_MNG_STATUS(2)));
	std::printf("                tcp reorder status:%016llx %016llx\n", r64(VR_REG_TCP_REORDER_STATUS(0)),
		    r64(VR_REG_TCP_REORDER_STATUS(1)));
	std::printf("\n--hw tcp invalid request dma status:%016llx\n", r64(VR_REG_TCP_Q_DMA_STATUS));

	std::puts("\n--hw TCP stream counter--");
	// The opened count is read before the closed one, so streams that open and close in between
	// raise only the second. With 100 opened and 101 closed the unsigned difference wraps, and the
	// signed cast shows it as -1 instead of a huge number.
	const ull streams = r64(VR_REG_TCP_STREAMS), closed = r64(VR_REG_TCP_STREAMS_CLOSED);
	std::printf("[tcp]      total:%-10llu        ||   close:%-10llu      ||   current:%-10lld       || drop:%-10llu\n",
		    streams, closed, static_cast<ll>(streams - closed), r64(VR_REG_TCP_STREAMS_DROPPED));
	std::printf("           fin close :%-10llu   ||   rst close:%-10llu\n", r64(VR_REG_TCP_FIN_CLOSE),
		    r64(VR_REG_TCP_RST_CLOSE));
	const ull data = r64(VR_REG_TCP_DATA_STREAMS);
	// Closed data streams are counted in two registers, and both must be subtracted: 50 opened
	// with 30 and 5 closed leaves 15 current.
	const ull data_closed = r64(VR_REG_TCP_DATA_CLOSED) + r64(VR_REG_TCP_DATA_CLOSED_IDLE);
	std::printf("[data tcp] total:%-10llu        ||   close:%-10llu      ||   current:%-10lld\n", data,
		    data_closed, static_cast<ll>(data - data_closed));
	const ull ooo = r64(VR_REG_TCP_OOO_STREAMS), ooo_closed = r64(VR_REG_TCP_OOO_STREAMS_CLOSED);
	std::printf("[ooo]      total:%-10llu        ||   close:%-10llu      ||   current:%-10lld\n", ooo,
		    ooo_closed, static_cast<ll>(ooo - ooo_closed));
	std::printf("           first data OOO:%-10llu      \n", r64(VR_REG_TCP_FIRST_DATA_OOO));
	std::printf("[rplc]     data:%-10llu         ||   empty:%-10llu\n", r64(VR_REG_TCP_RPLC_DATA),
		    r64(VR_REG_TCP_RPLC_EMPTY));
	std::printf("[rbld]     data:%-10llu         ||   empty:%-10llu\n", r64(VR_REG_TCP_RBLD_DATA),
		    r64(VR_REG_TCP_RBLD_EMPTY));

	std::puts("\n--pkt counter--");
	std::printf("[recv]     tot:%-10llu          ||   syn:%-10llu        ||   syn ack:%-10llu\n",
		    r64(VR_REG_TCP_RECV_TOTAL), r64(VR_REG_TCP_RECV_SYN), r64(VR_REG_TCP_RECV_SYN_ACK));
	std::printf("           ack:%-10llu          ||   fin:%-10llu        ||   rst:%-10llu\n",
		    r64(VR_REG_TCP_RECV_ACK), r64(VR_REG_TCP_RECV_FIN), r64(VR_REG_TCP_RECV_RST));
	std::printf("[upld]     tot:%-10llu          ||   notcp:%-10llu\n", r64(VR_REG_TCP_UPLD_TOTAL),
		    r64(VR_REG_TCP_UPLD_NOTCP));
	std::printf("[ooo]      tot:%-10llu\n", r64(VR_REG_TCP_OOO_PKTS_TOTAL));
	std::printf("[proc]     new:%-10llu          ||   syn:%-10llu        ||   ack:%-10llu\n",
		    r64(VR_REG_TCP_PROC_NEW), r64(VR_REG_TCP_PROC_SYN), r64(VR_REG_TCP_PROC_ACK));
	std::printf("           fin:%-10llu          ||   rst:%-10llu\n", r64(VR_REG_TCP_PROC_FIN),
		    r64(VR_REG_TCP_PROC_RST));
	std::printf("[drop]     no data:%-10llu      ||   no hit:%-10llu     ||   old:%-10llu\n",
		    r64(VR_REG_TCP_DROP_NO_DATA), r64(VR_REG_TCP_DROP_NO_HIT), r64(VR_REG_TCP_DROP_OLD));
	std::printf("           no hit rst:%-10llu   ||   no hit fin:%-10llu ||   no hit ack:%-10llu\n",
		    r64(VR_REG_TCP_DROP_NO_HIT_RST), r64(VR_REG_TCP_DROP_NO_HIT_FIN),
		    r64(VR_REG_TCP_DROP_NO_HIT_ACK));
	std::printf("           fin:%-10llu          ||   rst:%-10llu        ||   retrsn:%-10llu     ||   overlap:%-10llu\n",
		    r64(VR_REG_TCP_DROP_FIN), r64(VR_REG_TCP_DROP_RST), r64(VR_REG_TCP_DROP_RETRSN),
		    r64(VR_REG_TCP_DROP_OVERLAP));

	std::puts("\n--host process--");
	std::printf("[tcp]      del:%-10llu          ||   done:%-10llu       ||   fwd_del:%-10llu\n",
		    r64(VR_REG_TCP_HOST_DEL), r64(VR_REG_TCP_HOST_DONE), r64(VR_REG_TCP_HOST_FWD_DEL));
	std::printf("[ooo]      free:%-10llu         ||   done:%-10llu\n", r64(VR_REG_TCP_HOST_OOO_FREE),
		    r64(VR_REG_TCP_HOST_OOO_DONE));
	std::puts("");
	std::printf("[other]    Updt: %-10llu        ||   Read: %-10llu\n", r64(VR_REG_TCP_OTHER_UPDT),
		    r64(VR_REG_TCP_OTHER_READ));
}

}  // namespace

void vr_tcp_stat(char *dev_name, int interval)
{
	// Clears the handle before the Card takes it, so no pointer from earlier use is taken for a
	// mapping of this run.
	glob_dev = dev_handler {};
	// Closed, with every TCP region it mapped, however the report ends.
	vr::tool::Card card(glob_dev, vr::tool::kSystemReport);
	if (!card.open(dev_name, kCannotOpen))
		return;
	const int sn = vr::tool::stream_count(static_cast<__u32>(rx_get_stream_num(&glob_dev)));
	std::printf("---------------stream_num = %d--------\n", sn);
	for (int i = 0; i < sn; i++) {
		glob_dev.tcp_hdlr[i] = static_cast<tcp_handler *>(tcp_map_mem(dev_name, i));
		// One failed mapping ends the command before any report, because report_apps would follow
		// the null pointer.
		if (glob_dev.tcp_hdlr[i] == nullptr) {
			std::printf("\nError: Can not attach stream[%d]!\n", i);
			return;
		}
	}
	vr::tool::catch_sigint();
	const int self = ::getpid();
	vr::tool::report_loop(interval, 0, [&] {
		report_apps(sn, self);
		report_card();
		return true;
	});
}

int main(int argc, char **argv)
{
	const TcpCommand c = parse_tcp_command(argc, argv);
	if (c.action == TcpAction::usage) {
		usage(argv[0]);
		return vr::tool::kExitFail;
	}
	// Relies on parse_tcp_command answering usage when the command line has no device argument.
	char *dev_name = argv[2];
	if (c.action == TcpAction::name_too_long) {
		vr::tool::dev_name_fits(dev_name);  // says why
		return vr::tool::kExitFail;
	}

	// Only -1 brings the warning. A device that could not be opened gives 0, and the command still
	// goes on to make its own attempt.
	if (tcp_enable_check(dev_name) < 0) {
		std::puts("*****************************************");
		std::puts("WARNING: tcp ressambly function disable.");
		std::puts("*****************************************");
	}
	switch (c.action) {
	case TcpAction::stat:
		vr_tcp_stat(dev_name, c.interval);
		break;
	case TcpAction::enable_all:
		vr_tcp_enable_all(dev_name);
		break;
	case TcpAction::enable_mng:
		vr_tcp_enable_mng(dev_name);
		break;
	case TcpAction::disable_all:
		vr_tcp_disable_all(dev_name);
		break;
	case TcpAction::disable_ooo:
		vr_tcp_disable_ooo(dev_name);
		break;
	// Usage and an overlong name have already returned above, so this takes only an action without
	// a case of its own.
	default:
		usage(argv[0]);
		break;
	}
	// Reads the control word afresh after the command, so it shows the outcome: an enable that
	// worked can print the first warning but not this one.
	if (tcp_enable_check(dev_name) < 0) {
		std::puts("**********************************************");
		std::puts("WARNING again: tcp ressambly function disable.");
		std::puts("**********************************************");
	}
	// The status is 0 once a command was dispatched, even if the device could not be opened; only
	// a rejected command line returns kExitFail.
	return 0;
}
