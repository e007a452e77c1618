// The server side of a virtual card's control socket, fed arbitrary bytes
// by a peer: each message goes on a connection of its own (one request per
// connection).  A message that is a whole request (its size, magic and
// version, one or two words) reaches the handler with exactly its words
// and comes back as one reply; anything else is closed without a reply and
// never reaches the handler.
#include <fuzzer/FuzzedDataProvider.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ctl_server.h"
#include "ctl_socket_proto.h"

namespace {

const char kMemPath[] = "/dev/shm/fuzz-memory";

struct Seen {
	unsigned calls = 0;
	uint32_t request = 0, nwords = 0;
	uint64_t words[2] = {0, 0};
};

struct Server {
	vr::sim::CtlServer ctl;
	Seen seen;
	std::string dir;
};

Server &server()
{
	static Server *s = [] {
		auto *s = new Server;
		char dir[] = "/tmp/vr-fuzz-ctl-XXXXXX";
		if (::mkdtemp(dir) == nullptr)
			__builtin_trap();
		s->dir = dir;
		const bool ok = s->ctl.start(s->dir, "fz0", kMemPath, [s](uint32_t request, uint64_t *words, uint32_t nwords) {
			s->seen.calls++;
			s->seen.request = request;
			s->seen.nwords = nwords;
			s->seen.words[0] = words[0];
			s->seen.words[1] = words[1];
			words[0] = ~words[0];
			words[1] += 1;
			return -static_cast<int>(request & 0xff);
		});
		if (!ok)
			__builtin_trap();
		// The socket and its directory go when the fuzzer exits.
		std::atexit([] {
			Server &s = server();
			s.ctl.stop();
			::rmdir(s.dir.c_str());
		});
		return s;
	}();
	return *s;
}

bool whole_request(const std::vector<uint8_t> &msg, vr_ctl_sock_request *req)
{
	if (msg.size() != sizeof(*req))
		return false;
	std::memcpy(req, msg.data(), sizeof(*req));
	return req->magic == VR_CTL_SOCK_MAGIC && req->version == VR_CTL_SOCK_VERSION && req->nwords >= 1 &&
	       req->nwords <= 2;
}

void exchange(Server &s, const std::vector<uint8_t> &msg, bool send_it)
{
	const int c = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
	if (c < 0)
		__builtin_trap();
	sockaddr_un addr {};
	addr.sun_family = AF_UNIX;
	std::strncpy(addr.sun_path, s.ctl.socket_path().c_str(), sizeof(addr.sun_path) - 1);
	if (::connect(c, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0)
		__builtin_trap();
	const unsigned calls_before = s.seen.calls;
	if (send_it && ::send(c, msg.data(), msg.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(msg.size()))
		__builtin_trap();
	::shutdown(c, SHUT_WR);
	vr_ctl_sock_reply rep {};
	pollfd p {c, POLLIN, 0};
	if (::poll(&p, 1, 5000) != 1)
		__builtin_trap();  // the server must answer or close
	const ssize_t n = ::recv(c, &rep, sizeof(rep), 0);
	::close(c);

	vr_ctl_sock_request req {};
	if (!send_it || !whole_request(msg, &req)) {
		if (n != 0 || s.seen.calls != calls_before)
			__builtin_trap();
		return;
	}
	if (n != sizeof(rep) || s.seen.calls != calls_before + 1 || s.seen.request != req.request ||
	    s.seen.nwords != req.nwords || s.seen.words[0] != req.words[0] ||
	    s.seen.words[1] != (req.nwords > 1 ? req.words[1] : 0))
		__builtin_trap();
	if (rep.magic != VR_CTL_SOCK_MAGIC || rep.result != -static_cast<int>(req.request & 0xff) ||
	    rep.words[0] != ~req.words[0] || rep.words[1] != s.seen.words[1] + 1 ||
	    std::strcmp(rep.mem_path, kMemPath) != 0)
		__builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	Server &s = server();
	FuzzedDataProvider in(data, size);
	for (int i = 0; i < 8 && in.remaining_bytes() > 0; i++) {
		const bool send_it = in.ConsumeBool();
		const size_t len = in.ConsumeIntegralInRange<size_t>(0, 2 * sizeof(vr_ctl_sock_request));
		exchange(s, in.ConsumeBytes<uint8_t>(len), send_it);
	}
	return 0;
}
