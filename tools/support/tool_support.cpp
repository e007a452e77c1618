/*
 * Gives the command-line tools their option parsing, their stoppable report loop and their dump
 * output. The loop hangs on glob_loop_flag: catch_sigint sets it to 1, stop_loop clears it when
 * the signal comes, and nap and report_loop test it. A program therefore calls catch_sigint before
 * report_loop; with the flag still 0 no report is made.
 */
#include "tool_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "platform.h"
#include "vr_ring.h"

std::atomic<int> glob_loop_flag {0};

void stop_loop(int)
{
	glob_loop_flag = 0;
}

namespace vr::tool {

char *parse_options(int argc, char **argv, const OptionRules &rules,
		    const std::function<bool(int opt, char *arg)> &on_option, int &exit_status)
{
	char *dev_name = nullptr;
	bool ok = true, option_error = false;
	for (;;) {
		// getopt leaves optopt alone for an option it knows, "-?"
		// included, and sets it to the offending character otherwise.
		optopt = 0;
		const int opt = getopt(argc, argv, rules.optstring);
		if (opt == -1)
			break;
		if (opt == '?' && optopt == 0 && rules.help_option) {
			rules.usage(argv[0]);
			exit_status = 0;
			return nullptr;
		}
		if (opt == '?' || opt == ':')
			option_error = true;
		else if (opt == 'i')
			dev_name = optarg;
		else
			ok = ok && on_option(opt, optarg);
	}
	exit_status = kExitFail;
	// The count includes option words and their arguments, so "-i eth0" is 2. A wrong count or a
	// refused option outranks an unknown one and keeps kExitFail. The status is set on success
	// too, so it means something only when NULL is returned.
	if (rules.count_ok(argc - 1) && option_error && ok)
		exit_status = rules.option_error_status;
	if (!ok || option_error || !rules.count_ok(argc - 1) || dev_name == nullptr ||
	    (rules.dev_name_max > 0 && std::strlen(dev_name) > rules.dev_name_max)) {
		rules.usage(argv[0]);
		return nullptr;
	}
	return dev_name_fits(dev_name) ? dev_name : nullptr;
}

bool dev_name_fits(const char *dev_name)
{
	return platform::ifname_ok(dev_name);
}

void close_device(dev_handler &dh)
{
	if (dh.hw_vaddr == nullptr)
		return;
	for (int sid = 0; sid < VR_MAX_STREAMS; sid++) {
		if (dh.rx[sid] != nullptr)
			unmap_vaddr(dh.rx[sid], dh.drv_info->rx_mem_size);
		if (dh.tx[sid] != nullptr)
			unmap_vaddr(dh.tx[sid], dh.drv_info->tx_mem_size);
		if (dh.tcp_hdlr[sid] != nullptr)
			unmap_vaddr(dh.tcp_hdlr[sid], dh.drv_info->tcp_mem_size);
		// map_streams takes a non-null entry as already mapped, so a stale pointer left here would
		// be used again after a reopen.
		dh.rx[sid] = nullptr;
		dh.tx[sid] = nullptr;
		dh.tcp_hdlr[sid] = nullptr;
	}
	device_close(&dh);
}

int stream_count(__u32 reg_value)
{
	// The test is unsigned, so a register that reads all ones gives VR_MAX_STREAMS rather than -1.
	return reg_value > VR_MAX_STREAMS ? VR_MAX_STREAMS : static_cast<int>(reg_value);
}

void catch_sigint()
{
	sigset_t none;
	sigemptyset(&none);
	// A blocked SIGINT inherited from the parent process would otherwise keep Ctrl-C from reaching
	// the handler.
	pthread_sigmask(SIG_SETMASK, &none, nullptr);
	struct sigaction sa {};
	sa.sa_handler = stop_loop;
	sigemptyset(&sa.sa_mask);
	sa.sa_flags = 0;  // no restart: a SIGINT cuts a wait short
	sigaction(SIGINT, &sa, nullptr);
	glob_loop_flag = 1;
}

void catch_stop_signals()
{
	catch_sigint();
	struct sigaction sa {};
	sa.sa_handler = stop_loop;
	sigemptyset(&sa.sa_mask);
	sigaction(SIGTERM, &sa, nullptr);
}

bool parse_number(const char *text, long long lo, long long hi, long long *out)
{
	char *end = nullptr;
	errno = 0;
	const long long v = std::strtoll(text, &end, 10);
	// errno catches overflow, end == text an empty string and *end a tail as in "12x"; *out stays
	// untouched on a refusal.
	if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi)
		return false;
	*out = v;
	return true;
}

