// virelan-sim: a virtual machine with Virelan cards, running the module's
// own code, so that the libraries and tools work on any Linux machine.
//
//   virelan-sim start [options] [name=value ...]
//   virelan-sim stop | status | port ... | help
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "control.h"
#include "machine.h"
#include "options.h"
#include "platform.h"

namespace {

using vr::sim::Machine;
using vr::sim::MachineOptions;

// The signal handler takes no argument of ours, so it finds the machine through this global. It is
// set before the handlers are installed, and the foreground path clears it before its Machine goes
// out of scope.
vr::sim::Machine *g_machine = nullptr;

void on_signal(int)
{
	if (g_machine != nullptr)
		g_machine->request_stop();
}

// The zeroed flags leave SA_RESTART out, so a blocking call that a stop signal interrupts returns
// EINTR. With SIGPIPE ignored, a write to a pipe or socket whose reader has gone fails with an
// error and does not kill the machine.
void catch_stop_signals()
{
	struct sigaction sa {};
	sa.sa_handler = on_signal;
	::sigaction(SIGINT, &sa, nullptr);
	::sigaction(SIGTERM, &sa, nullptr);
	::signal(SIGPIPE, SIG_IGN);
}

std::string joined(const std::vector<std::string> &v)
{
	std::string s;
	for (const auto &x : v)
		s += (s.empty() ? "" : " ") + x;
	return s.empty() ? "(none)" : s;
}

// Messages from a starting daemon to the command that started it: a type
// byte ('L' a log text, 'O' started, 'E' failed) and a length.
void send_msg(int fd, char type, const std::string &text)
{
	// The length goes out in host byte order, since both ends are the same program across a fork.
	// 'E' with "bad" makes 8 bytes: the type, 4 of length and 3 of text.
	uint32_t len = static_cast<uint32_t>(text.size());
	std::string m(1, type);
	m.append(reinterpret_cast<const char *>(&len), sizeof(len));
	m += text;
	(void)!::write(fd, m.data(), m.size());
}

// A pipe may hand over fewer bytes than asked for, so this reads on until n have come. End of file
// and errors both give false, and the buffer may then be partly filled.
bool read_full(int fd, void *buf, size_t n)
{
	auto *p = static_cast<char *>(buf);
	while (n > 0) {
		const ssize_t r = ::read(fd, p, n);
		if (r < 0 && errno == EINTR)
			continue;
		if (r <= 0)
			return false;
		p += r;
		n -= static_cast<size_t>(r);
	}
	return true;
}

int start_foreground(const MachineOptions &o)
{
	Machine m(o);
	// Set before the handlers go in, so that a Ctrl-C while the module is still loading already
	// reaches request_stop.
	g_machine = &m;
	catch_stop_signals();
	std::string error;
	auto progress = [&](const std::string &text) {
		if (!o.quiet) {
			std::fputs(text.c_str(), stdout);
			std::fflush(stdout);
		}
	};
	if (!m.start(&error, progress)) {
		std::fprintf(stderr, "virelan-sim: %s\n", error.c_str());
		g_machine = nullptr;
		return 1;
	}
	std::printf("virelan-sim: machine %s running (pid %d), interfaces: %s\n", o.name.c_str(),
		    static_cast<int>(::getpid()), joined(m.interfaces()).c_str());
	std::fflush(stdout);
	m.run();
	m.stop();
	g_machine = nullptr;
	std::printf("virelan-sim: machine %s stopped\n", o.name.c_str());
	return 0;
}

// The machine is built in the child, after the fork, because threads do not survive one. The
// parent only relays the child's messages: any number of 'L', then one 'O' or 'E' that decides its
// exit status.
int start_daemon(const MachineOptions &o)
{
	int pipefd[2];
	if (::pipe2(pipefd, O_CLOEXEC) != 0) {
		std::perror("virelan-sim: pipe");
		return 1;
	}
	// Without this the child would inherit a copy of any text still waiting in the stdio buffers.
	std::fflush(nullptr);
	const pid_t pid = ::fork();
	if (pid < 0) {
		std::perror("virelan-sim: fork");
		return 1;
	}
	if (pid == 0) {
		::close(pipefd[0]);
		::setsid();
		const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
		::dup2(null, STDIN_FILENO);
		::dup2(null, STDOUT_FILENO);
		::dup2(null, STDERR_FILENO);
		Machine m(o);
		g_machine = &m;
		catch_stop_signals();
		std::string error;
		const bool ok = m.start(&error, [&](const std::string &t) { send_msg(pipefd[1], 'L', t); });
		if (!ok) {
			send_msg(pipefd[1], 'E', error);
			::_exit(1);
		}
		// This message lets the starting command return. The list travels as text because the
		// parent has no Machine to ask.
		send_msg(pipefd[1], 'O', joined(m.interfaces()));
		::close(pipefd[1]);
		m.run();
		m.stop();
		// _exit runs no destructors and flushes no stdio buffers, so the orderly shutdown rests on
		// m.stop() above.
		g_machine = nullptr;
		::_exit(0);
	}
	::close(pipefd[1]);
	// The parent has closed its own write end, so if the child dies the read below sees end of
	// file; with that end open it would wait for ever.
	for (;;) {
		char type;
		uint32_t len;
		if (!read_full(pipefd[0], &type, 1) || !read_full(pipefd[0], &len, sizeof(len))) {
			int status = 0;
			::waitpid(pid, &status, 0);
			std::fprintf(stderr, "virelan-sim: the machine ended while starting (see its log)\n");
			return 1;
		}
		std::string text(len, '\0');
		// A text cut short means the child has gone. The next header read then fails and reports
		// it.
		if (len > 0 && !read_full(pipefd[0], text.data(), len))
			continue;
		if (type == 'L') {
			if (!o.quiet)
				std::fputs(text.c_str(), stdout);
		} else if (type == 'O') {
			std::printf("virelan-sim: machine %s running (pid %d), interfaces: %s\n", o.name.c_str(),
				    static_cast<int>(pid), text.c_str());
			return 0;
		} else {
			::waitpid(pid, nullptr, 0);
			std::fprintf(stderr, "virelan-sim: %s\n", text.c_str());
			return 1;
		}
	}
}

// --name and --run-dir, the options every command but start takes.
struct Target {
	// Same default as in MachineOptions, so a machine started without --name is found without it
	// too.
	std::string name = "virelan-sim";
	std::string run_dir;
	std::vector<std::string> rest;
};

bool parse_target(const std::vector<std::string> &args, Target *t, std::string *error)
{
	for (size_t i = 0; i < args.size(); i++) {
		const std::string &a = args[i];
		// Takes both "--name N" and "--name=N", stepping i over the extra word in the first form.
		// A "--name" with nothing after it matches neither and lands in rest, which makes main
		// refuse a stop or status.
		auto value = [&](const char *opt, std::string *out) {
			const std::string prefix = std::string(opt) + "=";
			if (a == opt && i + 1 < args.size()) {
				*out = args[++i];
				return true;
			}
			if (a.rfind(prefix, 0) == 0) {
				*out = a.substr(prefix.size());
				return true;
			}
			return false;
		};
		if (value("--name", &t->name) || value("--run-dir", &t->run_dir))
			continue;
		t->rest.push_back(a);
	}
	if (t->run_dir.empty())
		t->run_dir = vr::platform::run_dir();
	if (t->name.empty() || t->name.find('/') != std::string::npos) {
		*error = "bad machine name";
		return false;
	}
	return true;
}

// Returns an exit status, not a bool: 0 means that the command was delivered and *reply filled.
int ask(const Target &t, const std::string &cmd, std::string *reply)
{
	std::string error;
	if (!vr::sim::send_command(Machine::sock_path(t.run_dir, t.name), cmd, reply, &error)) {
		std::fprintf(stderr, "virelan-sim: no machine %s is running (%s)\n", t.name.c_str(),
			     Machine::sock_path(t.run_dir, t.name).c_str());
		return 1;
	}
	return 0;
}

// True while a machine holds the pid file's lock.
bool machine_running(const Target &t)
{
	const int fd = ::open(Machine::pid_path(t.run_dir, t.name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
	if (fd < 0)
		return false;
	// A shared lock is refused only while someone holds an exclusive one. Being shared, two probes
	// at once do not take each other for a machine; closing the descriptor drops the lock again.
	const bool locked = ::flock(fd, LOCK_SH | LOCK_NB) != 0;
	::close(fd);
	return locked;
}

int cmd_stop(const Target &t)
{
	std::string reply;
	if (ask(t, "stop", &reply) != 0)
		return 1;
	// Removal kills the processes still attached, 300 ms apart, and frees
	// every region: give it time.
	for (int i = 0; i < 1200 && machine_running(t); i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
	// Asked again because the loop also ends when its 1200 rounds of 100 ms, 120 seconds, are used
	// up.
	if (machine_running(t)) {
		std::fprintf(stderr, "virelan-sim: machine %s did not stop within two minutes\n", t.name.c_str());
		return 1;
	}
	std::printf("virelan-sim: machine %s stopped\n", t.name.c_str());
	return 0;
}

int cmd_reply(const Target &t, const std::string &cmd)
{
	std::string reply;
	if (ask(t, cmd, &reply) != 0)
		return 1;
	// The machine marks a failure only by the "error:" at the start of its reply, which picks both
	// the stream and the exit status.
	std::fputs(reply.c_str(), reply.rfind("error:", 0) == 0 ? stderr : stdout);
	return reply.rfind("error:", 0) == 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv)
{
	std::vector<std::string> args(argv + 1, argv + argc);
	if (args.empty() || args[0] == "help" || args[0] == "--help" || args[0] == "-h") {
		std::fputs(vr::sim::usage_text(), args.empty() ? stderr : stdout);
		return args.empty() ? 2 : 0;
	}
	const std::string verb = args[0];
	args.erase(args.begin());
	std::string error;
	if (verb == "start") {
		MachineOptions o;
		if (!vr::sim::parse_start_args(args, &o, &error)) {
			std::fprintf(stderr, "virelan-sim: %s\n", error.c_str());
			return 2;
		}
		return o.foreground ? start_foreground(o) : start_daemon(o);
	}
	Target t;
	if (!parse_target(args, &t, &error)) {
		std::fprintf(stderr, "virelan-sim: %s\n", error.c_str());
		return 2;
	}
	if (verb == "stop" && t.rest.empty())
		return cmd_stop(t);
	if (verb == "status" && t.rest.empty())
		return cmd_reply(t, "status");
	if (verb == "port" && t.rest.size() == 1) {
		// A file is named from where the command runs, not from where the
		// machine runs.
		vr::sim::PortSpec spec;
		if (!vr::sim::parse_port_spec(t.rest[0], &spec, &error) || !vr::sim::resolve_port_file(&spec, &error)) {
			std::fprintf(stderr, "error: %s\n", error.c_str());
			return 1;
		}
		// Sends the text as resolve_port_file left it: "0:replay:a.pcap" given in /tmp goes out as
		// "port 0:replay:/tmp/a.pcap".
		return cmd_reply(t, "port " + spec.text);
	}
	if (verb == "port" && t.rest.size() == 2 && t.rest[0] == "--detach")
		return cmd_reply(t, "detach " + t.rest[1]);
	std::fputs(vr::sim::usage_text(), stderr);
	return 2;
}
