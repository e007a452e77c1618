// The machine's own control socket, <run dir>/<name>.sock: one text command
// per connection ("status", "port <spec>", "detach <card.port>", "stop"),
// ended by the client shutting down its side, and one text reply.  Like the cards' control sockets it is the starting
// user's alone (0600) and answers only that user or root.
#ifndef VR_SIM_VM_CONTROL_H
#define VR_SIM_VM_CONTROL_H

#include <functional>
#include <string>

#include "unix_server.h"

namespace vr::sim {

class ControlServer {
public:
	using Handler = std::function<std::string(const std::string &command)>;

	ControlServer() = default;
	~ControlServer();
	ControlServer(const ControlServer &) = delete;
	ControlServer &operator=(const ControlServer &) = delete;

	// The run directory must exist (0700).  False with *error set.
	bool start(const std::string &path, Handler handler, std::string *error);
	void stop();

private:
	void answer(int conn);

	Handler handler_;
	UnixServer server_;
};

// Sends one command; true with the reply, false with *error set (no machine
// listening, or it went away).
bool send_command(const std::string &path, const std::string &command, std::string *reply,
		  std::string *error);

}  // namespace vr::sim

#endif  // VR_SIM_VM_CONTROL_H
