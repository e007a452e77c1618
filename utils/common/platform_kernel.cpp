// The kernel back end of the platform seam: the interface's private ioctl,
// the physical-memory device, and the kernel's interface queries.
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ctl_request.h"
#include "platform.h"

namespace vr::platform {
namespace {

// Returns 1 with *result 0 when the kernel answered; 0 with errno set when
// it refused (another back end may still have the card).
int kernel_request(int sock, const char *ifname, unsigned long *words, int, int *result, MemorySource *mem)
{
	ifreq ifr {};
	std::memcpy(ifr.ifr_name, ifname, std::strlen(ifname) + 1);
	ifr.ifr_data = reinterpret_cast<char *>(words);
	if (::ioctl(sock, VR_IOCTL_CMD, &ifr) != 0)
		return 0;
	*result = 0;
	*mem = kernel_memory();
	return 1;
}

int kernel_open_memory(const MemorySource &mem)
{
	return ::open(mem.path.c_str(), O_RDWR | O_CLOEXEC);
}

}  // namespace

const Backend kernel_backend {kernel_request, kernel_open_memory, MAP_SHARED | MAP_LOCKED};

MemorySource kernel_memory()
{
	return {&kernel_backend, kMemDevice, 0};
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

bool interface_hwaddr(const char *ifname, unsigned char mac[6])
{
	if (ifname == nullptr || std::strlen(ifname) > static_cast<size_t>(kIfNameMax))
		return false;
	const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (s < 0)
		return false;
	ifreq ifr {};
	std::memcpy(ifr.ifr_name, ifname, std::strlen(ifname) + 1);
	const int rc = ::ioctl(s, SIOCGIFHWADDR, &ifr);
	::close(s);
	if (rc != 0)
		return false;
	std::memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
	return true;
}

}  // namespace vr::platform
