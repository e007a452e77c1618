// The platform seam: the three points where the libraries touch the
// platform.  Everything else in the libraries works the same whichever back
// end answered.
//
//   1. Control request: the interface's private ioctl goes to the kernel
//      first.  If the kernel has no such device or does not support the
//      request, and a virtual card with that interface name is registered
//      (its control socket exists in the run directory), the request goes to
//      that socket instead.  Results are the same on both paths.
//   2. Memory device: "/dev/melwickmem" (shared, locked) after a kernel
//      answer; the virtual machine's physical-memory file (shared) after a
//      virtual card's answer.  Offsets are physical addresses either way.
//   3. Interface queries (hardware and IPv4 address): the real kernel.
#ifndef VR_PLATFORM_H
#define VR_PLATFORM_H

#include <string>

namespace vr::platform {

inline constexpr const char *kMemDevice = "/dev/melwickmem";
inline constexpr const char *kPciDevices = "/proc/bus/pci/devices";
inline constexpr int kIfNameMax = 15;

// Socket that carries control requests, or -1 (errno set).
int ctl_open();
void ctl_close(int sock);

// Sends one control request for the interface: nwords (1 or 2) words in and
// out.  0 on success; -1 with errno as the kernel would set it otherwise.
int ctl_request(int sock, const char *ifname, unsigned long *words, int nwords);

// Opens the memory device the last answered control request named, for
// reading and writing; -1 (errno set) if it cannot be opened or a virtual
// machine's file fails its ownership checks.
int mem_open();
// mmap flags for that device.
int mem_map_flags();

// Interface names longer than 15 characters have no room in a request.
// Prints a message and returns false for them (and for NULL).
bool ifname_ok(const char *ifname);

// Where virtual cards register: $VIRELAN_RUN_DIR, else /run/virelan for
// root, else $XDG_RUNTIME_DIR/virelan or /tmp/virelan-<uid>.
std::string run_dir();
std::string ctl_socket_path(const std::string &dir, const char *ifname);

// The kernel's PCI device list (tests point it at a fixture).
const char *pci_devices_path();
void set_pci_devices_path(const char *path);

// Forget which back end answered last (tests).
void reset_mem_device();

}  // namespace vr::platform

#endif  // VR_PLATFORM_H
