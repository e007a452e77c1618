// The virtual-card back end of the platform seam: a virtual machine's
// control socket per card interface, and its physical-memory file.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ctl_request.h"
#include "ctl_socket_proto.h"
#include "platform.h"

namespace vr::platform {
namespace {

class Fd {
public:
	explicit Fd(int fd) : fd_(fd) {}
	~Fd() { if (fd_ >= 0) ::close(fd_); }
	Fd(const Fd &) = delete;
	Fd &operator=(const Fd &) = delete;
	int get() const { return fd_; }
private:
	int fd_;
};

bool trusted_owner(uid_t uid) { return uid == ::geteuid() || uid == 0; }

// The run directory may hold sockets we talk to: it must be ours or root's
// and closed to other users' writes.
bool run_dir_trusted(const std::string &dir)
{
	struct stat st {};
	if (::lstat(dir.c_str(), &st) != 0)
		return false;
	if (!S_ISDIR(st.st_mode) || !trusted_owner(st.st_uid) ||
	    (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
		std::fprintf(stderr,
			     "Warning: ignoring virtual cards in %s: the directory "
			     "is not yours or is writable by others\n",
			     dir.c_str());
		return false;
	}
	return true;
}

// No usable virtual card: returns 0 with errno saying why, as ctl_request
// reports it (ENODEV: none registered; ECONNREFUSED: its machine has
// stopped; EACCES: one is there that this user may not use).
int no_card(int err)
{
	errno = err;
	return 0;
}

// Asks the virtual card registered for ifname.  Returns 1 when it answered
// (result stored in *result), 0 when no usable virtual card is there.
int virtual_request(int, const char *ifname, unsigned long *words, int nwords, int *result, MemorySource *mem)
{
	const std::string dir = run_dir();
	const std::string path = ctl_socket_path(dir, ifname);
	struct stat st {};
	if (::lstat(path.c_str(), &st) != 0)
		return no_card(errno == EACCES ? EACCES : ENODEV);
	if (!S_ISSOCK(st.st_mode))
		return no_card(ENODEV);
	if (!run_dir_trusted(dir))
		return no_card(EACCES);

	sockaddr_un addr {};
	addr.sun_family = AF_UNIX;
	if (path.size() >= sizeof(addr.sun_path))
		return no_card(ENODEV);
	std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

	vr_ctl_sock_request req {};
	req.magic = VR_CTL_SOCK_MAGIC;
	req.version = VR_CTL_SOCK_VERSION;
	req.request = VR_IOCTL_CMD;
	req.nwords = static_cast<uint32_t>(nwords);
	for (int i = 0; i < nwords; i++)
		req.words[i] = words[i];
	constexpr int kAttempts = 3;
	for (int attempt = 1;; attempt++) {
		Fd s(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
		if (s.get() < 0)
			return no_card(ENODEV);
		// A signal (a program's Ctrl-C) that comes during the exchange
		// does not make the card look absent: each step is tried again.
		int rc;
		while ((rc = ::connect(s.get(), reinterpret_cast<sockaddr *>(&addr), sizeof(addr))) != 0 && errno == EINTR) {
		}
		if (rc != 0) {
			// A machine that has gone leaves its socket behind.
			const int err = errno;
			return no_card(err == EACCES || err == EPERM ? EACCES : err == ECONNREFUSED ? ECONNREFUSED : ENODEV);
		}

		ucred cred {};
		socklen_t len = sizeof(cred);
		if (::getsockopt(s.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
		    !trusted_owner(cred.uid)) {
			std::fprintf(stderr,
				     "Warning: virtual card %s belongs to another user; "
				     "not using it\n",
				     ifname);
			return no_card(EACCES);
		}

		ssize_t n;
		while ((n = ::send(s.get(), &req, sizeof(req), MSG_NOSIGNAL)) < 0 && errno == EINTR) {
		}
		// The machine closes a connection whose request has not come within
		// its deadline: a process stopped between its connect and its send
		// (a debugger, a job stopped at the terminal, a loaded host) finds it
		// closed and asks again on a new one.
		if (n < 0 && (errno == EPIPE || errno == ECONNRESET) && attempt < kAttempts)
			continue;
		if (n != sizeof(req))
			return no_card(ENODEV);

		vr_ctl_sock_reply rep {};
		while ((n = ::recv(s.get(), &rep, sizeof(rep), 0)) < 0 && errno == EINTR) {
		}
		// Closed with no answer: the machine closes on users it does not
		// serve, and on a request that came just as its deadline passed
		// (closed unread, the connection reads as reset).
		if ((n == 0 || (n < 0 && errno == ECONNRESET)) && attempt < kAttempts)
			continue;
		if (n == 0)
			return no_card(EACCES);
		if (n != sizeof(rep) || rep.magic != VR_CTL_SOCK_MAGIC)
			return no_card(ENODEV);
		rep.mem_path[sizeof(rep.mem_path) - 1] = 0;

		*result = rep.result;
		if (rep.result == 0) {
			for (int i = 0; i < nwords; i++)
				words[i] = static_cast<unsigned long>(rep.words[i]);
			*mem = virtual_memory(rep.mem_path, cred.uid);
		}
		return 1;
	}
}

// The machine's file, only if the machine's user owns it, it is a regular
// file reached without following a link, and nobody else may open it.
int virtual_open_memory(const MemorySource &mem)
{
	int fd = ::open(mem.path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
	if (fd < 0)
		return -1;
	struct stat st {};
	if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != mem.owner ||
	    (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
		::close(fd);
		errno = EACCES;
		return -1;
	}
	return fd;
}

}  // namespace

// A virtual machine's memory is a file on tmpfs: locking would only
// populate regions nobody has touched yet.
const Backend virtual_backend {virtual_request, virtual_open_memory, MAP_SHARED};

MemorySource virtual_memory(const std::string &path, uid_t owner)
{
	return {&virtual_backend, path, owner};
}

std::string run_dir()
{
	if (const char *d = std::getenv("VIRELAN_RUN_DIR"); d && *d)
		return d;
	if (::geteuid() == 0)
		return "/run/virelan";
	if (const char *x = std::getenv("XDG_RUNTIME_DIR"); x && *x)
		return std::string(x) + "/virelan";
	return "/tmp/virelan-" + std::to_string(::geteuid());
}

std::string ctl_socket_path(const std::string &dir, const char *ifname)
{
	return dir + "/" + ifname + VR_CTL_SOCK_SUFFIX;
}

}  // namespace vr::platform
