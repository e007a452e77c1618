/*
 * Creates a TAP interface and moves whole Ethernet frames through its descriptor. Frames use the
 * descriptor, while address and up/down state are set by interface name through a short-lived
 * socket, so those calls depend on the name that open stores. The descriptor doubles as the open
 * state.
 */
#include "tap.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vr::sim {
namespace {

// Runs an interface ioctl on a throwaway socket.
bool if_ioctl(unsigned long req, ifreq *ifr)
{
	int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (s < 0)
		return false;
	const bool ok = ::ioctl(s, req, ifr) == 0;
	::close(s);
	return ok;
}

}  // namespace

Tap::~Tap()
{
	close();
}

bool Tap::open(const std::string &name, const uint8_t mac[6], std::string *error)
{
	// IFNAMSIZ counts the terminating zero, so a name has at most 15 characters.
	if (name.empty() || name.size() >= IFNAMSIZ) {
		*error = "bad interface name " + name;
		return false;
	}
	// Non-blocking, so read_frame can report that no frame is waiting instead of hanging.
	int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0) {
		*error = std::string("cannot open /dev/net/tun: ") + std::strerror(errno);
		return false;
	}
	ifreq ifr {};
	// IFF_NO_PI leaves out the four-byte packet information, so each read and write starts at the
	// Ethernet header.
	ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
	std::memcpy(ifr.ifr_name, name.c_str(), name.size() + 1);
	// An existing interface of that name must not be taken over.
	ifreq probe {};
	std::memcpy(probe.ifr_name, name.c_str(), name.size() + 1);
	// Success means the name is in use. TUNSETIFF alone could attach to an existing persistent TAP
	// instead of failing.
	if (if_ioctl(SIOCGIFINDEX, &probe)) {
		*error = "interface " + name + " already exists";
		::close(fd);
		return false;
	}
	if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
		*error = "cannot create interface " + name + ": " + std::strerror(errno);
		::close(fd);
		return false;
	}
	// Stored before the address is set, because set_mac needs the name and close needs the
	// descriptor.
	fd_ = fd;
	name_ = name;
	// A device registers before it knows its address; it is set when known.
	const bool any = mac[0] | mac[1] | mac[2] | mac[3] | mac[4] | mac[5];
	if (any && !set_mac(mac)) {
		*error = "cannot set the hardware address of " + name + ": " + std::strerror(errno);
		close();
		return false;
	}
	return true;
}

void Tap::close()
{
	// Makes a second close harmless, such as the destructor's after an explicit one.
	if (fd_ >= 0) {
		::close(fd_);
		fd_ = -1;
	}
}

bool Tap::set_mac(const uint8_t mac[6])
{
	ifreq ifr {};
	std::memcpy(ifr.ifr_name, name_.c_str(), name_.size() + 1);
	ifr.ifr_hwaddr.sa_family = ARPHRD_ETHER;
	std::memcpy(ifr.ifr_hwaddr.sa_data, mac, 6);
	return if_ioctl(SIOCSIFHWADDR, &ifr);
}

bool Tap::set_carrier(bool on)
{
	int v = on ? 1 : 0;
	return fd_ >= 0 && ::ioctl(fd_, TUNSETCARRIER, &v) == 0;
}

bool Tap::set_up(bool up)
{
	ifreq ifr {};
	std::memcpy(ifr.ifr_name, name_.c_str(), name_.size() + 1);
	// The flags are read first because SIOCSIFFLAGS takes the whole set; writing IFF_UP alone
	// would clear the others.
	if (!if_ioctl(SIOCGIFFLAGS, &ifr))
		return false;
	if (up)
		ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
	else
		ifr.ifr_flags = static_cast<short>(ifr.ifr_flags & ~IFF_UP);
	return if_ioctl(SIOCSIFFLAGS, &ifr);
}

bool Tap::is_up() const
{
	ifreq ifr {};
	std::memcpy(ifr.ifr_name, name_.c_str(), name_.size() + 1);
	return if_ioctl(SIOCGIFFLAGS, &ifr) && (ifr.ifr_flags & IFF_UP) != 0;
}

bool Tap::write_frame(const void *data, size_t len)
{
	// Nothing is retried: a full queue, an error and a short write all return false.
	return fd_ >= 0 && ::write(fd_, data, len) == static_cast<ssize_t>(len);
}

long Tap::read_frame(void *buf, size_t size)
{
	if (fd_ < 0)
		return -1;
	const ssize_t n = ::read(fd_, buf, size);
	if (n < 0)
		return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : -1;
	return n;
}

}  // namespace vr::sim
