// Small helpers shared by the module's tests.
#ifndef VR_TEST_MODULE_HELPERS_H
#define VR_TEST_MODULE_HELPERS_H

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "ctl_request.h"
#include "kmachine.h"

namespace vr::test {

// A control request on tov0: rc, with the words as they came back.
struct CtlAnswer {
	int rc;
	uint64_t w0, w1;
};

inline CtlAnswer ctl(uint64_t cmd, uint64_t w1 = 0xDEADBEEF, int request = VR_IOCTL_CMD,
		     const char *ifname = "tov0")
{
	uint64_t w[2] = {cmd, w1};
	int rc = kshim_dev_ioctl(ifname, request, w, 2);
	return {rc, w[0], w[1]};
}

inline uint64_t phys_of(const mem_info &m)
{
	return m.laddr ? virt_to_phys(reinterpret_cast<void *>(m.laddr)) : 0;
}

template <typename T>
T *region(const mem_info &m)
{
	return reinterpret_cast<T *>(m.laddr);
}

// A real child process that waits to be killed.
inline pid_t spawn_sleeper()
{
	pid_t pid = fork();
	if (pid == 0) {
		for (;;)
			pause();
	}
	return pid;
}

// The pid of a process that has exited and been reaped.
inline pid_t gone_pid()
{
	pid_t pid = fork();
	if (pid == 0)
		_exit(0);
	int status;
	waitpid(pid, &status, 0);
	return pid;
}

// Small stream buffers keep loads quick where sizes do not matter.
inline const char *kSmall = "rx_stream_num=2 tx_stream_num=2 rx_stream_buf_size=4 tx_stream_buf_size=2";

}  // namespace vr::test

#endif  // VR_TEST_MODULE_HELPERS_H
