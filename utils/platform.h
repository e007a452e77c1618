// The platform seam: the three points where the libraries touch the
// platform.  Everything else in the libraries works the same whichever back
// end answered.
//
//   1. Control request: the interface's private ioctl goes to the kernel
//      first.  If the kernel has no such device or does not support the
//      request, and a virtual card with that interface name is registered
//      (its control socket exists in the run directory), the request goes to
//      that socket instead.  Results are the same on both paths.
//   2. Memory device: the answer says where the range's memory is:
//      "/dev/melwickmem" (shared, locked) after a kernel answer; the virtual
//      machine's physical-memory file (shared) after a virtual card's
//      answer.  Offsets are physical addresses either way.
//   3. Interface queries (hardware address): the real kernel.
//   4. Waking the card: a virtual card's thread sleeps when it has nothing
//      to do; after a store it must act on (a transmit write position, a
//      request register), the libraries call wake_card, which wakes it when
//      the register window is a virtual card's and does nothing otherwise.
//      The other way round, a reader waiting for records on a virtual
//      card's stream sleeps on the stream's napping word and the card wakes
//      it when it publishes (virtual_window_of tells the library it may);
//      on a real card the reader backs off alone.
//
// Two back ends, each in a file of its own, behind the record Backend:
// the kernel (platform_kernel.cpp) and the virtual cards
// (platform_virtual.cpp).  Nothing here remembers which one answered last:
// an answer carries its MemorySource to the mapping.
#ifndef VR_PLATFORM_H
#define VR_PLATFORM_H

#include <sys/types.h>

#include <string>

namespace vr::platform {

inline constexpr const char *kMemDevice = "/dev/melwickmem";
inline constexpr const char *kPciDevices = "/proc/bus/pci/devices";
inline constexpr int kIfNameMax = 15;

struct Backend;

// Where the memory of an answered range is.
struct MemorySource {
	const Backend *backend;  // the back end that answered
	std::string path;        // the device or file to map
	uid_t owner;             // a virtual machine's user: the file must be theirs
};

// One back end of the seam.
struct Backend {
	// Sends one control request for the interface (nwords words in and
	// out).  Returns 1 when this back end answered: *result is 0 (the
	// words and *mem set) or a negative errno.  Returns 0 when it has no
	// such card (errno set when it could tell why).
	int (*request)(int sock, const char *ifname, unsigned long *words, int nwords, int *result,
		       MemorySource *mem);
	// Opens the memory of an answer for reading and writing: a descriptor,
	// or -1 with errno set.
	int (*open_memory)(const MemorySource &mem);
	// mmap flags for that memory.
	int map_flags;
};

extern const Backend kernel_backend;
extern const Backend virtual_backend;

// The kernel's physical-memory device (what map_paddr maps from).
MemorySource kernel_memory();
// A virtual machine's physical-memory file, owned by `owner`.
MemorySource virtual_memory(const std::string &path, uid_t owner);

// Socket that carries control requests, or -1 (errno set).
int ctl_open();
void ctl_close(int sock);

// Sends one control request for the interface: nwords (1 or 2) words in and
// out, the kernel first, then a virtual card of that name.  0 on success,
// with *mem where the answered range's memory is; -1 with errno as the
// kernel would set it otherwise, or ECONNREFUSED or EACCES when a virtual
// card of that name is registered but its machine has stopped or it is not
// this user's.
int ctl_request(int sock, const char *ifname, unsigned long *words, int nwords, MemorySource *mem);

// Why a control request for ifname failed with err, in words (ENODEV: no
// such card or virtual machine; ECONNREFUSED: its virtual machine has
// stopped; EACCES: not this user's).
std::string failure_cause(const char *ifname, int err);

// Opens the memory an answer named: a descriptor, or -1 (errno set) if it
// cannot be opened or a virtual machine's file fails its ownership checks.
int mem_open(const MemorySource &mem);
int mem_map_flags(const MemorySource &mem);

// The interface's hardware address from the kernel: true with mac set, or
// false if there is no such interface.
bool interface_hwaddr(const char *ifname, unsigned char mac[6]);

// A register window mapped from a virtual card's memory (noted by
// map_dev_mem, forgotten by unmap_vaddr); only these are ever woken.
void note_virtual_window(void *hw);
void forget_window(void *hw);
// After the caller's store to the register at reg (any address inside a
// register window): wakes the card thread of a virtual card noted above if
// it sleeps (card_wake.h).  Nothing for any other address: a real card's
// registers are not even read.
void wake_card(const volatile void *reg);
// The start of the noted virtual card's window that holds reg, or null
// (a real card's register, or no register at all).
void *virtual_window_of(const volatile void *reg);

// Interface names longer than 15 characters have no room in a request.
// Prints a message and returns false for them (and for NULL).
bool ifname_ok(const char *ifname);

// Where virtual cards register: $VIRELAN_RUN_DIR, else /run/virelan for
// root, else $XDG_RUNTIME_DIR/virelan or /tmp/virelan-<uid>.
std::string run_dir();
std::string ctl_socket_path(const std::string &dir, const char *ifname);

}  // namespace vr::platform

#endif  // VR_PLATFORM_H
