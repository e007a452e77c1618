/*
 * Serves a Unix socket from one thread, one connection after the other. start binds the path and
 * launches run, which waits on the listening socket and on an eventfd; stop writes to the eventfd
 * to wake it, then cleans up. A slow callback therefore holds up both later clients and a stop
 * from another thread.
 */
#include "unix_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vr::sim {

UnixServer::~UnixServer()
{
	stop();
}

bool UnixServer::start(const std::string &path, int type, Serve serve, std::string *error)
{
	sockaddr_un addr {};
	addr.sun_family = AF_UNIX;
	if (path.size() >= sizeof(addr.sun_path)) {
		*error = "socket path too long: " + path;
		return false;
	}
	std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
	listen_fd_ = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
	// The mode is set before listen, so it is in place by the time a peer can connect.
	if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
	    ::chmod(path.c_str(), 0600) != 0 || ::listen(listen_fd_, 16) != 0) {
		*error = "cannot listen on " + path + ": " + std::strerror(errno);
		if (listen_fd_ >= 0)
			::close(listen_fd_);
		listen_fd_ = -1;
		return false;
	}
	// Stored before the thread starts, as the thread may use the callback immediately.
	path_ = path;
	serve_ = std::move(serve);
	stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
	thread_ = std::thread([this] { run(); });
	return true;
}

void UnixServer::stop()
{
	// The listening descriptor also marks the server as running, so a repeated stop does nothing.
	if (listen_fd_ < 0)
		return;
	const uint64_t one = 1;
	(void)!::write(stop_fd_, &one, sizeof(one));
	if (thread_.joinable()) {
		// A command served on the thread itself may stop the server.
		if (thread_.get_id() == std::this_thread::get_id())
			thread_.detach();
		else
			thread_.join();
	}
	::close(listen_fd_);
	::close(stop_fd_);
	listen_fd_ = stop_fd_ = -1;
	::unlink(path_.c_str());
}

void UnixServer::run()
{
	for (;;) {
		pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
		if (::poll(fds, 2, -1) < 0) {
			if (errno == EINTR)
				continue;
			return;
		}
		// Checked before the listener, so a stop wins over waiting connections. The eventfd is
		// never read and stays readable, so a stop written during a callback isn't lost.
		if (fds[1].revents != 0)
			return;
		if (!(fds[0].revents & POLLIN))
			continue;
		const int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
		if (conn < 0)
			continue;
		ucred cred {};
		socklen_t len = sizeof(cred);
		// If the credentials can't be read, the peer is refused as well.
		if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 &&
		    (cred.uid == ::geteuid() || cred.uid == 0))
			serve_(conn);
		else
			refused_++;  // closing the connection is the whole answer
		::close(conn);
	}
}

bool wait_readable(int fd, int timeout_ms)
{
	pollfd p {fd, POLLIN, 0};
	// A timeout and a poll error both give false. A peer that hung up gives true, and the read
	// that follows then finds the end.
	return ::poll(&p, 1, timeout_ms) > 0;
}

}  // namespace vr::sim
