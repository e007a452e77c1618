// Where virelan-ruled keeps its lock and its state, one pair per card, in
// the run directory ($VIRELAN_RUN_DIR, else /run/virelan for root):
//
//   virelan-ruled-<device>.lock    an flock held for the daemon's life (the
//                                  kernel drops it when the process ends,
//                                  however it ends), with its pid in it
//   virelan-ruled-<device>.state   "key: value" lines, rewritten whole
//                                  (a new file renamed over the old one)
#ifndef VR_RULED_STATE_H
#define VR_RULED_STATE_H

#include <string>
#include <sys/types.h>

namespace vr::ruled {

std::string lock_path(const std::string &dir, const std::string &device);
std::string state_path(const std::string &dir, const std::string &device);

// The card's lock, taken without waiting.
class CardLock {
public:
	CardLock() = default;
	~CardLock();
	CardLock(const CardLock &) = delete;
	CardLock &operator=(const CardLock &) = delete;

	// Takes the lock at path (creating the file, never through a link)
	// and writes this process's id into it.  false with why set when it
	// cannot; holder is the pid written by the daemon that holds it (0
	// when unknown).
	bool take(const std::string &path, std::string &why, pid_t &holder);

private:
	int fd_ = -1;
};

// Whether a daemon holds the lock at path (an flock that cannot be taken).
bool lock_held(const std::string &path);

// Writes text as the new state file at path; false if it could not.
bool write_state(const std::string &path, const std::string &text);

}  // namespace vr::ruled

#endif  // VR_RULED_STATE_H
