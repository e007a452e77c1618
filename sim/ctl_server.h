// Server side of a virtual card's control socket: listens on
// <run dir>/<interface>.ctl and answers each request with a handler that
// plays the module's ioctl.  One thread; one request per connection.
#ifndef VR_SIM_CTL_SERVER_H
#define VR_SIM_CTL_SERVER_H

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "unix_server.h"

namespace vr::sim {

class CtlServer {
public:
	// Plays the ioctl: request number, the caller's words (nwords of them
	// valid), returns 0 or a negative errno.  Runs on the server thread.
	using Handler = std::function<int(uint32_t request, uint64_t *words, uint32_t nwords)>;

	CtlServer() = default;
	~CtlServer();
	CtlServer(const CtlServer &) = delete;
	CtlServer &operator=(const CtlServer &) = delete;

	// Creates the run directory (0700) if needed, binds the socket (0600)
	// and starts serving.  A socket left by a machine that has gone is
	// replaced; one that still answers means another machine plays this
	// interface, and start fails.  Returns false with error() set.
	bool start(const std::string &run_dir, const std::string &ifname,
		   const std::string &mem_path, Handler handler);
	void stop();

	const std::string &error() const { return error_; }
	const std::string &socket_path() const { return path_; }
	// Requests refused because the peer was another user.
	unsigned refused_peers() const { return server_.refused_peers(); }

	// Makes sure dir exists, is a directory owned by us with no access for
	// others.  Returns false with a message.
	static bool prepare_run_dir(const std::string &dir, std::string *error);
	// Whether a running machine answers on the interface's socket in
	// run_dir (start would fail).
	static bool played(const std::string &run_dir, const std::string &ifname);
	// The socket path of an interface in run_dir.
	static std::string socket_path_of(const std::string &run_dir, const std::string &ifname);

private:
	void answer(int conn);

	std::string path_;
	std::string mem_path_;
	std::string error_;
	Handler handler_;
	UnixServer server_;
};

}  // namespace vr::sim

#endif  // VR_SIM_CTL_SERVER_H
