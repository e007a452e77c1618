// Kill -9 anywhere: readers, senders, captures and a tool holding a slot
// killed at random moments while a privileged reader checks every frame,
// then the machine itself.  Every slot a killed process held is free
// within 2 s (the module's watchdog), the privileged reader loses nothing,
// the next start of the machine removes what the dead one left, and after
// the last stop nothing is left in the run directory, /dev/shm, SysV IPC
// (beyond the election semaphores, which stay by design) or the host's
// interfaces.
#include <dirent.h>
#include <net/if.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <set>

#include "port_utils.h"
#include "sim_e2e.h"

namespace {

using namespace vr::test::e2e;
using vr::test::Program;
using vr::test::ProgramResult;

constexpr int kFrames = 4096;

std::set<std::string> names_in(const std::string &dir, const std::string &prefix = "")
{
	std::set<std::string> out;
	DIR *d = ::opendir(dir.c_str());
	if (d == nullptr)
		return out;
	while (dirent *e = ::readdir(d)) {
		const std::string n = e->d_name;
		if (n != "." && n != ".." && n.rfind(prefix, 0) == 0)
			out.insert(n);
	}
	::closedir(d);
	return out;
}

std::set<std::string> host_interfaces()
{
	std::set<std::string> out;
	if (struct if_nameindex *all = ::if_nameindex()) {
		for (struct if_nameindex *i = all; i->if_index != 0; i++)
			out.insert(i->if_name);
		::if_freenameindex(all);
	}
	return out;
}

// The keys of the SysV objects of one kind in this IPC namespace
// ("sem", "shm", "msg").
std::set<long> sysv_keys(const std::string &kind)
{
	std::set<long> keys;
	std::ifstream in("/proc/sysvipc/" + kind);
	std::string line;
	std::getline(in, line);  // the heading
	long key;
	while (in >> key) {
		keys.insert(key);
		std::getline(in, line);
	}
	return keys;
}

std::string text_of(const std::string &path)
{
	std::ifstream in(path);
	std::string s;
	std::getline(in, s);
	return s;
}

class KillAnywhere : public SimCard {
protected:
	// Whether process pid holds a slot of receive or transmit stream 0 or
	// of the port filter.
	bool holds(pid_t pid) const
	{
		for (int i = 0; i < VR_RX_APP_SLOTS; i++)
			if (rx->app_entries[i].pid == pid)
				return true;
		for (int i = 0; i < VR_TX_APP_SLOTS; i++)
			if (tx->app_entries[i].pid == pid)
				return true;
		for (int i = 0; i < VR_PORT_APP_SLOTS; i++)
			if (port->app_pids[i] == pid)
				return true;
		return false;
	}

