/*
 * Answers HTTP requests from one thread, with non-blocking sockets and a poll loop over the
 * connections in conns_. listen() must succeed before serve() runs. Input gathers in a connection
 * until its request head is whole, then the routed answer becomes its output, sent over as many
 * rounds as the socket needs. The helpers never close a connection themselves: they move its
 * deadline to now, and the sweep at the end of the round closes it, so the loop's references stay
 * valid.
 */
#include "http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "exposition.h"
#include "http_request.h"

namespace vr::exporter {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char *kIndex =
	"<html><head><title>virelan-exporter</title></head>\n"
	"<body><h1>virelan-exporter</h1><p><a href=\"/metrics\">Metrics</a></p></body></html>\n";

// Cuts at the last colon, since a v6 host has colons of its own: "[::1]:9862" gives "::1" and
// "9862".
bool split_address(const std::string &address, std::string *host, std::string *port)
{
	const size_t colon = address.rfind(':');
	if (colon == std::string::npos || colon + 1 == address.size())
		return false;
	*host = address.substr(0, colon);
	*port = address.substr(colon + 1);
	// The size test keeps front() and back() off an empty string; "[]" becomes empty here and is
	// refused below.
	if (host->size() >= 2 && host->front() == '[' && host->back() == ']')
		*host = host->substr(1, host->size() - 2);
	return !host->empty();
}

std::string address_text(const sockaddr_storage &ss)
{
	char host[INET6_ADDRSTRLEN] = "";
	char text[INET6_ADDRSTRLEN + 16];
	if (ss.ss_family == AF_INET6) {
		const auto *a = reinterpret_cast<const sockaddr_in6 *>(&ss);
		::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof(host));
		std::snprintf(text, sizeof(text), "[%s]:%u", host, ntohs(a->sin6_port));
	} else {
		const auto *a = reinterpret_cast<const sockaddr_in *>(&ss);
		::inet_ntop(AF_INET, &a->sin_addr, host, sizeof(host));
		std::snprintf(text, sizeof(text), "%s:%u", host, ntohs(a->sin_port));
	}
	return text;
}

}  // namespace

HttpServer::~HttpServer()
{
	for (Conn &c : conns_)
		::close(c.fd);
	if (listen_fd_ >= 0)
		::close(listen_fd_);
}

bool HttpServer::listen(const std::string &address, std::string *error)
{
	std::string host, port;
	if (!split_address(address, &host, &port)) {
		*error = "address " + address + " is not <host>:<port>";
		return false;
	}
	addrinfo hints {};
	hints.ai_family = AF_UNSPEC;
	hints.ai_socktype = SOCK_STREAM;
	hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
	addrinfo *res = nullptr;
	const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
	if (rc != 0) {
		*error = "address " + address + ": " + ::gai_strerror(rc);
		return false;
	}
	int err = 0;
	// Tries the resolved addresses in order and keeps the first that binds and listens; err holds
	// the last failure for the message.
	for (const addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
		const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
		if (fd < 0) {
			err = errno;
			continue;
		}
		const int one = 1;
		::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
		if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, 64) != 0) {
			err = errno;
			::close(fd);
			continue;
		}
		listen_fd_ = fd;
		break;
	}
	::freeaddrinfo(res);
	if (listen_fd_ < 0) {
		*error = "cannot listen on " + address + ": " + std::strerror(err);
		return false;
	}
	// Asks the kernel for the address, since with port 0 the real port is known only after bind().
	sockaddr_storage ss {};
	socklen_t len = sizeof(ss);
	::getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&ss), &len);
	bound_ = address_text(ss);
	return true;
}

void HttpServer::accept_all()
{
	// Stops at the limit, or when accept4() fails, as it does with EAGAIN once the queue is empty.
	while (conns_.size() < limits_.max_connections) {
		const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
		if (fd < 0)
			return;
		conns_.push_back({fd, {}, {}, 0, false, false, Clock::now() + limits_.deadline});
	}
}

void HttpServer::answer(Conn &c, int status, const std::string &type, const std::string &body, bool head_only)
{
	// For HEAD the size passed is still that of the body left out.
	c.out = response_head(status, type, body.size());
	if (!head_only)
		c.out += body;
	c.sent = 0;
	c.answered = true;
	c.in.clear();
}

