#include "ruled_state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vr::ruled {

std::string lock_path(const std::string &dir, const std::string &device)
{
	return dir + "/virelan-ruled-" + device + ".lock";
}

std::string state_path(const std::string &dir, const std::string &device)
{
	return dir + "/virelan-ruled-" + device + ".state";
}

CardLock::~CardLock()
{
	if (fd_ >= 0)
		::close(fd_);
}

bool CardLock::take(const std::string &path, std::string &why, pid_t &holder)
{
	holder = 0;
	const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
	if (fd < 0) {
		why = std::string("can not open ") + path + ": " + std::strerror(errno);
		return false;
	}
	if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
		const int err = errno;
		char buf[32] = {};
		if (::pread(fd, buf, sizeof(buf) - 1, 0) > 0)
			holder = static_cast<pid_t>(std::atoi(buf));
		::close(fd);
		why = err == EWOULDBLOCK ? "held" : std::string("can not lock ") + path + ": " + std::strerror(err);
		return false;
	}
	const std::string pid = std::to_string(::getpid()) + "\n";
	if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
		why = std::string("can not write ") + path + ": " + std::strerror(errno);
		::close(fd);
		return false;
	}
	fd_ = fd;
	return true;
}

bool lock_held(const std::string &path)
{
	const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
	if (fd < 0)
		return false;
	const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
	::close(fd);
	return held;
}

bool write_state(const std::string &path, const std::string &text)
{
	const std::string tmp = path + ".new";
	::unlink(tmp.c_str());
	const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
	if (fd < 0)
		return false;
	const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
	::close(fd);
	if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
		::unlink(tmp.c_str());
		return false;
	}
	return true;
}

}  // namespace vr::ruled
