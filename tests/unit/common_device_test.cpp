// The device handle and the mapping functions, through the real code path:
// control requests reach the test double of a card over its control socket
// (or the kernel, for interfaces that are not ours).
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common_utils.h"
#include "ctl_socket_proto.h"
#include "fake_card.h"
#include "platform.h"
#include "range_request.h"
#include "rx_utils.h"

namespace {

using vr::test::capture_stderr;
using vr::test::capture_stdout;
using vr::test::FakeCard;

class DeviceTest : public ::testing::Test {
protected:
	void SetUp() override { ASSERT_TRUE(card.ok()) << card.error(); }
	void TearDown() override { device_close(&dh); }

	int open_card(const char *name)
	{
		int rc = 0;
		out = capture_stdout([&] { rc = device_open(const_cast<char *>(name), &dh); });
		return rc;
	}

	FakeCard card {"tovfake0"};
	dev_handler dh {};
	std::string out;
};

bool all_zero(const dev_handler &dh)
{
	const auto *p = reinterpret_cast<const unsigned char *>(&dh);
	return std::all_of(p, p + sizeof(dh), [](unsigned char c) { return c == 0; });
}

TEST_F(DeviceTest, OpenMapsTheThreeRangesOfTheCard)
{
	card.set_reg64(VR_REG_IDENTITY, 0x1122334455667788ull);
	card.flash_info()->used_info.dev_id[0] = 0x0102;
	card.drv_info()->rule_enable = 1;

	ASSERT_EQ(open_card("tovfake0"), 1);
	EXPECT_EQ(out, "");
	EXPECT_STREQ(dh.dev_name, "tovfake0");
	ASSERT_NE(dh.hw_vaddr, nullptr);
	EXPECT_EQ(*reinterpret_cast<volatile __u64 *>(static_cast<char *>(dh.hw_vaddr) + VR_REG_IDENTITY),
		  0x1122334455667788ull);
	EXPECT_EQ(dh.flash_info->used_info.dev_id[0], 0x0102);
	EXPECT_EQ(dh.drv_info->if_num, 4u);
	EXPECT_EQ(dh.drv_info->rule_enable, 1);

	// Stores through the tool's mapping reach the card.
	*reinterpret_cast<volatile __u32 *>(static_cast<char *>(dh.hw_vaddr) + VR_REG_SEND_GAP) = 77;
	EXPECT_EQ(card.reg32(VR_REG_SEND_GAP), 77u);
}

TEST_F(DeviceTest, ReopenSameNameOtherNameCloseAndReopen)
{
	ASSERT_EQ(open_card("tovfake0"), 1);
	const unsigned asked = card.requests();

	EXPECT_EQ(open_card("tovfake0"), 1);
	EXPECT_EQ(out, "tovfake0 have open before\n");
	EXPECT_EQ(open_card("tov1"), -1);
	EXPECT_EQ(out, "\nError: dev handler is used by tovfake0\n");
	EXPECT_EQ(card.requests(), asked);  // neither asked the card again

	device_close(&dh);
	EXPECT_TRUE(all_zero(dh));
	device_close(&dh);  // closing a closed handle does nothing
	EXPECT_TRUE(all_zero(dh));

	EXPECT_EQ(open_card("tovfake0"), 1);
	EXPECT_NE(dh.hw_vaddr, nullptr);
}

struct OpenFailure {
	const char *label;
	friend void PrintTo(const OpenFailure &c, std::ostream *os) { *os << c.label; }
	std::function<void(FakeCard &)> arrange;
	const char *name;
	const char *expected;
	bool keeps_dev_mem;
};

class OpenFailureTest : public DeviceTest, public ::testing::WithParamInterface<OpenFailure> {};

TEST_P(OpenFailureTest, PrintsEveryMessageInOrder)
{
	const OpenFailure &c = GetParam();
	c.arrange(card);
	EXPECT_EQ(open_card(c.name), -1);
	EXPECT_EQ(out, c.expected);
	EXPECT_EQ(dh.hw_vaddr != nullptr, c.keeps_dev_mem);
	device_close(&dh);  // releases what the failed open kept
	EXPECT_EQ(dh.hw_vaddr, nullptr);
	EXPECT_EQ(dh.flash_info, nullptr);
	EXPECT_EQ(dh.drv_info, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
	Cases, OpenFailureTest,
	::testing::Values(
		OpenFailure {"lo", [](FakeCard &) {}, "lo",
			     "Error: map_dev_mem(), ioctl failed! \n"
			     "<Please make sure device lo is the right device>\n"
			     "\nError: can not map device mem!\n",
			     false},
		OpenFailure {"missing", [](FakeCard &) {}, "tovnosuch9",
			     "Error: map_dev_mem(), ioctl failed! \n"
			     "<Please make sure device tovnosuch9 is the right device>\n"
			     "\nError: can not map device mem!\n",
			     false},
		OpenFailure {"refused", [](FakeCard &c) { c.fail_requests(EOPNOTSUPP); }, "tovfake0",
			     "Error: map_dev_mem(), ioctl failed! \n"
			     "<Please make sure device tovfake0 is the right device>\n"
			     "\nError: can not map device mem!\n",
			     false},
		OpenFailure {"dev_mem_zero", [](FakeCard &c) { c.set_answer(VR_CMD_DEV_MEM, 0, 0, 0); },
			     "tovfake0",
			     "Error: map_dev_mem(), ioctl return physical addr NULL\n"
			     "\nError: can not map device mem!\n",
			     false},
		OpenFailure {"flash_zero", [](FakeCard &c) { c.set_answer(VR_CMD_FLASH_INFO, 0, 0, 0); },
			     "tovfake0",
			     "Error: map_flash_info(), ioctl return physical addr NULL\n"
			     "\nError: can not map flash info mem!\n",
			     true},
		OpenFailure {"driver_info_zero",
			     [](FakeCard &c) { c.set_answer(VR_CMD_DRIVER_INFO, 0, 0, 0); }, "tovfake0",
			     "Error: map_driver_info(), ioctl return physical addr NULL\n"
			     "\nError: can not map driver info mem!\n",
			     true},
		OpenFailure {"name_too_long", [](FakeCard &) {}, "tov0123456789abc",
			     "Error: interface name tov0123456789abc is too long (at most 15 "
			     "characters)!\n",
			     false}),
	[](const auto &info) { return std::string(info.param.label); });

// After a failed open, one line names the cause, for the programs to print
// after their messages.  Each case arranges the failure and says which
// interface to open, and as whom.
struct CauseCase {
	const char *label;
	friend void PrintTo(const CauseCase &c, std::ostream *os) { *os << c.label; }
	std::function<void(FakeCard &)> arrange;
	const char *name;
	bool as_other_user;
	std::function<std::string(FakeCard &)> cause;
};

class FailureCause : public DeviceTest, public ::testing::WithParamInterface<CauseCase> {
protected:
	// What device_open leaves as the cause, in this process or, as another
	// user, in a child.
	std::string cause_of(const char *name, bool as_other_user)
	{
		if (!as_other_user) {
			EXPECT_EQ(open_card(name), -1);
			return vr::last_failure_cause();
		}
		int fds[2];
		EXPECT_EQ(::pipe(fds), 0);
		const pid_t pid = ::fork();
		if (pid == 0) {
			::close(fds[0]);
			const int null = ::open("/dev/null", O_WRONLY);
			::dup2(null, STDOUT_FILENO);
			::dup2(null, STDERR_FILENO);
			if (::setgid(65534) != 0 || ::setuid(65534) != 0)
				::_exit(2);
			dev_handler own {};
			if (device_open(const_cast<char *>(name), &own) != -1)
				::_exit(3);
			const std::string &c = vr::last_failure_cause();
			::_exit(::write(fds[1], c.data(), c.size()) == static_cast<ssize_t>(c.size()) ? 0 : 4);
		}
		::close(fds[1]);
		std::string got;
		char buf[512];
		for (ssize_t n; (n = ::read(fds[0], buf, sizeof(buf))) > 0;)
			got.append(buf, static_cast<size_t>(n));
		::close(fds[0]);
		int status = 0;
		::waitpid(pid, &status, 0);
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
		return got;
	}
};

TEST_P(FailureCause, OneLineSaysWhy)
{
	const CauseCase &c = GetParam();
	if (c.as_other_user && ::geteuid() != 0)
		GTEST_SKIP() << "needs root to act as another user";
	c.arrange(card);
	EXPECT_EQ(cause_of(c.name, c.as_other_user), c.cause(card));
	// A success clears it.
	device_close(&dh);
	card.fail_requests(0);
	::chmod(card.mem_path().c_str(), 0600);
	EXPECT_EQ(open_card("tovfake0"), 1);
	EXPECT_EQ(vr::last_failure_cause(), "");
}

// A socket left by a machine that has gone: bound, never listened on.
void leave_stale_socket(const std::string &path)
{
	const int s = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
	sockaddr_un addr {};
	addr.sun_family = AF_UNIX;
	std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
	EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
	::close(s);
}

INSTANTIATE_TEST_SUITE_P(
	Cases, FailureCause,
	::testing::Values(
		CauseCase {"no_machine", [](FakeCard &) {}, "tovnosuch9", false,
			   [](FakeCard &c) {
				   return "Cause: no interface tovnosuch9 on this host and no virtual machine with it (" +
					  c.run_dir() + "/tovnosuch9.ctl does not exist)";
			   }},
		CauseCase {"machine_stopped", [](FakeCard &c) { leave_stale_socket(c.run_dir() + "/tovstale0.ctl"); },
			   "tovstale0", false,
			   [](FakeCard &c) {
				   return "Cause: the virtual machine with tovstale0 has stopped (it left " + c.run_dir() +
					  "/tovstale0.ctl behind)";
			   }},
		CauseCase {"another_users_machine", [](FakeCard &) {}, "tovfake0", true,
			   [](FakeCard &) {
				   return std::string("Cause: permission denied: tovfake0 belongs to another user (run as "
						      "root or as the user who started its virtual machine)");
			   }},
		CauseCase {"not_a_card", [](FakeCard &) {}, "lo", false,
			   [](FakeCard &) {
				   return std::string("Cause: lo refused the request (Operation not supported): it is "
						      "not a Virelan card, or not one with what was asked");
			   }},
		CauseCase {"memory_open_to_others", [](FakeCard &c) { ::chmod(c.mem_path().c_str(), 0644); }, "tovfake0",
			   false,
			   [](FakeCard &c) { return "Cause: cannot open " + c.mem_path() + ": Permission denied"; }}),
	[](const auto &info) { return std::string(info.param.label); });

// A program that watches a card for long asks whether it is still there:
// while its machine answers from the memory the handle holds, yes; once it
// has gone (stopped, died, replaced), no, with one line saying why.
struct GoneCase {
	const char *label;
	friend void PrintTo(const GoneCase &c, std::ostream *os) { *os << c.label; }
	std::function<void(FakeCard &)> go;
	std::function<std::string(FakeCard &)> why;
};

class CardGone : public DeviceTest, public ::testing::WithParamInterface<GoneCase> {};

TEST_P(CardGone, IsNoticed)
{
	ASSERT_EQ(open_card("tovfake0"), 1);
	std::string o = capture_stdout([&] { EXPECT_EQ(device_alive(&dh), 1); });
	EXPECT_EQ(o, "");
	GetParam().go(card);
	o = capture_stdout([&] { EXPECT_EQ(device_alive(&dh), -1); });
	EXPECT_EQ(o, "\nError: device tovfake0 has gone away: " + GetParam().why(card) + "\n");
}

INSTANTIATE_TEST_SUITE_P(
	Cases, CardGone,
	::testing::Values(
		GoneCase {"stopped", [](FakeCard &c) { c.server().stop(); },
			  [](FakeCard &c) {
				  return "no interface tovfake0 on this host and no virtual machine with it (" + c.run_dir() +
					 "/tovfake0.ctl does not exist)";
			  }},
		GoneCase {"died",
			  [](FakeCard &c) {
				  c.server().stop();
				  leave_stale_socket(c.server().socket_path());
			  },
			  [](FakeCard &c) {
				  return "the virtual machine with tovfake0 has stopped (it left " + c.run_dir() +
					 "/tovfake0.ctl behind)";
			  }},
		GoneCase {"memory_removed", [](FakeCard &c) { ::unlink(c.mem_path().c_str()); },
			  [](FakeCard &) { return std::string("its memory was removed (its virtual machine has stopped)"); }},
		GoneCase {"another_card", [](FakeCard &c) { c.set_answer(VR_CMD_DEV_MEM, 0, FakeCard::kBarPhys + 0x1000000, 0); },
			  [](FakeCard &) { return std::string("another card answers on that interface now"); }}),
	[](const auto &info) { return std::string(info.param.label); });

// A card that answers "try again" is busy being set up or removed, not
// gone (a removal kills the programs registered with it).
TEST_F(DeviceTest, ABusyCardIsStillThere)
{
	ASSERT_EQ(open_card("tovfake0"), 1);
	card.fail_requests(EAGAIN);
	const std::string o = capture_stdout([&] { EXPECT_EQ(device_alive(&dh), 1); });
	EXPECT_EQ(o, "");
}

// A signal that lands while the question is asked (a program's Ctrl-C,
// its handler installed without restarting system calls) is no answer:
// the card is still there.
TEST_F(DeviceTest, ASignalDuringTheQuestionDoesNotMakeTheCardGone)
{
	ASSERT_EQ(open_card("tovfake0"), 1);
	struct sigaction sa {}, old {};
	sa.sa_handler = [](int) {};
	sigemptyset(&sa.sa_mask);
	sa.sa_flags = 0;
	ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
	const pthread_t self = ::pthread_self();
	std::atomic<bool> asking {true};
	std::thread storm([&] {
		while (asking) {
			::pthread_kill(self, SIGUSR1);
			std::this_thread::sleep_for(std::chrono::microseconds(20));
		}
	});
	int gone = 0;
	const std::string o = capture_stdout([&] {
		for (int i = 0; i < 2000; i++)
			gone += device_alive(&dh) != 1;
	});
	asking = false;
	storm.join();
	::sigaction(SIGUSR1, &old, nullptr);
	EXPECT_EQ(gone, 0) << o;
}

TEST_F(DeviceTest, LongNameNeverReachesTheHandle)
{
	EXPECT_EQ(open_card("tov0123456789abcdefghij"), -1);
	EXPECT_TRUE(all_zero(dh));
	// Fifteen characters still fit.
	FakeCard other {"tov0123456789ab"};
	ASSERT_TRUE(other.ok()) << other.error();
	EXPECT_EQ(open_card("tov0123456789ab"), 1);
	EXPECT_STREQ(dh.dev_name, "tov0123456789ab");
}

TEST_F(DeviceTest, MapPaddrFailures)
{
	std::string o = capture_stdout([] { EXPECT_EQ(map_dev_mem(nullptr), nullptr); });
	EXPECT_EQ(o, "Error: template_code:mmap_hw_mem(), device name error!\n");

	// map_paddr maps from the kernel's memory device, /dev/melwickmem,
	// which does not exist here, whatever a virtual card answered before.
	ASSERT_EQ(open_card("tovfake0"), 1);
	o = capture_stdout([] { EXPECT_EQ(map_paddr(0x1000, 4096), nullptr); });
	EXPECT_EQ(o, "Error: template_code:mmap_hw_mem(),         can not open mem device for mmap!\n");

	// A negative size (here one the card answers) widens to a length
	// nobody can map.
	card.set_answer(VR_CMD_RX_STREAM, 1, 0x400000, 0xFFFFF000u);
	o = capture_stdout([] { EXPECT_EQ(rx_map_mem(const_cast<char *>("tovfake0"), 1), nullptr); });
	EXPECT_EQ(o, "\nError: mmap failed!\n");
}

TEST_F(DeviceTest, MemoryFileOthersCanOpenIsRefused)
{
	ASSERT_EQ(::chmod(card.mem_path().c_str(), 0644), 0);
	EXPECT_EQ(open_card("tovfake0"), -1);
	EXPECT_EQ(out,
		  "Error: template_code:mmap_hw_mem(),         can not open mem device for mmap!\n"
		  "\nError: can not map device mem!\n");
}

TEST_F(DeviceTest, RunDirectoryOpenToOthersIsNotTrusted)
{
	ASSERT_EQ(::chmod(card.run_dir().c_str(), 0777), 0);
	std::string err = capture_stderr([&] { EXPECT_EQ(open_card("tovfake0"), -1); });
	EXPECT_NE(err.find("ignoring virtual cards in " + card.run_dir()), std::string::npos) << err;
	EXPECT_NE(out.find("Error: map_dev_mem(), ioctl failed! "), std::string::npos);
	EXPECT_EQ(card.requests(), 0u);
	::chmod(card.run_dir().c_str(), 0700);
}

TEST_F(DeviceTest, ServerRefusesAnotherUsersPeer)
{
	if (::geteuid() != 0)
		GTEST_SKIP() << "needs root to act as another user";
	// Open the way to the socket so that only the server's check remains.
	ASSERT_EQ(::chmod(card.run_dir().c_str(), 0755), 0);
	ASSERT_EQ(::chmod(card.server().socket_path().c_str(), 0666), 0);
	const std::string sock_name = card.ifname() + ".ctl";
	pid_t pid = ::fork();
	if (pid == 0) {
		// Enter the directory first: the other user may not be able to
		// walk the path from the root down to it.
		if (::chdir(card.run_dir().c_str()) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
			::_exit(2);
		int s = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
		sockaddr_un addr {};
		addr.sun_family = AF_UNIX;
		std::strncpy(addr.sun_path, sock_name.c_str(), sizeof(addr.sun_path) - 1);
		if (::connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0)
			::_exit(3);
		vr_ctl_sock_request req {VR_CTL_SOCK_MAGIC, VR_CTL_SOCK_VERSION, VR_IOCTL_CMD, 1, {0, 0}};
		(void)!::send(s, &req, sizeof(req), MSG_NOSIGNAL);
		vr_ctl_sock_reply rep {};
		::_exit(::recv(s, &rep, sizeof(rep), 0) > 0 ? 4 : 0);
	}
	int status = 0;
	::waitpid(pid, &status, 0);
	EXPECT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 0) << "the other user got an answer";
	EXPECT_EQ(card.server().refused_peers(), 1u);
	EXPECT_EQ(card.requests(), 0u);
}

// A machine closes a connection whose request has not come within its
// deadline.  A process stopped between its connect and its send (a
// debugger, a job stopped at the terminal) then finds its connection
// closed: that is no reason to call the card gone.  A server that closes
// the first connection without reading it, whether before or after the
// request arrives, and answers the next one.
TEST_F(DeviceTest, ARequestWhoseConnectionWasClosedUnreadIsAskedAgain)
{
	for (const bool close_before_request : {true, false}) {
		SCOPED_TRACE(close_before_request ? "closed before the request came" : "closed with the request unread");
		const std::string name = "tovdrop0";
		const std::string path = card.run_dir() + "/" + name + VR_CTL_SOCK_SUFFIX;
		int lsock = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
		ASSERT_GE(lsock, 0);
		sockaddr_un addr {};
		addr.sun_family = AF_UNIX;
		std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
		ASSERT_EQ(::bind(lsock, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
		ASSERT_EQ(::listen(lsock, 4), 0);
		std::atomic<int> connections {0};
		std::thread server([&] {
			for (int i = 0; i < 2; i++) {
				pollfd l {lsock, POLLIN, 0};
				if (::poll(&l, 1, 5000) != 1)
					return;  // no second connection: asked once only
				const int c = ::accept4(lsock, nullptr, nullptr, SOCK_CLOEXEC);
				if (c < 0)
					return;
				connections++;
				vr_ctl_sock_request req {};
				if (i == 0) {
					if (!close_before_request) {
						pollfd p {c, POLLIN, 0};
						::poll(&p, 1, 5000);
					}
					::close(c);
					continue;
				}
				vr_ctl_sock_reply rep {};
				if (::recv(c, &req, sizeof(req), 0) == sizeof(req)) {
					rep.magic = VR_CTL_SOCK_MAGIC;
					rep.words[0] = 0x1234000;
					rep.words[1] = 0x1000;
					std::snprintf(rep.mem_path, sizeof(rep.mem_path), "%s", card.mem_path().c_str());
					(void)!::send(c, &rep, sizeof(rep), MSG_NOSIGNAL);
				}
				::close(c);
			}
		});
		unsigned long words[2] = {VR_CMD_DEV_MEM, 0};
		vr::platform::MemorySource mem = vr::platform::kernel_memory();
		const int sock = vr::platform::ctl_open();
		ASSERT_GE(sock, 0);
		const int rc = vr::platform::ctl_request(sock, name.c_str(), words, 1, &mem);
		const int err = errno;
		vr::platform::ctl_close(sock);
		server.join();
		::close(lsock);
		::unlink(path.c_str());
		EXPECT_EQ(rc, 0) << std::strerror(err);
		EXPECT_EQ(words[0], 0x1234000u);
		EXPECT_EQ(mem.path, card.mem_path());
		EXPECT_EQ(connections.load(), 2);
	}
}

// Records every change of the three registers device_reset writes.
TEST_F(DeviceTest, ResetWritesTheRegistersInOrder)
{
	card.set_reg32(VR_REG_MAC_CTRL, 0xABCD00F5u);
	card.set_reg64(VR_REG_TX_CTRL, 0x6);
	card.set_reg32(VR_REG_RESET, 0);

	struct Event {
		unsigned long reg;
		uint64_t value;
		std::chrono::steady_clock::time_point at;
	};
	std::vector<Event> events;
	std::atomic<bool> done {false};
	// The starting values are read before device_reset can write.
	const unsigned long regs[] = {VR_REG_MAC_CTRL, VR_REG_TX_CTRL, VR_REG_RESET};
	uint64_t last[3] = {card.reg32(VR_REG_MAC_CTRL), card.reg64(VR_REG_TX_CTRL), 0};
	std::thread watcher([&] {
		for (bool last_sweep = false; !last_sweep;) {
			last_sweep = done.load();
			for (int i = 0; i < 3; i++) {
				uint64_t v = i == 1 ? card.reg64(regs[i]) : card.reg32(regs[i]);
				if (v != last[i]) {
					last[i] = v;
					events.push_back({regs[i], v, std::chrono::steady_clock::now()});
				}
			}
			std::this_thread::sleep_for(std::chrono::microseconds(200));
		}
	});
	std::string o = capture_stdout([] { device_reset(const_cast<char *>("tovfake0"), 2); });
	done = true;
	watcher.join();

	EXPECT_EQ(o, "");
	ASSERT_EQ(events.size(), 5u);
	EXPECT_EQ(events[0].reg, (unsigned long)VR_REG_MAC_CTRL);
	EXPECT_EQ(events[0].value, 0xABCD00F0u);
	EXPECT_EQ(events[1].reg, (unsigned long)VR_REG_TX_CTRL);
	EXPECT_EQ(events[1].value, 0u);
	EXPECT_EQ(events[2].reg, (unsigned long)VR_REG_RESET);
	EXPECT_EQ(events[2].value, 2u);
	EXPECT_EQ(events[3].reg, (unsigned long)VR_REG_MAC_CTRL);
	EXPECT_EQ(events[3].value, 0xABCD00F5u);
	EXPECT_EQ(events[4].reg, (unsigned long)VR_REG_TX_CTRL);
	EXPECT_EQ(events[4].value, 1u);
	// One second before the reset, two after it.
	EXPECT_GE(events[2].at - events[1].at, std::chrono::milliseconds(900));
	EXPECT_GE(events[3].at - events[2].at, std::chrono::milliseconds(1900));
}

TEST_F(DeviceTest, ResetOfAnUnknownDeviceWarns)
{
	std::string o = capture_stdout([] { device_reset(const_cast<char *>("tovnosuch9"), 2); });
	EXPECT_EQ(o,
		  "Error: map_dev_mem(), ioctl failed! \n"
		  "<Please make sure device tovnosuch9 is the right device>\n"
		  "======WARNING: please make sure tovnosuch9 is a right device name!!!======\n");
}

// map_pci_mem reads the kernel's PCI device list; tests point it at a file.
class PciListTest : public DeviceTest {
protected:
	void write_list(const std::string &text)
	{
		path = card.run_dir() + "/pci-devices";
		std::ofstream(path) << text;
	}
	// The card's memory, where a real card's PCI range would be.
	vr::platform::MemorySource card_memory() const
	{
		return vr::platform::virtual_memory(card.mem_path(), ::geteuid());
	}

public:
	static std::string line(const char *id, uint64_t bar0, uint64_t size0)
	{
		char buf[512];
		std::snprintf(buf, sizeof(buf),
			      "%s\t56523c91\t2b\t%16llx\t0\t0\t0\t0\t0\t0\t%16llx\t0\t0\t0\t0\t0\t0\tvirelan\n",
			      id, static_cast<unsigned long long>(bar0),
			      static_cast<unsigned long long>(size0));
		return buf;
	}

protected:
	std::string path;
};

TEST_F(PciListTest, MapsTheFirstMemoryRangeOfTheDevice)
{
	write_list(line("0010", 0xfe000000, 0x1000) + line("0300", FakeCard::kBarPhys, FakeCard::kBarSize));
	card.set_reg64(VR_REG_IDENTITY, 0x5A5A);
	void *p = vr::map_pci_range(path.c_str(), "0300", card_memory());
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(*reinterpret_cast<volatile __u64 *>(static_cast<char *>(p) + VR_REG_IDENTITY), 0x5A5Au);
	unmap_vaddr(p, static_cast<int>(FakeCard::kBarSize));
}

void map_pci_to_stdout_on_stderr(const char *list, const char *id)
{
	::dup2(STDERR_FILENO, STDOUT_FILENO);
	vr::map_pci_range(list, id, vr::platform::kernel_memory());
	std::fflush(stdout);
	::_exit(0);
}

// No card (and so no server thread) here: the process is forked.
TEST(PciList, EndsTheProcessWhenTheDeviceIsMissing)
{
	char path[] = "/tmp/vr-pci-XXXXXX";
	int fd = ::mkstemp(path);
	ASSERT_GE(fd, 0);
	::close(fd);
	std::ofstream(path) << PciListTest::line("0300", 0xfe000000, 0)
			    << PciListTest::line("0400", 0, 0x1000);
	for (const char *id : {"0300", "0400", "0500"})
		EXPECT_EXIT(map_pci_to_stdout_on_stderr(path, id), ::testing::ExitedWithCode(255),
			    "^\nError: cannot find pci device!\n$")
			<< id;
	EXPECT_EXIT(map_pci_to_stdout_on_stderr("/nonexistent/pci/devices", "0300"), ::testing::ExitedWithCode(255),
		    "^\nError: cannot open proc pci file!\n$");
	::unlink(path);
}

// A TAP interface with a chosen hardware address, for as long as it lives.
class Tap {
public:
	Tap(const char *name, const unsigned char mac[6])
	{
		fd_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
		if (fd_ < 0)
			return;
		ifreq ifr {};
		ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
		std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
		if (::ioctl(fd_, TUNSETIFF, &ifr) != 0)
			return;
		int s = ::socket(AF_INET, SOCK_DGRAM, 0);
		ifr.ifr_hwaddr.sa_family = ARPHRD_ETHER;
		std::memcpy(ifr.ifr_hwaddr.sa_data, mac, 6);
		ok_ = ::ioctl(s, SIOCSIFHWADDR, &ifr) == 0;
		::close(s);
	}
	~Tap()
	{
		if (fd_ >= 0)
			::close(fd_);
	}
	bool ok() const { return ok_; }

private:
	int fd_ = -1;
	bool ok_ = false;
};

TEST(IsVrDev, TellsOurCardsByTheirHardwareAddress)
{
	const unsigned char ours[6] = {0x76, 0x72, 0x00, 0x11, 0x22, 0x33};
	const unsigned char other[6] = {0x00, 0x1B, 0x21, 0x00, 0x00, 0x01};
	const std::string a = "vrtapa" + std::to_string(::getpid() % 100000);
	const std::string b = "vrtapb" + std::to_string(::getpid() % 100000);
	Tap tap_ours(a.c_str(), ours);
	Tap tap_other(b.c_str(), other);
	if (!tap_ours.ok() || !tap_other.ok())
		GTEST_SKIP() << "cannot create TAP interfaces here (needs CAP_NET_ADMIN and /dev/net/tun)";
	EXPECT_EQ(is_vr_dev(const_cast<char *>(a.c_str())), 1);
	EXPECT_EQ(is_vr_dev(const_cast<char *>(b.c_str())), -1);
	EXPECT_EQ(is_vr_dev(const_cast<char *>("tovnosuch9")), -1);
	EXPECT_EQ(is_vr_dev(const_cast<char *>("tov0123456789abcdef")), -1);
}

}  // namespace
