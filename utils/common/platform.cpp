// The platform seam's choice: the kernel first, then a registered virtual
// card.  The back ends are platform_kernel.cpp and platform_virtual.cpp.
#include "platform.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vr::platform {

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

int ctl_request(int sock, const char *ifname, unsigned long *words, int nwords, MemorySource *mem)
{
	if (ifname == nullptr || std::strlen(ifname) > static_cast<size_t>(kIfNameMax)) {
		errno = ENAMETOOLONG;
		return -1;
	}
	int result = 0;
	if (kernel_backend.request(sock, ifname, words, nwords, &result, mem))
		return 0;
	const int kernel_errno = errno;
	// No such device, or one that does not take the request (not one of
	// our cards): a virtual card of that name may answer instead.
	if (kernel_errno == ENODEV || kernel_errno == EOPNOTSUPP) {
		if (virtual_backend.request(sock, ifname, words, nwords, &result, mem)) {
			if (result == 0)
				return 0;
			errno = -result;
			return -1;
		}
		// A virtual card is registered but cannot be used: that is why.
		if (errno == EACCES || errno == ECONNREFUSED)
			return -1;
	}
	errno = kernel_errno;
	return -1;
}

std::string failure_cause(const char *ifname, int err)
{
	switch (err) {
	case ENODEV:
		return std::string("no interface ") + ifname + " on this host and no virtual machine with it (" +
		       ctl_socket_path(run_dir(), ifname) + " does not exist)";
	case ECONNREFUSED:
		return std::string("the virtual machine with ") + ifname + " has stopped (it left " +
		       ctl_socket_path(run_dir(), ifname) + " behind)";
	case EACCES:
	case EPERM:
		return std::string("permission denied: ") + ifname +
		       " belongs to another user (run as root or as the user who started its virtual machine)";
	case EOPNOTSUPP:
		return std::string(ifname) +
		       " refused the request (Operation not supported): it is not a Virelan card, or not one with what was asked";
	default:
		return std::strerror(err);
	}
}

int mem_open(const MemorySource &mem)
{
	return mem.backend->open_memory(mem);
}

int mem_map_flags(const MemorySource &mem)
{
	return mem.backend->map_flags;
}

}  // namespace vr::platform