bool parse_interval(const char *text, int *out)
{
	long long v;
	if (!parse_number(text, INT32_MIN, INT32_MAX, &v))
		return false;
	*out = static_cast<int>(v);
	return true;
}

bool nap(int seconds)
{
	// SIGINT is held off between the flag test and the wait, and let in
	// only inside ppoll, so a Ctrl-C cannot slip between the two.
	sigset_t intr, open;
	sigemptyset(&intr);
	sigaddset(&intr, SIGINT);
	pthread_sigmask(SIG_BLOCK, &intr, &open);
	sigdelset(&open, SIGINT);
	timespec deadline {};
	clock_gettime(CLOCK_MONOTONIC, &deadline);
	// A fixed monotonic deadline keeps the total right when some other signal interrupts ppoll and
	// the loop waits again.
	deadline.tv_sec += seconds;
	while (glob_loop_flag) {
		timespec now {};
		clock_gettime(CLOCK_MONOTONIC, &now);
		timespec left {deadline.tv_sec - now.tv_sec, deadline.tv_nsec - now.tv_nsec};
		// Borrows a second: 10.2 minus 9.7 first gives 1 s and -500000000 ns, which becomes 0 s
		// and 500000000 ns.
		if (left.tv_nsec < 0) {
			left.tv_sec -= 1;
			left.tv_nsec += 1000000000L;
		}
		if (left.tv_sec < 0)
			break;
		if (ppoll(nullptr, 0, &left, &open) == 0)
			break;  // the whole time has passed
	}
	// A SIGINT still pending is delivered here, before the flag is read for the result.
	pthread_sigmask(SIG_UNBLOCK, &intr, nullptr);
	return glob_loop_flag != 0;
}

bool report_loop(dev_handler &dh, int interval, int first_wait, const std::function<bool()> &report)
{
	if (first_wait > 0 && !nap(first_wait))
		return true;
	while (glob_loop_flag) {
		// A card that has gone would only show the memory it left.
		if (device_alive(&dh) != 1) {
			std::fflush(stdout);
			return false;
		}
		const bool ok = report();
		std::fflush(stdout);
		// A failed report just ends the loop; the result is false only for a card that has gone.
		if (!ok || interval <= 0 || !nap(interval))
			break;
	}
	return true;
}

FILE *private_temp_file()
{
	const char *env = std::getenv("TMPDIR");
	const std::string dir = env != nullptr && *env != '\0' ? env : "/tmp";
	int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
	// EOPNOTSUPP comes from a file system without O_TMPFILE, EISDIR from a kernel without it;
	// other errors, such as a missing directory, are final.
	if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR)) {
		// No unnamed files here: a fresh name, gone again at once.
		std::string name = dir + "/.vr_dump.XXXXXX";
		fd = ::mkostemp(name.data(), O_CLOEXEC);
		if (fd >= 0)
			::unlink(name.c_str());
	}
	if (fd < 0)
		return nullptr;
	FILE *f = ::fdopen(fd, "w+");
	if (f == nullptr) {
		// close may overwrite the errno that the caller is to see.
		const int err = errno;
		::close(fd);
		errno = err;
	}
	return f;
}

void print_file(FILE *f)
{
	std::fflush(stdout);
	// A stream just written to must be repositioned before it is read.
	std::rewind(f);
	char buf[8192];
	for (size_t n; (n = std::fread(buf, 1, sizeof(buf), f)) > 0;)
		std::fwrite(buf, 1, n, stdout);
	std::fflush(stdout);
}

__u32 ring_distance(__u32 from, __u32 to, __u32 size)
{
	return size == 0 ? 0 : vr_ring_pending(to, from, size);
}

namespace {

void stat_usage(const char *prog)
{
	std::puts("Usage:");
	std::printf("    %s <cmd> ...\n\n", prog);
	std::puts("    -- cmd --: ");
	std::puts("       <stat> <device> [interval]");
	std::puts("stat -show current device running status in optional interval");
	std::puts("");
}

}  // namespace

int run_stat_command(int argc, char **argv, int (*run)(char *dev_name, int interval))
{
	if ((argc != 3 && argc != 4) || std::strcmp(argv[1], "stat") != 0) {
		stat_usage(argv[0]);
		return kExitFail;
	}
	if (!dev_name_fits(argv[2]))
		return kExitFail;
	// Text that is not a number becomes 0 here, as if no interval were given.
	return run(argv[2], argc == 4 ? std::atoi(argv[3]) : 0);
}

}  // namespace vr::tool
