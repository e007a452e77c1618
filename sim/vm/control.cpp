#include "control.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vr::sim {
namespace {

constexpr size_t kMaxCommand = 4096;

bool fill_addr(const std::string &path, sockaddr_un *addr)
{
	*addr = {};
	addr->sun_family = AF_UNIX;
	if (path.size() >= sizeof(addr->sun_path))
		return false;
	std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
	return true;
}

bool write_all(int fd, const std::string &s)
{
	size_t done = 0;
	while (done < s.size()) {
		const ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		done += static_cast<size_t>(n);
	}
	return true;
}

}  // namespace

ControlServer::~ControlServer()
{
	stop();
}

bool ControlServer::start(const std::string &path, Handler handler, std::string *error)
{
	sockaddr_un addr;
	if (!fill_addr(path, &addr)) {
		*error = "socket path too long: " + path;
		return false;
	}
	::unlink(path.c_str());  // the caller holds the machine's lock
	listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
	    ::chmod(path.c_str(), 0600) != 0 || ::listen(listen_fd_, 8) != 0) {
		*error = "cannot listen on " + path + ": " + std::strerror(errno);
		if (listen_fd_ >= 0)
			::close(listen_fd_);
		listen_fd_ = -1;
		return false;
	}
	path_ = path;
	handler_ = std::move(handler);
	stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
	thread_ = std::thread([this] { serve(); });
	return true;
}

void ControlServer::stop()
{
	if (listen_fd_ < 0)
		return;
	const uint64_t one = 1;
	(void)!::write(stop_fd_, &one, sizeof(one));
	if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
		thread_.join();
	else if (thread_.joinable())
		thread_.detach();
	::close(listen_fd_);
	::close(stop_fd_);
	listen_fd_ = stop_fd_ = -1;
	::unlink(path_.c_str());
}

void ControlServer::serve()
{
	for (;;) {
		pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
		if (::poll(fds, 2, -1) < 0) {
			if (errno == EINTR)
				continue;
			return;
		}
		if (fds[1].revents != 0)
			return;
		const int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
		if (conn < 0)
			continue;
		ucred cred {};
		socklen_t len = sizeof(cred);
		if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
		    (cred.uid != ::geteuid() && cred.uid != 0)) {
			::close(conn);
			continue;
		}
		std::string cmd;
		char buf[512];
		for (;;) {
			pollfd p {conn, POLLIN, 0};
			if (::poll(&p, 1, 2000) <= 0)
				break;
			const ssize_t n = ::recv(conn, buf, sizeof(buf), 0);
			if (n <= 0)
				break;
			cmd.append(buf, static_cast<size_t>(n));
			if (cmd.find('\n') != std::string::npos || cmd.size() > kMaxCommand)
				break;
		}
		if (const size_t nl = cmd.find('\n'); nl != std::string::npos) {
			cmd.erase(nl);
			write_all(conn, handler_(cmd));
		}
		::close(conn);
	}
}

bool send_command(const std::string &path, const std::string &command, std::string *reply,
		  std::string *error)
{
	sockaddr_un addr;
	if (!fill_addr(path, &addr)) {
		*error = "socket path too long: " + path;
		return false;
	}
	const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (s < 0 || ::connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
		*error = std::strerror(errno);
		if (s >= 0)
			::close(s);
		return false;
	}
	bool ok = write_all(s, command + "\n");
	reply->clear();
	char buf[4096];
	ssize_t n;
	while (ok && (n = ::recv(s, buf, sizeof(buf), 0)) != 0) {
		if (n < 0) {
			if (errno == EINTR)
				continue;
			ok = false;
			break;
		}
		reply->append(buf, static_cast<size_t>(n));
	}
	::close(s);
	if (!ok)
		*error = "the machine closed the connection";
	return ok;
}

}  // namespace vr::sim
