/*
 * Answers control requests for one interface over a Unix socket. start prepares the directory,
 * makes sure no running machine holds the socket path, and leaves listening and peer checks to the
 * UnixServer. That server calls answer for each accepted connection, which reads one request, runs
 * the handler and sends back its result, the words and the memory file path.
 */
#include "ctl_server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ctl_socket_proto.h"

namespace vr::sim {
namespace {

bool fill_addr(const std::string &path, sockaddr_un *addr)
{
	*addr = {};
	addr->sun_family = AF_UNIX;
	// An equal length is refused too, since the terminating zero is copied along.
	if (path.size() >= sizeof(addr->sun_path))
		return false;
	std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
	return true;
}

// True when something still answers on the socket path.
bool socket_alive(const sockaddr_un &addr)
{
	// The type must match the server's: connecting with another type fails, and a live socket
	// would look dead.
	int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
	if (s < 0)
		return false;
	// The server sees this probe as a connection closed without a request, and answer drops it.
	bool alive = ::connect(s, reinterpret_cast<const sockaddr *>(&addr), sizeof(addr)) == 0;
	::close(s);
	return alive;
}

}  // namespace

CtlServer::~CtlServer()
{
	stop();
}

bool CtlServer::prepare_run_dir(const std::string &dir, std::string *error)
{
	if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
		*error = "cannot create " + dir + ": " + std::strerror(errno);
		return false;
	}
	struct stat st {};
	// lstat doesn't follow a symbolic link, so a link to a directory is refused even if its target
	// would do.
	if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
		*error = dir + " is not a directory of this user";
		return false;
	}
	// Any group or other bit triggers the chmod: 0755 & 077 is 055, so that mode becomes 0700.
	if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
		*error = "cannot restrict " + dir + ": " + std::strerror(errno);
		return false;
	}
	return true;
}

std::string CtlServer::socket_path_of(const std::string &run_dir, const std::string &ifname)
{
	return run_dir + "/" + ifname + VR_CTL_SOCK_SUFFIX;
}

bool CtlServer::played(const std::string &run_dir, const std::string &ifname)
{
	sockaddr_un addr;
	return fill_addr(socket_path_of(run_dir, ifname), &addr) && socket_alive(addr);
}

bool CtlServer::start(const std::string &run_dir, const std::string &ifname,
		      const std::string &mem_path, Handler handler)
{
	if (!prepare_run_dir(run_dir, &error_))
		return false;
	// The limit leaves room for the terminating zero that answer copies into the reply.
	if (mem_path.size() >= VR_CTL_MEM_PATH_MAX) {
		error_ = "memory file path too long: " + mem_path;
		return false;
	}
	path_ = socket_path_of(run_dir, ifname);
	sockaddr_un addr;
	if (!fill_addr(path_, &addr)) {
		error_ = "socket path too long: " + path_;
		return false;
	}
	struct stat st {};
	// The probe must come before the unlink, or a running machine would lose its path.
	if (::lstat(path_.c_str(), &st) == 0) {
		if (S_ISSOCK(st.st_mode) && socket_alive(addr)) {
			error_ = "interface " + ifname + " is already played by a running machine (" +
				 path_ + ")";
			return false;
		}
		::unlink(path_.c_str());  // left behind by a machine that has gone
	}
	// Set before the server starts, because its thread may call answer at once and read both.
	mem_path_ = mem_path;
	handler_ = std::move(handler);
	return server_.start(path_, SOCK_SEQPACKET, [this](int conn) { answer(conn); }, &error_);
}

void CtlServer::stop()
{
	server_.stop();
}

void CtlServer::answer(int conn)
{
	// A client that connects and says nothing must not hold the server.
	if (!wait_readable(conn, 2000))
		return;
	vr_ctl_sock_request req {};
	// MSG_TRUNC: the length of the whole message, so that a longer one
	// is refused rather than read in part.
	ssize_t n = ::recv(conn, &req, sizeof(req), MSG_TRUNC);
	// A failed receive also ends here, as -1 differs from the size. A malformed request gets no
	// reply, just the closed connection.
	if (n != sizeof(req) || req.magic != VR_CTL_SOCK_MAGIC ||
	    req.version != VR_CTL_SOCK_VERSION || req.nwords < 1 || req.nwords > 2)
		return;

	vr_ctl_sock_reply rep {};
	rep.magic = VR_CTL_SOCK_MAGIC;
	// The handler works on this copy and may change it; both words go back to the client. An
	// absent second word is passed as 0.
	uint64_t words[2] = {req.words[0], req.nwords > 1 ? req.words[1] : 0};
	rep.result = handler_(req.request, words, req.nwords);
	rep.words[0] = words[0];
	rep.words[1] = words[1];
	std::memcpy(rep.mem_path, mem_path_.c_str(), mem_path_.size() + 1);
	(void)::send(conn, &rep, sizeof(rep), MSG_NOSIGNAL);
}

}  // namespace vr::sim
