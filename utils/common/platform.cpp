// The platform seam: kernel first, then a registered virtual card.
#include "platform.h"

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "ctl_request.h"
#include "ctl_socket_proto.h"

namespace vr::platform {
namespace {

struct MemDevice {
	std::string path = kMemDevice;
	bool is_virtual = false;
	uid_t owner = 0;  // user of the virtual machine that answered
};

std::mutex g_lock;
MemDevice g_mem;
std::string g_pci_devices = kPciDevices;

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

// Asks the virtual card registered for ifname.  Returns 1 when it answered
// (result stored in *result), 0 when no usable virtual card is there.
int ask_virtual_card(const char *ifname, unsigned long *words, int nwords,
		     int *result)
{
	const std::string dir = run_dir();
	const std::string path = ctl_socket_path(dir, ifname);
	struct stat st {};
	if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
		return 0;
	if (!run_dir_trusted(dir))
		return 0;

	sockaddr_un addr {};
	addr.sun_family = AF_UNIX;
	if (path.size() >= sizeof(addr.sun_path))
		return 0;
	std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

	Fd s(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
	if (s.get() < 0)
		return 0;
	if (::connect(s.get(), reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0)
		return 0;  // a machine that has gone leaves its socket behind

	ucred cred {};
	socklen_t len = sizeof(cred);
	if (::getsockopt(s.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
	    !trusted_owner(cred.uid)) {
		std::fprintf(stderr,
			     "Warning: virtual card %s belongs to another user; "
			     "not using it\n",
			     ifname);
		return 0;
	}

	vr_ctl_sock_request req {};
	req.magic = VR_CTL_SOCK_MAGIC;
	req.version = VR_CTL_SOCK_VERSION;
	req.request = VR_IOCTL_CMD;
	req.nwords = static_cast<uint32_t>(nwords);
	for (int i = 0; i < nwords; i++)
		req.words[i] = words[i];
	if (::send(s.get(), &req, sizeof(req), MSG_NOSIGNAL) != sizeof(req))
		return 0;

	vr_ctl_sock_reply rep {};
	ssize_t n = ::recv(s.get(), &rep, sizeof(rep), 0);
	if (n != sizeof(rep) || rep.magic != VR_CTL_SOCK_MAGIC)
		return 0;
	rep.mem_path[sizeof(rep.mem_path) - 1] = 0;

	*result = rep.result;
	if (rep.result == 0) {
		for (int i = 0; i < nwords; i++)
			words[i] = static_cast<unsigned long>(rep.words[i]);
		std::lock_guard<std::mutex> g(g_lock);
		g_mem.path = rep.mem_path;
		g_mem.is_virtual = true;
		g_mem.owner = cred.uid;
	}
	return 1;
}

}  // namespace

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

bool ifname_ok(const char *ifname)
{
	if (ifname == nullptr)
		return false;
	if (std::strlen(ifname) > static_cast<size_t>(kIfNameMax)) {
		std::printf("Error: interface name %s is too long (at most %d characters)!\n",
			    ifname, kIfNameMax);
		return false;
	}
	return true;
}

int ctl_open()
{
	int s = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, 255);
	if (s < 0 && (errno == EPERM || errno == EACCES)) {
		// Any socket carries an interface ioctl; an unprivileged user
		// of a virtual card has no raw sockets.
		s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	}
	return s;
}

void ctl_close(int sock)
{
	if (sock >= 0)
		::close(sock);
}

int ctl_request(int sock, const char *ifname, unsigned long *words, int nwords)
{
	if (ifname == nullptr || std::strlen(ifname) > static_cast<size_t>(kIfNameMax)) {
		errno = ENAMETOOLONG;
		return -1;
	}
	ifreq ifr {};
	std::memcpy(ifr.ifr_name, ifname, std::strlen(ifname) + 1);
	ifr.ifr_data = reinterpret_cast<char *>(words);
	if (::ioctl(sock, VR_IOCTL_CMD, &ifr) == 0) {
		std::lock_guard<std::mutex> g(g_lock);
		g_mem = MemDevice {};
		return 0;
	}
	const int kernel_errno = errno;
	if (kernel_errno == ENODEV || kernel_errno == EOPNOTSUPP) {
		int result = 0;
		if (ask_virtual_card(ifname, words, nwords, &result)) {
			if (result == 0)
				return 0;
			errno = -result;
			return -1;
		}
	}
	errno = kernel_errno;
	return -1;
}

int mem_open()
{
	MemDevice mem;
	{
		std::lock_guard<std::mutex> g(g_lock);
		mem = g_mem;
	}
	if (!mem.is_virtual)
		return ::open(mem.path.c_str(), O_RDWR | O_CLOEXEC);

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

int mem_map_flags()
{
	std::lock_guard<std::mutex> g(g_lock);
	// A virtual machine's memory is a file on tmpfs: locking would only
	// populate regions nobody has touched yet.
	return g_mem.is_virtual ? MAP_SHARED : (MAP_SHARED | MAP_LOCKED);
}

const char *pci_devices_path()
{
	std::lock_guard<std::mutex> g(g_lock);
	return g_pci_devices.c_str();
}

void set_pci_devices_path(const char *path)
{
	std::lock_guard<std::mutex> g(g_lock);
	g_pci_devices = path ? path : kPciDevices;
}

void reset_mem_device()
{
	std::lock_guard<std::mutex> g(g_lock);
	g_mem = MemDevice {};
}

}  // namespace vr::platform