void HttpServer::on_readable(Conn &c, const std::function<std::string()> &metrics)
{
	char buf[4096];
	for (;;) {
		const ssize_t n = ::recv(c.fd, buf, sizeof(buf), 0);
		if (n == 0) {
			// The client has finished sending.  Without a whole head
			// there is nobody to answer; with an answer still going
			// out, the connection closes once it is sent.
			c.eof = true;
			// With nothing left to send, the connection can go in this round; otherwise
			// write_some() ends it after the last byte.
			if (!c.answered || c.sent == c.out.size())
				c.deadline = Clock::now();
			return;
		}
		if (n < 0)
			return;
		if (c.answered)
			continue;  // draining what a closing client still sends
		c.in.append(buf, static_cast<size_t>(n));
		const size_t end = head_end(c.in);
		if (end == 0) {
			if (c.in.size() > kMaxRequestHead)
				answer(c, 431, "text/plain; charset=utf-8", "request head too long\n", false);
			continue;
		}
		// The end can arrive in the same read that crosses the limit, so a whole head is measured
		// too.
		if (end > kMaxRequestHead) {
			answer(c, 431, "text/plain; charset=utf-8", "request head too long\n", false);
			continue;
		}
		const Request r = parse_request(std::string_view(c.in).substr(0, end));
		bool is_metrics = false;
		const int status = route(r, &is_metrics);
		const bool head_only = r.status == 0 && r.method == "HEAD";
		if (status != 200)
			answer(c, status, "text/plain; charset=utf-8", std::string(reason(status)) + "\n", head_only);
		else if (is_metrics)
			answer(c, 200, kContentType, metrics(), head_only);
		else
			answer(c, 200, "text/html; charset=utf-8", kIndex, head_only);
	}
}

bool HttpServer::write_some(Conn &c)
{
	// A full socket buffer is no failure: c.sent keeps the place, and serve() waits for POLLOUT.
	while (c.sent < c.out.size()) {
		const ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
		if (n < 0)
			return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
		c.sent += static_cast<size_t>(n);
	}
	// All sent: no more output, and what the client still sends is read
	// and dropped for a little while, so that it reads the answer before
	// the connection closes (closing with unread input would reset it).
	if (!c.out.empty()) {
		::shutdown(c.fd, SHUT_WR);
		c.out.clear();
		c.sent = 0;
		// Lingering never extends the deadline: with the defaults, an answer finished after 9 s
		// leaves 1 s, not 2.
		c.deadline = std::min(c.deadline, Clock::now() + limits_.linger);
	}
	if (c.eof && c.answered)
		c.deadline = Clock::now();
	return true;
}

void HttpServer::serve(const std::atomic<int> &running, const std::function<std::string()> &metrics)
{
	std::vector<pollfd> fds;
	while (running) {
		fds.clear();
		// When full, the listening socket is watched for nothing, or a waiting client would wake
		// poll() at once in every round.
		const bool room = conns_.size() < limits_.max_connections;
		fds.push_back({listen_fd_, static_cast<short>(room ? POLLIN : 0), 0});
		auto wake = Clock::now() + std::chrono::seconds(1);
		for (const Conn &c : conns_) {
			// After the end of input a socket stays readable, so POLLIN would make the loop spin.
			short ev = c.eof ? 0 : POLLIN;
			if (c.sent < c.out.size())
				ev |= POLLOUT;
			fds.push_back({c.fd, ev, 0});
			wake = std::min(wake, c.deadline);
		}
		const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now());
		// The cast drops part of a millisecond; the added 1 makes the wait outlast the deadline
		// instead of spinning just before it: 0.4 ms becomes 0, then 1.
		const int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long>(0, wait.count())) + 1);
		if (n < 0 && errno != EINTR)
			break;
		if (n > 0) {
			for (size_t i = 1; i < fds.size(); i++) {
				// Entry 0 is the listening socket, so entry i belongs to connection i - 1; conns_
				// must not change until this loop ends.
				Conn &c = conns_[i - 1];
				if (fds[i].revents & (POLLIN | POLLHUP | POLLERR))
					on_readable(c, metrics);
				if (!write_some(c))
					c.deadline = Clock::now();
			}
		}
		// Connections past their deadline, or done, are closed.
		const auto now = Clock::now();
		std::erase_if(conns_, [&](const Conn &c) {
			if (c.deadline > now)
				return false;
			::close(c.fd);
			return true;
		});
		// Accepting comes after the sweep, so that slots freed in this round count, and after the
		// loop that pairs fds with conns_.
		if (n > 0 && (fds[0].revents & POLLIN))
			accept_all();
	}
}

}  // namespace vr::exporter
