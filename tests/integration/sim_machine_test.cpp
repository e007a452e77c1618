// The virtual machine through its real command: start, status, stop, the
// files it keeps, refusals, and what it leaves after a crash.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "sim_machine.h"

namespace {

using vr::test::ProgramResult;
using vr::test::SimMachine;

bool has(const std::string &text, const std::string &part)
{
	return text.find(part) != std::string::npos;
}

// lstat looks at the entry itself, so a symbolic link whose target is gone still counts as
// present. A failing call of whatever kind, not just a missing file, reads as absent.
bool exists(const std::string &path)
{
	struct stat st {};
	return ::lstat(path.c_str(), &st) == 0;
}

// Entries of /dev/shm a machine of this name owns.
int memory_dirs(const std::string &name)
{
	// A /dev/shm that cannot be opened gives 0, the same as one with no matching entry.
	int n = 0;
	DIR *d = ::opendir("/dev/shm");
	if (d == nullptr)
		return 0;
	// The closing dot ends the name, so a machine called NAME does not count the entries of
	// NAME-b, which a later test starts beside it.
	const std::string prefix = "virelan-" + name + ".";
	// rfind with position 0 can match only at the start of the entry, which makes it a prefix
	// test; the bool adds 0 or 1.
	while (dirent *e = ::readdir(d))
		n += std::string(e->d_name).rfind(prefix, 0) == 0;
	::closedir(d);
	return n;
}

TEST(SimMachine, StartPrintsTheModulesSetUpAndStopLeavesNothing)
{
	SimMachine m;
	ASSERT_TRUE(m.ok()) << m.start_result().err << m.start_result().out;
	const std::string &out = m.start_result().out;
	// Each text is searched for on its own, so the order in which the modules print is not
	// checked. The blanks before some newlines are part of the match.
	for (const char *line :
	     {"<6>virelan is initialized now\n", "initializing flash info ....\npage_num = 32\n",
	      "initializing driver info ....\npage_num = 2\n", "\ninitializing rx ....\nrx stream num = 2, buf page num = 1025 \n",
	      "\ninitializing tx ....\ntx stream num = 3, buf page num = 1025\n", "initializing rule ....\nrule filter page_num = 8225\n",
	      "initializing port ....\nport filter page_num = 9\n", "initializing tcp ....\ntcp stream num = 2, buf page num = 33 \n",
	      "initializing regex ....\nregex page_num = 4181\n"})
		EXPECT_TRUE(has(out, line)) << line;
	EXPECT_TRUE(has(out, "virelan-sim: machine " + m.name() + " running (pid ")) << out;
	EXPECT_TRUE(has(out, "interfaces: tov0\n")) << out;
	EXPECT_TRUE(exists(m.run_dir() + "/tov0.ctl"));
	EXPECT_TRUE(exists(m.run_dir() + "/" + m.name() + ".sock"));
	EXPECT_EQ(memory_dirs(m.name()), 1);
	// st_mode also carries the file type, so the mask keeps just the permission bits: 0600 is read
	// and write for the owner and nothing for others.
	struct stat st {};
	ASSERT_EQ(::stat((m.run_dir() + "/tov0.ctl").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0600u);

	ProgramResult status = m.sim({"status"});
	EXPECT_EQ(status.status, 0) << status.err;
	EXPECT_TRUE(has(status.out, "card 0: tov0 76:72:00:00:00:01, no TAP, rx streams 2, tx streams 3\n"))
		<< status.out;

	ProgramResult stop = m.stop();
	EXPECT_EQ(stop.status, 0) << stop.err;
	EXPECT_EQ(stop.out, "virelan-sim: machine " + m.name() + " stopped\n");
	// Fetched after the stop, because the lines wanted here are the ones printed while the module
	// is removed.
	const std::string log = m.log();
	EXPECT_TRUE(has(log, "removing rx ....\n")) << log;
	EXPECT_TRUE(has(log, "removing driver info ....\n"));
	EXPECT_TRUE(has(log, "<6>virelan is exited now\n"));
	EXPECT_FALSE(exists(m.run_dir() + "/tov0.ctl"));
	EXPECT_FALSE(exists(m.run_dir() + "/" + m.name() + ".sock"));
	EXPECT_FALSE(exists(m.run_dir() + "/" + m.name() + ".pid"));
	EXPECT_EQ(memory_dirs(m.name()), 0);

	// With the machine gone, the same command has to fail and name the machine, rather than report
	// an empty one.
	ProgramResult again = m.sim({"status"});
	EXPECT_NE(again.status, 0);
	EXPECT_TRUE(has(again.err, "virelan-sim: no machine " + m.name() + " is running")) << again.err;
}

TEST(SimMachine, ASecondMachineOfTheSameNameIsRefused)
{
	SimMachine m;
	ASSERT_TRUE(m.ok()) << m.start_result().err;
	// The second start repeats the fixture's default options, so the name already in use is what
	// gets it refused, not a difference in its arguments.
	std::vector<std::string> args = {"start"};
	for (const std::string &a : SimMachine::defaults())
		args.push_back(a);
	ProgramResult second = m.sim(args);
	EXPECT_NE(second.status, 0);
	// The whole of standard error is compared, so an extra line fails too; the pid must be that of
	// the machine already running.
	EXPECT_EQ(second.err,
		  "virelan-sim: machine " + m.name() + " is already running (pid " + std::to_string(m.pid()) + ")\n");
	EXPECT_EQ(memory_dirs(m.name()), 1);  // nothing of the second one stays
	EXPECT_EQ(m.sim({"status"}).status, 0);  // the first runs on
}

TEST(SimMachine, WhatADeadMachineLeftIsCleanedAtTheNextStart)
{
	SimMachine m;
	ASSERT_TRUE(m.ok()) << m.start_result().err;
	const pid_t first = m.pid();
	ASSERT_GT(first, 0);
	// SIGKILL cannot be caught, so the machine gets no chance to remove its own files and memory.
	ASSERT_EQ(::kill(first, SIGKILL), 0);
	// Signal 0 delivers nothing and only asks whether the process exists. The wait is at most 250
	// x 20 ms = 5 s.
	for (int i = 0; i < 250 && ::kill(first, 0) == 0; i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	// The leftovers must really be there before the next start, or the test would pass without any
	// cleaning having been done.
	ASSERT_EQ(memory_dirs(m.name()), 1);
	ASSERT_TRUE(exists(m.run_dir() + "/tov0.ctl"));

	std::vector<std::string> args = {"start"};
	for (const std::string &a : SimMachine::defaults())
		args.push_back(a);
	ProgramResult again = m.sim(args);
	ASSERT_EQ(again.status, 0) << again.err;
	// pid() has to follow the restart, which is why the old value was saved in first before the
	// kill.
	EXPECT_NE(m.pid(), first);
	EXPECT_EQ(memory_dirs(m.name()), 1);  // the old one removed, the new one there
	EXPECT_EQ(m.sim({"status"}).status, 0);
}

TEST(SimMachine, AConfigFileGivesOptionsAndSigtermIsACleanStop)
{
	const std::string conf = "/tmp/vr-sim-conf-" + std::to_string(::getpid());
	// The unnamed stream is destroyed at the end of this statement, which flushes and closes the
	// file before the machine reads it. The param line has a second equals sign that must stay in
	// the value: it has to arrive as rx_stream_num=3.
	std::ofstream(conf) << "# a machine with three receive streams\n"
			       "ram = 768M\n"
			       "no-tap\n"
			       "param = rx_stream_num=3   # one more than the fixture's\n"
			       "port = 1:loopback\n";
	SimMachine m({"--config", conf});
	::unlink(conf.c_str());
	ASSERT_TRUE(m.ok()) << m.start_result().err;
	ProgramResult status = m.sim({"status"});
	// The card shows one tx stream more than rx streams: 3 gives 4 here, as 2 gives 3 with the
	// fixture's defaults.
	EXPECT_TRUE(has(status.out, "rx streams 3, tx streams 4\n")) << status.out;
	EXPECT_TRUE(has(status.out, "    1:loopback\n")) << status.out;

	// Saved now, since the pid file is expected to be gone once the machine has stopped.
	const pid_t pid = m.pid();
	ASSERT_GT(pid, 0);
	// The pid file holds the process id alone: the usual way to stop a
	// daemon works.
	const ProgramResult kill = vr::test::run_program(
		{"/bin/sh", "-c", "kill $(cat " + m.run_dir() + "/" + m.name() + ".pid)"});
	EXPECT_EQ(kill.status, 0) << kill.err;
	// The local result named kill hides the system call, so the :: is required here and below. Up
	// to 500 x 20 ms = 10 s are allowed for the module to unload.
	for (int i = 0; i < 500 && ::kill(pid, 0) == 0; i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	EXPECT_NE(::kill(pid, 0), 0) << "the machine did not end on SIGTERM";
	EXPECT_TRUE(has(m.log(), "removing regex ....\n"));
	EXPECT_TRUE(has(m.log(), "<6>virelan is exited now\n"));
	EXPECT_FALSE(exists(m.run_dir() + "/" + m.name() + ".pid"));
	EXPECT_EQ(memory_dirs(m.name()), 0);
}

// A machine of another name that would play an interface already played
// in the run directory is refused before the module loads, and leaves
// nothing behind.
TEST(SimMachine, AnInterfaceTakenInTheRunDirectoryIsRefusedBeforeTheModuleLoads)
{
	SimMachine m;
	ASSERT_TRUE(m.ok()) << m.start_result().err;
	const std::string other = m.name() + "-b";
	// Built by hand rather than through m.sim(), because this start needs a different name
	// together with the first machine's run directory.
	std::vector<std::string> argv = {vr::test::bin("sim/virelan-sim"), "start", "--name", other, "--run-dir", m.run_dir()};
	for (const std::string &a : SimMachine::defaults())
		argv.push_back(a);
	const ProgramResult second = vr::test::run_program(argv);
	EXPECT_NE(second.status, 0);
	EXPECT_EQ(second.err, "virelan-sim: interface tov0 is already played by a running machine (" + m.run_dir() +
				      "/tov0.ctl)\n");
	// The module prints this line when it loads, so its absence shows that the refusal came
	// earlier.
	EXPECT_FALSE(has(second.out, "virelan is initialized")) << second.out;
	EXPECT_EQ(memory_dirs(other), 0);
	for (const char *suffix : {".pid", ".mem", ".log", ".sock"})
		EXPECT_FALSE(exists(m.run_dir() + "/" + other + suffix)) << suffix;
	EXPECT_EQ(m.sim({"status"}).status, 0);  // the first runs on
}

// A start that fails makes no run directory either (and keeps a log it
// appends to as it was).
TEST(SimMachine, AFailedStartLeavesNoRunDirectoryAndTheLogAsItWas)
{
	// mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
	// pointer to a literal.
	char dir[] = "/tmp/vr-sim-fresh-XXXXXX";
	ASSERT_NE(::mkdtemp(dir), nullptr);
	// Only the parent exists; the run directory itself is left for the start to make.
	const std::string fresh = std::string(dir) + "/run";
	{
		// More memory than the host can hold is what makes both starts in this test fail.
		SimMachine m({"--run-dir", fresh, "--ram", "1T"});
		EXPECT_NE(m.start_result().status, 0);
		// Checked while m is still in scope, so the failed start itself must have left nothing,
		// whatever the destructor does.
		EXPECT_FALSE(exists(fresh));
	}
	const std::string log = std::string(dir) + "/kept.log";
	std::ofstream(log) << "an earlier run\n";
	{
		SimMachine m({"--log", log, "--ram", "1T"});
		EXPECT_NE(m.start_result().status, 0);
	}
	// Read after the block has ended, so the destructor of the failed machine has run as well. The
	// text must be neither cut nor added to.
	std::ifstream in(log);
	std::stringstream text;
	text << in.rdbuf();
	EXPECT_EQ(text.str(), "an earlier run\n");
	::unlink(log.c_str());
	::rmdir(dir);
}

// `virelan-sim port` names files from where it runs, and a file name may
// hold blanks, commas and quotes; the status says a port's sources have
// ended only for a port that has sources.
TEST(SimMachine, PortFilesAreTheCallersAndMayHoldAnyCharacter)
{
	SimMachine m({"--up"});
	ASSERT_TRUE(m.ok()) << m.start_result().err;
	char dir[] = "/tmp/vr-sim-ports-XXXXXX";
	ASSERT_NE(::mkdtemp(dir), nullptr);
	const std::string d = dir;
	std::vector<std::vector<uint8_t>> frames;
	for (uint32_t i = 0; i < 10; i++)
		frames.push_back(vr::test::ipv4_frame(0x0A000001, 0x0A000002, 1000, 80, 17, 100, i));
	ASSERT_TRUE(vr::test::write_pcap(d + "/ten.pcap", frames));
	// Runs `virelan-sim port <spec>` in the directory d.
	auto port_in_dir = [&](const std::string &spec) {
		// The shell takes d as $0 and the rest as "$@", so the spec reaches the program as one
		// argument with its blanks and quotes untouched. A failed cd skips the program and gives a
		// non-zero status.
		return vr::test::run_program({"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", d, vr::test::bin("sim/virelan-sim"),
					      "port", spec, "--name", m.name(), "--run-dir", m.run_dir()});
	};
	// spec is what the caller passes, shown is the form echoed back with the full path, and file
	// is what must then exist; it is empty for the replay, which creates nothing.
	struct Case {
		std::string spec, shown, file;
	};
	// Two layers of escaping meet here. In the last case the program receives say\"hi\" \\.pcap
	// and must create the file say"hi" \.pcap, then echo the path quoted with its escapes put
	// back. The plain path of the first case is echoed without quotes.
	const Case cases[] = {
		{"2:replay:ten.pcap", "2:replay:" + d + "/ten.pcap", ""},
		{"1:capture:\"out, 1.pcap\"", "1:capture:\"" + d + "/out, 1.pcap\"", d + "/out, 1.pcap"},
		{"3:capture:say\\\"hi\\\" \\\\.pcap", "3:capture:\"" + d + "/say\\\"hi\\\" \\\\.pcap\"",
		 d + "/say\"hi\" \\.pcap"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.spec);
		const ProgramResult r = port_in_dir(c.spec);
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.out, "ok: " + c.shown + "\n");
		if (!c.file.empty()) {
			EXPECT_TRUE(exists(c.file));
		}
	}
	// The ten frames have gone in on port 2 (the interface is up).
	std::string status;
	// Polls for up to 200 x 50 ms = 10 s, as the replay runs on after the port command has
	// returned.
	for (int i = 0; i < 200; i++) {
		status = m.sim({"status"}).out;
		if (has(status, "(its sources have ended)"))
			break;
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
	}
	EXPECT_TRUE(has(status, "    2:replay:" + d + "/ten.pcap\n    (its sources have ended)\n")) << status;
	// The first and last positions are equal only if the text occurs once, so the capture ports 1
	// and 3 do not show it. The check above has already ruled out its being absent.
	EXPECT_EQ(status.find("(its sources have ended)"), status.rfind("(its sources have ended)")) << status;

	// The capture ports are let go before the loop below deletes the files they write to.
	EXPECT_EQ(m.sim({"port", "--detach", "1"}).status, 0);
	EXPECT_EQ(m.sim({"port", "--detach", "3"}).status, 0);
	for (const std::string &f : vr::test::dir_entries(d))
		::unlink((d + "/" + f).c_str());
	::rmdir(dir);
}

TEST(SimMachine, AConfigFileLineItCannotTakeIsNamed)
{
	const std::string conf = "/tmp/vr-sim-conf-bad-" + std::to_string(::getpid());
	std::ofstream(conf) << "ram = 768M\n\ncards = many\n";
	SimMachine m({"--config", conf});
	::unlink(conf.c_str());
	EXPECT_NE(m.start_result().status, 0);
	EXPECT_EQ(m.start_result().err,
		  "virelan-sim: " + conf + ":3: --cards: \"many\" is not a number of cards from 1 to 8\n");
}

// label becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores. message need only occur somewhere in standard error. GoogleTest finds PrintTo and
// prints the label instead of the object's raw bytes.
struct BadStart {
	const char *label;
	std::vector<std::string> args;
	std::string message;  // on standard error
	friend void PrintTo(const BadStart &b, std::ostream *os) { *os << b.label; }
};

// A machine name that makes the control socket's path too long, standing
// for kLongName in a test's arguments.
constexpr const char *kLongName = "@long-name";

// A capture whose second frame is cut short, written for the test that
// names it (kTruncated in its arguments) and removed after it.
constexpr const char *kTruncated = "@truncated.pcap";

std::string write_truncated_pcap(const std::string &dir)
{
	const std::string path = dir + "/truncated.pcap";
	std::vector<std::vector<uint8_t>> frames;
	for (uint32_t i = 0; i < 4; i++)
		frames.push_back(vr::test::ipv4_frame(0x0A000001, 0x0A000002, 1000, 80, 17, 100, i));
	vr::test::write_pcap(path, frames);
	// A pcap file has a 24-byte header and 16 bytes before each frame. The cut at 24 + 16 + 100 +
	// 16 + 50 = 206 bytes keeps the first frame whole and half of the second; the last two are
	// gone.
	EXPECT_EQ(::truncate(path.c_str(), 24 + 16 + 100 + 16 + 50), 0);
	return path;
}

class SimRefusal : public ::testing::TestWithParam<BadStart> {};

TEST_P(SimRefusal, SaysWhyAndLeavesNothing)
{
	const BadStart &c = GetParam();
	char dir[] = "/tmp/vr-sim-input-XXXXXX";
	ASSERT_NE(::mkdtemp(dir), nullptr);
	std::vector<std::string> args = c.args;
	std::string long_name = "t";
	// With 120 x's the name alone exceeds the 108 bytes Linux allows for a Unix socket path,
	// whatever the run directory.
	long_name.append(std::to_string(::getpid())).append("-").append(120, 'x');
	for (std::string &a : args) {
		// This one may sit inside an argument: 0:replay:@truncated.pcap keeps its first part and
		// gets the real path. The long name below has to be the whole argument.
		if (const size_t at = a.find(kTruncated); at != std::string::npos)
			a.replace(at, std::strlen(kTruncated), write_truncated_pcap(dir));
		if (a == kLongName)
			a = long_name;
	}
	SimMachine m(args);
	::unlink((std::string(dir) + "/truncated.pcap").c_str());
	::rmdir(dir);
	EXPECT_NE(m.start_result().status, 0);
	EXPECT_TRUE(has(m.start_result().err, c.message)) << m.start_result().err;
	// Nothing is left: no memory, and nothing in the run directory (no
	// pid file, socket or log).
	EXPECT_EQ(memory_dirs(m.name()), 0);
	// Counted separately, since the case that passes its own --name may have used that name rather
	// than m.name().
	EXPECT_EQ(memory_dirs(long_name), 0);
	EXPECT_EQ(vr::test::dir_entries(m.run_dir()), std::vector<std::string> {});
}

// Arguments without dashes, such as rx_stream_num=65, are parameters for the module. Those cases
// expect its own messages, indented beneath the program's line; -22 is -EINVAL on Linux.
INSTANTIATE_TEST_SUITE_P(
	Cases, SimRefusal,
	::testing::Values(
		BadStart {"unknown_option", {"--bogus"}, "virelan-sim: --bogus: unknown option"},
		BadStart {"too_much_ram", {"--ram", "1T"}, "can hold"},
		BadStart {"port_out_of_range", {"--port", "5:loopback"}, "port must be 0..3"},
		BadStart {"no_such_kind", {"--port", "0:teleport"}, "kind must be replay, capture, gen, loopback or live"},
		BadStart {"missing_pcap", {"--port", "0:replay:/nonexistent/x.pcap"}, "/nonexistent/x.pcap"},
		BadStart {"truncated_pcap", {"--port", std::string("0:replay:") + kTruncated}, "truncated"},
		BadStart {"generator_without_flows", {"--port", "0:gen,flows=0"}, "bad value for flows"},
		BadStart {"too_many_cards", {"--cards", "9"}, "a number of cards from 1 to 8"},
		BadStart {"config_that_never_ends", {"--config", "/dev/zero"},
			  "virelan-sim: config file /dev/zero is not a regular file\n"},
		BadStart {"config_that_is_a_directory", {"--config", "/"}, "virelan-sim: config file / is not a regular file\n"},
		BadStart {"name_too_long_for_its_socket", {"--name", kLongName}, "give a shorter --name or --run-dir"},
		// The module's own reason, on the terminal even when quiet.
		BadStart {"stream_count_out_of_range", {"--quiet", "rx_stream_num=65"},
			  "virelan-sim: the module's load failed (-22):\n"
			  "    virelan: invalid parameter rx_stream_num=65, it must be 1..64\n"},
		BadStart {"regions_larger_than_ram", {"rx_stream_buf_size=1000"},
			  "virelan-sim: the module did not take card 0:\n    Error: can not allocate mem for rx!\n"
			  "    Reload driver with minor parameters or reboot!\n"},
		BadStart {"allocator_failing", {"--alloc-order", "shuffled", "--alloc-fail-after", "3"},
			  "the module did not take card 0:\n    Error: can not allocate mem for rx!\n"
			  "    Reload driver with minor parameters or reboot!\n    Cannot alloc enough mem for nic, aborting.\n"}),
	[](const auto &info) { return std::string(info.param.label); });

}  // namespace
