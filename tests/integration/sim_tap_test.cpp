// The card's net device as the host sees it: a TAP interface with the
// card's name and MAC, and the kernel-stack path carrying a ping from a
// peer on port 0 to an address on tov0 and back (card -> stack -> card).
//
// Each machine runs in a network namespace of its own, so its interfaces
// (tov0, ...) never meet the host's: the tests pass whatever interfaces
// the host has.  The tools still reach the card through its control socket
// in the machine's private run directory.
#include <signal.h>
#include <unistd.h>

#include <memory>

#include <gtest/gtest.h>

#include "sim_machine.h"

namespace {

using vr::test::Program;
using vr::test::ProgramResult;
using vr::test::run_program;
using vr::test::SimMachine;

bool can_make_interfaces()
{
	return ::geteuid() == 0 && ::access("/dev/net/tun", R_OK | W_OK) == 0 &&
	       ::access("/usr/sbin/ip", X_OK) == 0 && ::access("/usr/bin/ping", X_OK) == 0 &&
	       ::access("/usr/bin/unshare", X_OK) == 0 && ::access("/usr/bin/nsenter", X_OK) == 0;
}

std::string ns_of(pid_t pid)
{
	char buf[64] = {};
	const std::string link = "/proc/" + std::to_string(pid) + "/ns/net";
	const ssize_t n = ::readlink(link.c_str(), buf, sizeof(buf) - 1);
	return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// A network namespace of its own, held by a sleeping process (so that
// nothing needs the named-namespace directory) for as long as this lives.
class NetNamespace {
public:
	NetNamespace()
	{
		holder_ = std::make_unique<Program>(std::vector<std::string> {"/usr/bin/unshare", "--net", "/bin/sleep", "600"});
		if (!holder_->started())
			return;
		// The holder is in its namespace once unshare has exec'd sleep.
		for (int i = 0; i < 500 && ns_of(holder_->pid()) == ns_of(::getpid()); i++)
			::usleep(10000);
		ok_ = ns_of(holder_->pid()) != ns_of(::getpid());
	}
	~NetNamespace()
	{
		if (holder_)
			holder_->send_signal(SIGKILL);
	}
	bool ok() const { return ok_; }
	pid_t pid() const { return holder_->pid(); }
	// What runs a program inside the namespace.
	std::vector<std::string> enter() const
	{
		return {"/usr/bin/nsenter", "--net=/proc/" + std::to_string(holder_->pid()) + "/ns/net"};
	}
	ProgramResult inside(const std::vector<std::string> &argv) const
	{
		std::vector<std::string> all = enter();
		all.insert(all.end(), argv.begin(), argv.end());
		return run_program(all);
	}
	int ip(const std::vector<std::string> &args) const
	{
		std::vector<std::string> argv = {"/usr/sbin/ip"};
		argv.insert(argv.end(), args.begin(), args.end());
		return inside(argv).status;
	}
	// `ip -o link show <ifname>` there: "" when it has no such interface.
	std::string link(const std::string &ifname) const
	{
		const ProgramResult r = inside({"/usr/sbin/ip", "-o", "link", "show", "dev", ifname});
		return r.status == 0 ? r.out : "";
	}

private:
	std::unique_ptr<Program> holder_;
	bool ok_ = false;
};

bool has(const std::string &text, const std::string &part)
{
	return text.find(part) != std::string::npos;
}

TEST(SimTap, TheInterfaceHasTheCardsNameAndMac)
{
	if (!can_make_interfaces())
		GTEST_SKIP() << "needs root, /dev/net/tun and iproute2";
	NetNamespace ns;
	ASSERT_TRUE(ns.ok());
	{
		SimMachine m({"--tap", "--up", "--mac", "12:34:56:78"}, ns.enter());
		ASSERT_TRUE(m.ok()) << m.start_result().err;
		EXPECT_TRUE(has(ns.link("tov0"), "link/ether 76:72:12:34:56:78 ")) << ns.link("tov0");
		// The carrier follows the module's watchdog: the card's links are
		// up, so its first tick turns it on.
		for (int i = 0; i < 100 && !has(ns.link("tov0"), "LOWER_UP"); i++)
			::usleep(50000);
		EXPECT_TRUE(has(ns.link("tov0"), ",LOWER_UP>")) << ns.link("tov0");
		EXPECT_EQ(m.stop().status, 0);
	}
	EXPECT_EQ(ns.link("tov0"), "");  // gone with the machine
}

TEST(SimTap, APingTravelsCardStackCardOnTheKernelStackPath)
{
	if (!can_make_interfaces())
		GTEST_SKIP() << "needs root, /dev/net/tun, iproute2 and ping";
	// The machine's namespace and a peer's, joined by a veth pair whose
	// machine end plugs into port 0.
	NetNamespace machine_ns, peer;
	ASSERT_TRUE(machine_ns.ok());
	ASSERT_TRUE(peer.ok());
	ASSERT_EQ(machine_ns.ip({"link", "add", "vm0", "type", "veth", "peer", "name", "peer0", "netns",
				 std::to_string(peer.pid())}),
		  0);
	ASSERT_EQ(machine_ns.ip({"link", "set", "vm0", "up"}), 0);
	ASSERT_EQ(peer.ip({"addr", "add", "10.77.0.2/24", "dev", "peer0"}), 0);
	ASSERT_EQ(peer.ip({"link", "set", "peer0", "up"}), 0);

	SimMachine m({"--tap", "--up", "--ram", "1G", "--port", "0:live:vm0", "use_protostk=1", "port4send=0",
		      "rx_stream_num=1"},
		     machine_ns.enter());
	ASSERT_TRUE(m.ok()) << m.start_result().err;
	ASSERT_EQ(machine_ns.ip({"addr", "add", "10.77.0.1/24", "dev", "tov0"}), 0);
	auto ping = peer.inside({"/usr/bin/ping", "-c", "3", "-W", "5", "10.77.0.1"});
	EXPECT_EQ(ping.status, 0) << ping.out << ping.err;
	EXPECT_TRUE(has(ping.out, "3 received")) << ping.out;
	EXPECT_EQ(m.stop().status, 0);
}

}  // namespace
