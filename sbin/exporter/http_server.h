// A small HTTP/1.x server for the exporter: one thread, poll(2), one
// request per connection.  Every connection has a deadline, the request
// head a size limit and the server a connection limit, so a client that
// says nothing, says too much or never reads costs a slot for a while and
// nothing else.
#ifndef VR_EXPORTER_HTTP_SERVER_H
#define VR_EXPORTER_HTTP_SERVER_H

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace vr::exporter {

struct ServerLimits {
	size_t max_connections = 64;
	// From the connection until the response is sent; then a closing
	// connection's unread input is drained for at most linger.
	std::chrono::milliseconds deadline {10000};
	std::chrono::milliseconds linger {2000};
};

class HttpServer {
public:
	explicit HttpServer(ServerLimits limits = {}) : limits_(limits) {}
	~HttpServer();
	HttpServer(const HttpServer &) = delete;
	HttpServer &operator=(const HttpServer &) = delete;

	// Listens on "host:port" ("[v6 address]:port"; port 0 takes a free
	// one).  False with *error set when it cannot.
	bool listen(const std::string &address, std::string *error);
	// The address it listens on, as host:port.
	std::string bound() const { return bound_; }

	// Serves until running is 0 (checked at least once a second, and at
	// once when a signal interrupts the wait).  metrics() makes the body
	// of each /metrics request.
	void serve(const std::atomic<int> &running, const std::function<std::string()> &metrics);

private:
	struct Conn {
		int fd;
		std::string in;
		std::string out;
		size_t sent = 0;
		bool answered = false;  // the response is made; input is only drained
		bool eof = false;       // the client has finished sending
		std::chrono::steady_clock::time_point deadline;
	};
	void accept_all();
	void on_readable(Conn &c, const std::function<std::string()> &metrics);
	void answer(Conn &c, int status, const std::string &type, const std::string &body, bool head_only);
	bool write_some(Conn &c);  // false when the connection is done with

	ServerLimits limits_;
	int listen_fd_ = -1;
	std::string bound_;
	std::vector<Conn> conns_;
};

}  // namespace vr::exporter

#endif  // VR_EXPORTER_HTTP_SERVER_H
