// A Unix socket that answers only its own user and root: binds a path
// (mode 0600), accepts on a thread of its own, checks each peer's
// credentials and hands the accepted connection to a callback.  The
// virtual cards' control sockets and the machine's own socket are two of
// these.
#ifndef VR_SIM_UNIX_SERVER_H
#define VR_SIM_UNIX_SERVER_H

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace vr::sim {

class UnixServer {
public:
	// Runs on the server's thread for each peer that passed the check;
	// the connection is closed when it returns.
	using Serve = std::function<void(int conn)>;

	UnixServer() = default;
	~UnixServer();
	UnixServer(const UnixServer &) = delete;
	UnixServer &operator=(const UnixServer &) = delete;

	// Binds path (which must not exist) as a socket of `type`
	// (SOCK_SEQPACKET, SOCK_STREAM) and starts serving.  False with *error.
	bool start(const std::string &path, int type, Serve serve, std::string *error);
	// Stops serving, joins the thread and removes the path.
	void stop();
	bool running() const { return listen_fd_ >= 0; }
	// Peers refused because they were another user.
	unsigned refused_peers() const { return refused_.load(); }

private:
	void run();

	std::string path_;
	Serve serve_;
	int listen_fd_ = -1;
	int stop_fd_ = -1;
	std::thread thread_;
	std::atomic<unsigned> refused_ {0};
};

// Waits up to timeout_ms for the connection to become readable.
bool wait_readable(int fd, int timeout_ms);

}  // namespace vr::sim

#endif  // VR_SIM_UNIX_SERVER_H
