// Helpers for the tests that run one status or monitor program against the
// test double of a card.  Each test file is built with TOOL_BIN, the path of
// the program it runs.
#ifndef VR_TEST_TOOL_TEST_H
#define VR_TEST_TOOL_TEST_H

#include <signal.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_card.h"
#include "program.h"

namespace vr::test {

inline const std::string kTool = TOOL_BIN;
inline const std::string kDev = "tovfake0";  // the fake card's interface

// printf into a string.
inline std::string strf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
inline std::string strf(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	char buf[1024];
	std::vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	return buf;
}

inline std::vector<std::string> tool_argv(const std::vector<std::string> &args)
{
	std::vector<std::string> argv {kTool};
	argv.insert(argv.end(), args.begin(), args.end());
	return argv;
}

inline ProgramResult run_tool(const std::vector<std::string> &args)
{
	return run_program(tool_argv(args));
}

// A name one character too long for the handle, and what refuses it.
inline const std::string kLongName = "tovfake0123456789";
inline const std::string kLongNameRefused =
	"Error: interface name tovfake0123456789 is too long (at most 15 characters)!\n";

// The refusals of a command line: each bad one gets the usage text and
// status 255 (-1); long_name (a command line naming kLongName) gets the
// name refused and 255; with help, "-?" gets the usage text and 0.
inline void expect_refusals(const std::vector<std::vector<std::string>> &bad, const std::string &usage,
			    const std::vector<std::string> &long_name, bool help)
{
	for (const auto &args : bad) {
		ProgramResult r = run_tool(args);
		EXPECT_EQ(r.status, 255) << testing::PrintToString(args);
		EXPECT_EQ(r.out, usage) << testing::PrintToString(args);
	}
	ProgramResult r = run_tool(long_name);
	EXPECT_EQ(r.status, 255);
	EXPECT_EQ(r.out, kLongNameRefused);
	if (help) {
		r = run_tool({"-?"});
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.out, usage);
	}
}

// With the card refusing every request: device_open's own messages, then
// the program's line, the line naming the cause, and the status.
inline void expect_open_failure(FakeCard &card, const std::vector<std::string> &args,
				const std::string &line, int status)
{
	card.fail_requests(EOPNOTSUPP);
	ProgramResult r = run_tool(args);
	card.fail_requests(0);
	EXPECT_EQ(r.status, status);
	EXPECT_EQ(r.out, "Error: map_dev_mem(), ioctl failed! \n<Please make sure device " + kDev +
				 " is the right device>\n\nError: can not map device mem!\n" + line + "Cause: " + kDev +
				 " refused the request (Operation not supported): it is not a Virelan card, or not one "
				 "with what was asked\n");
}

// The usage text vr_rx and vr_tx share.
inline std::string stat_command_usage()
{
	return "Usage:\n    " + kTool + " <cmd> ...\n\n    -- cmd --: \n       <stat> <device> [interval]\n"
	       "stat -show current device running status in optional interval\n\n";
}

// How many times needle stands in text.
inline int count_of(const std::string &text, const std::string &needle)
{
	int n = 0;
	for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
		n++;
	return n;
}

// Starts the program, sends it SIGINT while it waits between two reports
// (blocked in ppoll; after its output shows `after`, when given), and
// collects its end.
inline ProgramResult ctrl_c_while_waiting(const std::vector<std::string> &args,
					  const std::string &after = "")
{
	Program p(tool_argv(args));
	EXPECT_TRUE(p.wait_for_out([&](const std::string &out) { return out.find(after) != std::string::npos; }));
	EXPECT_TRUE(p.wait_in_syscall(SYS_ppoll));
	p.send_signal(SIGINT);
	return p.finish();
}

// A run ended by Ctrl-C: exit status 0, and out is head followed by one
// or more whole reports.
inline void expect_whole_reports(const ProgramResult &r, const std::string &head,
				 const std::string &report)
{
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.signal, 0);
	const int reports = count_of(r.out, report);
	EXPECT_GE(reports, 1);
	std::string whole = head;
	for (int i = 0; i < reports; i++)
		whole += report;
	EXPECT_EQ(r.out, whole);
}

}  // namespace vr::test

#endif  // VR_TEST_TOOL_TEST_H
