/*
 * Carries one text command and one text reply over a Unix stream socket, at both the listening and
 * the calling end. The server hands each connection to answer(), which gathers bytes until the
 * client shuts down its sending side and then passes the command to the handler given to start().
 * The client connects, sends, shuts down its side and reads until the server closes. Those two
 * closings are the only framing, so neither end can skip its own.
 */
#include "control.h"

#include <sys/socket.h>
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
	// The terminating NUL must fit as well: with Linux's 108-byte sun_path the longest path is 107
	// characters.
	if (path.size() >= sizeof(addr->sun_path))
		return false;
	std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
	return true;
}

bool write_all(int fd, const std::string &s)
{
	size_t done = 0;
	while (done < s.size()) {
		// MSG_NOSIGNAL turns a vanished peer into a failed send; without it SIGPIPE could end the
		// process.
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
	::unlink(path.c_str());  // the caller holds the machine's lock
	// Set before the server starts, since a connection may reach answer() at once.
	handler_ = std::move(handler);
	return server_.start(path, SOCK_STREAM, [this](int conn) { answer(conn); }, error);
}

void ControlServer::stop()
{
	server_.stop();
}

// Reads one command (everything the client sends before it shuts its side
// down; a command may hold any character, newlines included) and writes
// the handler's reply.
void ControlServer::answer(int conn)
{
	std::string cmd;
	char buf[512];
	bool whole = false;
	// A command of exactly 4096 bytes still needs one more pass to see its end. The buffer can
	// reach 4096 + 512 = 4608 bytes before the loop gives up.
	while (cmd.size() <= kMaxCommand && wait_readable(conn, 2000)) {
		const ssize_t n = ::recv(conn, buf, sizeof(buf), 0);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			// Only a zero read marks the end of the command; after an error or a timeout the part
			// received is not run.
			whole = n == 0;
			break;
		}
		cmd.append(buf, static_cast<size_t>(n));
	}
	if (whole && cmd.size() <= kMaxCommand)
		write_all(conn, handler_(cmd));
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
		// Closed after the message is built, because close() may change errno.
		if (s >= 0)
			::close(s);
		return false;
	}
	// The end of what is sent ends the command.
	bool ok = write_all(s, command) && ::shutdown(s, SHUT_WR) == 0;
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
