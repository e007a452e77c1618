// The request-then-map pattern every library uses to reach a range of the
// card: one control request through the interface, then a mapping of the
// physical range it answers.  Each caller has its own message texts.
#ifndef VR_RANGE_REQUEST_H
#define VR_RANGE_REQUEST_H

namespace vr {

struct RangeRequestTexts {
	const char *no_socket;     // the control socket cannot be created
	const char *ioctl_failed;  // the request failed (followed by the hint)
	const char *zero_addr;     // the answer's address is 0
};

// Sends command cmd (with stream id sid when nwords is 2) for dev_name and
// fills words[0] (address) and, for two words, words[1] (size).  Prints the
// caller's message and returns false on any failure, including address 0.
bool request_range(const char *dev_name, unsigned long cmd, int sid, int nwords,
		   unsigned long *words, const RangeRequestTexts &texts);

// request_range, then map_paddr of the answer; size is the fixed size for
// one-word commands and the answered size for two-word ones.  NULL on any
// failure.
void *request_and_map(const char *dev_name, unsigned long cmd, int sid, int nwords,
		      int fixed_size, const RangeRequestTexts &texts);

}  // namespace vr

#endif  // VR_RANGE_REQUEST_H
