// The request-then-map pattern every library uses to reach a range of the
// card: one control request through the interface, then a mapping of the
// physical range it answers, from the memory the answer names.  Each caller
// has its own message texts.
#ifndef VR_RANGE_REQUEST_H
#define VR_RANGE_REQUEST_H

#include <linux/types.h>

#include <string>

#include "platform.h"

namespace vr {

struct RangeRequestTexts {
	const char *no_socket;     // the control socket cannot be created
	const char *ioctl_failed;  // the request failed (followed by the hint)
	const char *zero_addr;     // the answer's address is 0
};

// An answered range: what map_paddr needs, and where the memory is.
struct Range {
	__u64 paddr = 0;
	int size = 0;  // the size as the libraries map it (an int, as map_paddr takes it)
	platform::MemorySource mem = platform::kernel_memory();
};

// Sends command cmd (with stream id sid when nwords is 2) for dev_name.
// The range's size is the answered one for two-word commands and
// fixed_size for one-word ones.  Prints the caller's message and returns
// false on any failure, including address 0.
bool request_range(const char *dev_name, unsigned long cmd, int sid, int nwords, int fixed_size, Range *out,
		   const RangeRequestTexts &texts);

// map_paddr's steps for an answered range: open its memory, map it, close
// the descriptor.  NULL after map_paddr's messages on failure.
void *map_range(const Range &r);

// request_range, then map_range.  NULL on any failure.
void *request_and_map(const char *dev_name, unsigned long cmd, int sid, int nwords, int fixed_size,
		      const RangeRequestTexts &texts);

// One line naming why the last control request or mapping of this thread
// failed (no card or virtual machine with that interface, its machine has
// stopped, permission denied ...), for the programs to print after their
// own messages; empty when the last one succeeded.
const std::string &last_failure_cause();
void note_failure(std::string cause);

// map_pci_mem's steps over the PCI device list at list_path, mapping from
// mem (the kernel's PCI list and memory device for map_pci_mem).
void *map_pci_range(const char *list_path, const char *bus_id, const platform::MemorySource &mem);

}  // namespace vr

#endif  // VR_RANGE_REQUEST_H
