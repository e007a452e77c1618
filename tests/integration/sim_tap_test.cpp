// The card's net device as the host sees it: a TAP interface with the
// card's name and MAC, and the kernel-stack path carrying a ping from a
// peer on port 0 to an address on tov0 and back (card -> stack -> card).
#include <signal.h>
#include <unistd.h>

#include <memory>

#include <fstream>

#include <gtest/gtest.h>

#include "sim_machine.h"

namespace {

using vr::test::Program;
using vr::test::run_program;
using vr::test::SimMachine;

bool can_make_interfaces()
{
	return ::geteuid() == 0 && ::access("/dev/net/tun", R_OK | W_OK) == 0 &&
	       ::access("/usr/sbin/ip", X_OK) == 0 && ::access("/usr/bin/ping", X_OK) == 0 &&
	       ::access("/usr/bin/unshare", X_OK) == 0 && ::access("/usr/bin/nsenter", X_OK) == 0;
}

std::string sysfs(const std::string &ifname, const char *what)
{
	std::ifstream in("/sys/class/net/" + ifname + "/" + what);
	std::string v;
	std::getline(in, v);
	return v;
}

int ip(const std::vector<std::string> &args)
{
	std::vector<std::string> argv = {"/usr/sbin/ip"};
	argv.insert(argv.end(), args.begin(), args.end());
	return run_program(argv).status;
}

TEST(SimTap, TheInterfaceHasTheCardsNameAndMac)
{
	if (!can_make_interfaces())
		GTEST_SKIP() << "needs root, /dev/net/tun and iproute2";
	{
		SimMachine m({"--tap", "--up", "--mac", "12:34:56:78"});
		ASSERT_TRUE(m.ok()) << m.start_result().err;
		EXPECT_EQ(sysfs("tov0", "address"), "76:72:12:34:56:78");
		// The carrier follows the module's watchdog: the card's links are
		// up, so its first tick turns it on.
		for (int i = 0; i < 100 && sysfs("tov0", "carrier") != "1"; i++)
			::usleep(50000);
		EXPECT_EQ(sysfs("tov0", "carrier"), "1");
		EXPECT_EQ(m.stop().status, 0);
	}
	EXPECT_EQ(sysfs("tov0", "address"), "");  // gone with the machine
}

// A peer in a network namespace of its own (held by a sleeping process, so
// that nothing needs the named-namespace directory), plugged into port 0
// through a veth pair.
class Peer {
public:
	Peer()
	{
		host_end_ = "vrh" + std::to_string(::getpid() % 100000);
		peer_end_ = "vrp" + std::to_string(::getpid() % 100000);
		holder_ = std::make_unique<Program>(std::vector<std::string> {"/usr/bin/unshare", "--net", "/bin/sleep", "300"});
		if (!holder_->started())
			return;
		// The holder is in its namespace once unshare has exec'd sleep.
		const std::string own = "/proc/" + std::to_string(holder_->pid()) + "/ns/net";
		for (int i = 0; i < 500 && ns_of(holder_->pid()) == ns_of(::getpid()); i++)
			::usleep(10000);
		netns_ = "--net=" + own;
		const std::string pid = std::to_string(holder_->pid());
		ok_ = ip({"link", "add", host_end_, "type", "veth", "peer", "name", peer_end_}) == 0 &&
		      ip({"link", "set", peer_end_, "netns", pid}) == 0 && ip({"link", "set", host_end_, "up"}) == 0 &&
		      inside({"/usr/sbin/ip", "addr", "add", "10.77.0.2/24", "dev", peer_end_}).status == 0 &&
		      inside({"/usr/sbin/ip", "link", "set", peer_end_, "up"}).status == 0;
	}
	~Peer()
	{
		ip({"link", "del", host_end_});
		if (holder_)
			holder_->send_signal(SIGKILL);
	}
	bool ok() const { return ok_; }
	const std::string &host_end() const { return host_end_; }
	// Runs a program inside the peer's namespace.
	vr::test::ProgramResult inside(std::vector<std::string> argv) const
	{
		argv.insert(argv.begin(), {"/usr/bin/nsenter", netns_});
		return run_program(argv);
	}

private:
	static std::string ns_of(pid_t pid)
	{
		char buf[64] = {};
		const std::string link = "/proc/" + std::to_string(pid) + "/ns/net";
		const ssize_t n = ::readlink(link.c_str(), buf, sizeof(buf) - 1);
		return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
	}

	std::string host_end_, peer_end_, netns_;
	std::unique_ptr<Program> holder_;
	bool ok_ = false;
};

TEST(SimTap, APingTravelsCardStackCardOnTheKernelStackPath)
{
	if (!can_make_interfaces())
		GTEST_SKIP() << "needs root, /dev/net/tun, iproute2 and ping";
	Peer peer;
	ASSERT_TRUE(peer.ok());
	SimMachine m({"--tap", "--up", "--ram", "1G", "--port", "0:live:" + peer.host_end(), "use_protostk=1",
		      "port4send=0", "rx_stream_num=1"});
	ASSERT_TRUE(m.ok()) << m.start_result().err;
	ASSERT_EQ(ip({"addr", "add", "10.77.0.1/24", "dev", "tov0"}), 0);
	auto ping = peer.inside({"/usr/bin/ping", "-c", "3", "-W", "5", "10.77.0.1"});
	EXPECT_EQ(ping.status, 0) << ping.out << ping.err;
	EXPECT_NE(ping.out.find("3 received"), std::string::npos) << ping.out;
	EXPECT_EQ(m.stop().status, 0);
}

}  // namespace
