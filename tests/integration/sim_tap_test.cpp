// The card's net device as the host sees it: a TAP interface with the
// card's name and MAC, and the kernel-stack path carrying a ping from a
// peer on port 0 to an address on tov0 and back (card -> stack -> card).
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "sim_machine.h"

namespace {

using vr::test::run_program;
using vr::test::SimMachine;

bool can_make_interfaces()
{
	return ::geteuid() == 0 && ::access("/dev/net/tun", R_OK | W_OK) == 0 &&
	       ::access("/usr/sbin/ip", X_OK) == 0 && ::access("/usr/bin/ping", X_OK) == 0;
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

// A peer in a network namespace, plugged into port 0 through a veth pair.
class Peer {
public:
	Peer()
	{
		ns_ = "vrpeer" + std::to_string(::getpid() % 100000);
		host_end_ = "vrh" + std::to_string(::getpid() % 100000);
		ok_ = ip({"netns", "add", ns_}) == 0 &&
		      ip({"link", "add", host_end_, "type", "veth", "peer", "name", "vrpeer0"}) == 0 &&
		      ip({"link", "set", "vrpeer0", "netns", ns_}) == 0 && ip({"link", "set", host_end_, "up"}) == 0 &&
		      ip({"-n", ns_, "addr", "add", "10.77.0.2/24", "dev", "vrpeer0"}) == 0 &&
		      ip({"-n", ns_, "link", "set", "vrpeer0", "up"}) == 0;
	}
	~Peer()
	{
		ip({"link", "del", host_end_});
		ip({"netns", "del", ns_});
	}
	bool ok() const { return ok_; }
	const std::string &ns() const { return ns_; }
	const std::string &host_end() const { return host_end_; }

private:
	std::string ns_, host_end_;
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
	auto ping = run_program({"/usr/sbin/ip", "netns", "exec", peer.ns(), "/usr/bin/ping", "-c", "3", "-W", "5",
				 "10.77.0.1"});
	EXPECT_EQ(ping.status, 0) << ping.out << ping.err;
	EXPECT_NE(ping.out.find("3 received"), std::string::npos) << ping.out;
	EXPECT_EQ(m.stop().status, 0);
}

}  // namespace
