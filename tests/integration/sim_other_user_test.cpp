// Access by another user: a user this test creates (and removes) cannot
// reach a machine root started (its card, memory, sockets), cannot take or
// read root's IPC objects (the election semaphore, a TCP stream table),
// and what it pre-creates (a run directory with a socket in it, an
// election semaphore) is not trusted by root's tools.
#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>

#include "sim_e2e.h"
#include "tcp_utils.h"

namespace {

using namespace vr::test::e2e;
using vr::test::ProgramResult;
using vr::test::run_program;

constexpr int kElectionKey = 10000;  // stream 0 of tov0

// A user of its own for the test, removed at the end.
class TestUser {
public:
	TestUser()
	{
		std::random_device rd;
		name_ = "vrt" + std::to_string(::getpid()) + "x" + std::to_string(rd() % 100000);
		for (int i = 0; i < 20; i++) {  // another helper may hold the user database's lock
			const ProgramResult r = run_program({"/usr/sbin/useradd", "-M", "-N", "-r", "-s", "/usr/sbin/nologin", name_});
			if (r.status == 0)
				break;
			::usleep(250000);
		}
		if (const passwd *pw = ::getpwnam(name_.c_str()); pw != nullptr) {
			uid_ = pw->pw_uid;
			gid_ = pw->pw_gid;
		}
	}
	~TestUser()
	{
		if (uid_ != 0)
			for (int i = 0; i < 20 && run_program({"/usr/sbin/userdel", name_}).status != 0; i++)
				::usleep(250000);
	}
	bool ok() const { return uid_ != 0; }
	uid_t uid() const { return uid_; }
	gid_t gid() const { return gid_; }

private:
	std::string name_;
	uid_t uid_ = 0;
	gid_t gid_ = 0;
};

// Runs fn in a child process as the user; what fn returns (the names of the
// attempts that were not refused, say) comes back.
std::string as_user(const TestUser &u, const std::function<std::string()> &fn)
{
	int p[2];
	if (::pipe(p) != 0)
		return "pipe failed";
	const pid_t pid = ::fork();
	if (pid == 0) {
		::close(p[0]);
		std::string out;
		if (::setgroups(0, nullptr) != 0 || ::setresgid(u.gid(), u.gid(), u.gid()) != 0 ||
		    ::setresuid(u.uid(), u.uid(), u.uid()) != 0 || ::geteuid() != u.uid())
			out = "could not become the user";
		else
			out = fn();
		(void)!::write(p[1], out.data(), out.size());
		::_exit(0);
	}
	::close(p[1]);
	std::string out;
	char buf[512];
	for (ssize_t n; (n = ::read(p[0], buf, sizeof(buf))) > 0;)
		out.append(buf, static_cast<size_t>(n));
	::close(p[0]);
	int status = 0;
	::waitpid(pid, &status, 0);
	return out;
}

bool connects(const std::string &path)
{
	const int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
	sockaddr_un a {};
	a.sun_family = AF_UNIX;
	std::snprintf(a.sun_path, sizeof(a.sun_path), "%s", path.c_str());
	const bool ok = ::connect(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
	::close(s);
	return ok;
}

std::string first_line(const std::string &path)
{
	std::ifstream in(path);
	std::string s;
	std::getline(in, s);
	return s;
}

class OtherUser : public SimCard {};

TEST_F(OtherUser, CannotReachRootsMachineNorPlantWhatRootTrusts)
{
	TestUser user;
	ASSERT_TRUE(user.ok());
	start({"rx_stream_num=1", "use_tcp=1"});
	const std::string run = machine->run_dir();
	const std::string mem = first_line(run + "/" + machine->name() + ".mem");
	ASSERT_FALSE(mem.empty());
	// The refusals below prove something only where the user could reach
	// the machine's folders but for their own modes: a host that keeps the
	// user out of a folder above them (a root file system of mode 0700, as
	// in some build roots) would refuse everything for its own reasons.
	const std::string mem_dir = mem.substr(0, mem.rfind('/'));
	const std::string unreachable = as_user(user, [&] {
		std::string out;
		for (const std::string &folder : {run, mem_dir}) {
			const std::string above = folder.substr(0, folder.rfind('/'));
			if (::access(above.empty() ? "/" : above.c_str(), X_OK) != 0)
				out += above + ": " + std::strerror(errno) + "; ";
		}
		return out;
	});
	if (!unreachable.empty())
		GTEST_SKIP() << "the user cannot reach the machine's folders at all here (" << unreachable
			     << "); the host's own permissions keep it out, so nothing would be checked";

	// Root's IPC objects: the election semaphore of stream 0 and a TCP
	// stream table.
	const int slot = rx_attach_stream(&dh, 0);
	ASSERT_GE(slot, 0);
	ASSERT_TRUE(wait_until([&] { return dh.rx[0]->app_num == 1; }, 5s));
	ASSERT_EQ(rx_config_privapp_sgllmp(&dh, 0, slot, 1), 1);
	const int sem = ::semget(kElectionKey, 1, 0);
	ASSERT_GE(sem, 0);
	ASSERT_GE(tcp_attach_handler(&dh, 0, 64, 64), 0);
	std::vector<int> segments;
	{
		std::ifstream in("/proc/sysvipc/shm");
		std::string line;
		std::getline(in, line);
		long key;
		int id;
		while (in >> key >> id) {
			segments.push_back(id);
			std::getline(in, line);
		}
	}
	ASSERT_FALSE(segments.empty());

	const std::string not_refused = as_user(user, [&] {
		std::string out;
		auto check = [&](const char *what, bool refused) {
			if (!refused)
				out += std::string(what) + "; ";
		};
		::setenv("VIRELAN_RUN_DIR", run.c_str(), 1);
		dev_handler other {};
		check("device_open", device_open(const_cast<char *>("tov0"), &other) != 1);
		check("listing the run directory", ::opendir(run.c_str()) == nullptr);
		check("the card's control socket", !connects(run + "/tov0.ctl"));
		check("the machine's socket", !connects(run + "/" + machine->name() + ".sock"));
		check("reading the memory file", ::open(mem.c_str(), O_RDONLY) < 0);
		check("writing the memory file", ::open(mem.c_str(), O_RDWR) < 0);
		sembuf take {0, -1, IPC_NOWAIT};
		check("taking the election semaphore", ::semop(sem, &take, 1) != 0 && errno == EACCES);
		for (int id : segments)
			check("reading a stream table", ::shmat(id, nullptr, SHM_RDONLY) == reinterpret_cast<void *>(-1));
		return out;
	});
	EXPECT_EQ(not_refused, "");
	tcp_detach_handler(&dh, 0);
	rx_config_privapp_sgllmp(&dh, 0, slot, 0);
	rx_detach_stream(&dh, 0);
	dh.rx[0] = nullptr;

	// What the user plants: a run directory of its own with a socket named
	// as a card's, and the election semaphore (root's is gone first).
	ASSERT_EQ(::semctl(sem, 0, IPC_RMID), 0);
	char planted_dir[] = "/tmp/vr-planted-XXXXXX";
	ASSERT_NE(::mkdtemp(planted_dir), nullptr);
	ASSERT_EQ(::chown(planted_dir, user.uid(), user.gid()), 0);
	const std::string planted = as_user(user, [&] {
		std::string out;
		const int s = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
		sockaddr_un a {};
		a.sun_family = AF_UNIX;
		std::snprintf(a.sun_path, sizeof(a.sun_path), "%s/tov0.ctl", planted_dir);
		if (s < 0 || ::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0)
			out += std::string("bind of ") + a.sun_path + " failed: " + std::strerror(errno) + "; ";
		::close(s);
		const int id = ::semget(kElectionKey, 1, IPC_CREAT | IPC_EXCL | 0666);
		if (id < 0)
			out += std::string("semget failed: ") + std::strerror(errno) + "; ";
		return out;
	});
	ASSERT_EQ(planted, "");

	// Root's tools take neither.
	const ProgramResult in_planted = run_program({"/usr/bin/env", std::string("VIRELAN_RUN_DIR=") + planted_dir,
						      vr::test::bin("tools/vr_rx"), "stat", "tov0"});
	EXPECT_TRUE(has(in_planted.err, "is not yours or is writable by others")) << in_planted.err;
	EXPECT_TRUE(has(in_planted.out + in_planted.err, "can not open device tov0")) << in_planted.out;
	const int again = rx_attach_stream(&dh, 0);
	ASSERT_GE(again, 0);
	testing::internal::CaptureStdout();
	EXPECT_EQ(rx_config_privapp_sgllmp(&dh, 0, again, 1), -1);
	const std::string said = testing::internal::GetCapturedStdout();
	EXPECT_TRUE(has(said, "belongs to user " + std::to_string(user.uid()))) << said;
	EXPECT_EQ(dh.rx[0]->is_privapp_on, 0);

	const int planted_sem = ::semget(kElectionKey, 1, 0);
	if (planted_sem >= 0)
		::semctl(planted_sem, 0, IPC_RMID);
	::unlink((std::string(planted_dir) + "/tov0.ctl").c_str());
	::rmdir(planted_dir);
}

}  // namespace