	rx_stream *rx = nullptr;
	tx_stream *tx = nullptr;
	port_handler *port = nullptr;
};

TEST_F(KillAnywhere, FreedSlotsSurvivingReaderAndWhatADeadMachineLeaves)
{
	const std::set<std::string> interfaces_before = host_interfaces();
	start({"rx_stream_num=1", "rx_stream_buf_size=1", "tx_stream_num=1", "use_port=1"});
	const std::string name = machine->name();
	const std::string frames = tmp("soak.pcap");
	ASSERT_EQ(run("tests/soak_reader", {"pcap", frames, std::to_string(kFrames)}).status, 0);
	rx = static_cast<rx_stream *>(rx_map_mem(dh.dev_name, 0));
	tx = static_cast<tx_stream *>(tx_map_mem(dh.dev_name, 0));
	port = static_cast<port_handler *>(port_map_mem(dh.dev_name));
	ASSERT_TRUE(rx != nullptr && tx != nullptr && port != nullptr);

	ASSERT_EQ(run("tools/vr_port", {"enable", "tov0"}).status, 0);
	Program reader({vr::test::bin("tests/soak_reader"), "priv", "tov0", "0", std::to_string(kFrames),
			tmp("priv.log")});
	ASSERT_TRUE(reader.wait_for_out([](const std::string &o) { return has(o, "ready"); })) << reader.out();
	ASSERT_EQ(machine->sim({"port", "0:replay:" + frames + ",loops=0,rate=20000"}).status, 0);

	struct Kind {
		const char *what;
		std::vector<std::string> argv;
	};
	const std::vector<Kind> kinds = {
		{"slave reader", {vr::test::bin("tests/soak_reader"), "slave", "tov0", "0", std::to_string(kFrames), "7",
				    tmp("slave.windows")}},
		{"sender", {vr::test::bin("sbin/txreplay"), "-i", "tov0", "-r", frames, "-p", "1", "-l", "0", "-t", "-q"}},
		{"capture", {vr::test::bin("sbin/rxdump"), "-i", "tov0", "-q", "-w", tmp("capture.pcap")}},
		{"tool holding a slot", {vr::test::bin("tools/vr_port"), "stat", "tov0", "1"}},
	};
	std::mt19937 rnd(19);
	for (int round = 0; round < 12; round++) {
		const Kind &k = kinds[static_cast<size_t>(round) % kinds.size()];
		Program victim(k.argv);
		ASSERT_TRUE(victim.started()) << k.what;
		// Anywhere: before it attached, while it attaches, while it works.
		std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 800)(rnd)));
		const pid_t pid = victim.pid();
		const bool held = holds(pid);
		victim.send_signal(SIGKILL);
		const ProgramResult end = victim.finish();
		EXPECT_EQ(end.signal, SIGKILL) << k.what << ": " << end.out << end.err;
		EXPECT_TRUE(wait_until([&] { return !holds(pid); }, 2s)) << k.what << " (round " << round << ", held "
									  << held << ")";
		EXPECT_EQ(rx->is_privapp_on, 1) << k.what;
	}

	// The privileged reader lost nothing through all of it.
	ASSERT_EQ(machine->sim({"port", "--detach", "0"}).status, 0);
	reader.send_signal(SIGTERM);
	const ProgramResult r = reader.finish();
	EXPECT_EQ(r.status, 0) << r.out << r.err;
	EXPECT_TRUE(has(r.out, " ok")) << r.out;

	// The machine dies with a reader and a capture attached; they notice
	// nothing they can mend, and the next start clears what it left.
	Program capture({vr::test::bin("sbin/rxdump"), "-i", "tov0", "-q", "-w", tmp("last.pcap")});
	ASSERT_TRUE(wait_until([&] { return holds(capture.pid()); }));
	rx_detach_stream(&dh, 0);
	device_close(&dh);
	rx = nullptr;
	tx = nullptr;
	port = nullptr;
	const pid_t mpid = machine->pid();
	const std::string dead_mem = text_of(machine->run_dir() + "/" + name + ".mem");
	ASSERT_GT(mpid, 0);
	ASSERT_FALSE(dead_mem.empty());
	::kill(mpid, SIGKILL);
	ASSERT_TRUE(wait_until([&] { return ::kill(mpid, 0) != 0 && errno == ESRCH; }));
	struct stat st {};
	EXPECT_EQ(::stat(dead_mem.c_str(), &st), 0) << "a dead machine leaves its memory file";
	capture.send_signal(SIGKILL);
	capture.finish();

	std::vector<std::string> again = {"start", "--quiet"};
	for (const std::string &a : vr::test::SimMachine::defaults())
		again.push_back(a);
	const ProgramResult s = machine->sim(again);
	ASSERT_EQ(s.status, 0) << s.err;
	EXPECT_NE(::stat(dead_mem.c_str(), &st), 0) << dead_mem << " is still there";
	EXPECT_NE(::stat(dead_mem.substr(0, dead_mem.rfind('/')).c_str(), &st), 0);
	EXPECT_EQ(names_in("/dev/shm", "virelan-" + name + ".").size(), 1u);

	// After the last stop: the log alone stays in the run directory, the
	// election semaphore alone in SysV IPC, nothing in /dev/shm, and the
	// host has the interfaces it had.
	ASSERT_EQ(machine->stop().status, 0);
	std::set<std::string> left = names_in(machine->run_dir());
	for (const char *ours : {"soak.pcap", "capture.pcap", "last.pcap", "priv.log", "slave.windows"})
		left.erase(ours);
	EXPECT_EQ(left, (std::set<std::string> {name + ".log"}));
	EXPECT_TRUE(names_in("/dev/shm", "virelan-" + name).empty());
	for (long key : sysv_keys("sem"))
		EXPECT_TRUE(key >= 10000 && key < 10000 + 64) << "semaphore key " << key;
	EXPECT_TRUE(sysv_keys("shm").empty());
	EXPECT_TRUE(sysv_keys("msg").empty());
	EXPECT_EQ(host_interfaces(), interfaces_before);
}

}  // namespace
