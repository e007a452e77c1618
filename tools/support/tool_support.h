// What the programs share: the interface-name rule and option parsing, the
// card and stream holders and the one way of reporting errors
// (card_session.h), mapping the stream regions a monitor shows (never
// claiming a slot), and the report loop that SIGINT ends.
//
// Every program keeps its own texts (usage, messages, report formats) in its
// source and hands them to the helpers here; only the texts several
// programs print alike live here (the usage of vr_rx and vr_tx, the
// stream-mapping failure of vr_rx, vr_tx and tovstat).
#ifndef VR_TOOL_SUPPORT_H
#define VR_TOOL_SUPPORT_H

#include <atomic>
#include <cstdio>
#include <functional>

#include "card_session.h"
#include "common_utils.h"

// 1 while a program's report loop (or txsnoop's watching thread) runs;
// stop_loop, the SIGINT handler, clears it.
extern std::atomic<int> glob_loop_flag;
void stop_loop(int sig);

namespace vr::tool {

// Exit status of a refused command line, a failed start and the like.
inline constexpr int kExitFail = -1;

// The command line of the programs that take getopt options with
// "-i <device>": its option string, its usage text, the argument counts
// (after the program name) it accepts, and whether -? asks for the usage
// text (or is refused like any option the program does not document).
struct OptionRules {
	const char *optstring;
	void (*usage)(const char *prog);
	bool (*count_ok)(int args);
	bool help_option = true;
	// Status after an unknown option or a missing argument.
	int option_error_status = kExitFail;
	// Longest -i name the program takes (0: whatever fits the handle); a
	// longer one gets the usage text and -1.
	size_t dev_name_max = 0;
};

// Reads the options; on_option(opt, optarg) takes each one but -i and -?,
// and returns false to refuse the command line.  Returns the -i device
// name; or NULL, with exit_status set, after printing what ends the run:
// the usage text for -? where it is the help option (status 0), for an
// unknown option or a missing argument (option_error_status), a refused
// one, a wrong argument count, no -i or one longer than dev_name_max
// (status -1); the refusal of a name that does not fit (status -1).
char *parse_options(int argc, char **argv, const OptionRules &rules,
		    const std::function<bool(int opt, char *arg)> &on_option, int &exit_status);

// A name that fits the handle's 16 bytes; otherwise prints why and returns
// false, before anything is copied.
bool dev_name_fits(const char *dev_name);

// Unmaps every stream region the handle holds (receive, transmit and TCP;
// sizes from driver_info) and closes the device; nothing happens if it is
// closed.  Card::close.
void close_device(dev_handler &dh);

// A stream-count register value, kept to 0..64.
int stream_count(__u32 reg_value);

// Maps streams first..last-1 that the table does not hold yet with map
// (rx_map_mem or tx_map_mem).  On a failure prints fail_fmt with the stream
// id and the device name and returns false; what was mapped stays in the
// table for close_device.
template <class Stream>
bool map_streams(dev_handler &dh, Stream *(&table)[VR_MAX_STREAMS], void *(*map)(char *, int),
		 int first, int last, const char *fail_fmt)
{
	for (int sid = first; sid < last; sid++) {
		if (table[sid] != nullptr)
			continue;
		table[sid] = static_cast<Stream *>(map(dh.dev_name, sid));
		if (table[sid] == nullptr) {
			std::printf(fail_fmt, sid, dh.dev_name);
			return false;
		}
	}
	return true;
}

// What vr_rx, vr_tx and tovstat print when a stream cannot be mapped.
inline constexpr const char *kCannotAttachStream = "\nError: can not attach stream[[%d]!\n";

// Unblocks every signal, installs stop_loop for SIGINT and sets
// glob_loop_flag to 1.
void catch_sigint();
// The same, and SIGTERM ends the loop as well (the capture and replay
// programs: a stop from a script is as clean as a Ctrl-C).
void catch_stop_signals();

// A whole decimal number within lo..hi, or false.
bool parse_number(const char *text, long long lo, long long hi, long long *out);
// A report interval (-t) in seconds: a whole number (0 or below: one
// report).
bool parse_interval(const char *text, int *out);

// Sleeps seconds, or less when SIGINT comes first.  Returns whether the
// loop goes on (glob_loop_flag still set).
bool nap(int seconds);

// Waits first_wait seconds (if any), then runs report; again every
// interval seconds while interval > 0, report succeeds and no SIGINT came.
// A wait that SIGINT cuts short ends the loop before the next report.
// Standard output is flushed after each report.  Before each report it
// makes sure the card of dh is still there (device_alive); if it has gone
// it prints why and returns false, else true.
bool report_loop(dev_handler &dh, int interval, int first_wait, const std::function<bool()> &report);

// The run of vr_rx and vr_tx once the card is open: maps streams 0..sn-1
// into table, reports every interval seconds (once for 0) until Ctrl-C.
// The card's holder closes it, also after a stream that cannot be mapped.
// False if the card went away meanwhile.
template <class Stream>
bool report_streams(dev_handler &dh, Stream *(&table)[VR_MAX_STREAMS], void *(*map)(char *, int), int sn,
		    int interval, const std::function<void()> &report)
{
	if (!map_streams(dh, table, map, 0, sn, kCannotAttachStream))
		return true;
	catch_sigint();
	return report_loop(dh, interval, 0, [&] {
		report();
		return true;
	});
}

// A temporary file for a dump the program prints: in $TMPDIR (or /tmp),
// readable and writable by this process only, and nameless (created
// without a name where the file system allows it, otherwise under a fresh
// name taken with O_EXCL and unlinked at once), so no link is ever
// followed and nothing is left behind, whatever ends the program.  NULL,
// with errno set, if none can be made.
FILE *private_temp_file();
// Writes everything in f, from its start, to standard output.
void print_file(FILE *f);

// Bytes between position from and position to in a ring of size bytes,
// (to - from + size) mod size in unsigned 32-bit arithmetic; 0 for a ring
// of size 0.
__u32 ring_distance(__u32 from, __u32 to, __u32 size);

// The command line vr_rx and vr_tx share: "<program> stat <device>
// [interval]".  Runs run(device, interval) and returns what it returns (0,
// or -1 when the card went away during the run); a bad command line prints
// the usage text and returns -1.
int run_stat_command(int argc, char **argv, int (*run)(char *dev_name, int interval));

}  // namespace vr::tool

#endif  // VR_TOOL_SUPPORT_H
