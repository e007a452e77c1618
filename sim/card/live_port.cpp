/*
 * Connects a port to a host interface through one non-blocking packet socket shared by a source
 * and a sink. open_live_port resolves the interface, binds the socket and hands out both halves.
 * The source drains the socket in bursts into the PortInput and sleeps in poll when nothing is
 * queued; the sink writes each frame straight to the socket.
 */
#include "live_port.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace vr::sim::card {
namespace {

constexpr size_t kLiveBurst = 32;
constexpr size_t kLiveFrameMax = 65536;

// Owns the descriptor. Source and sink each hold a shared_ptr to it, so it is closed when the last
// of them goes, or when open_live_port fails halfway.
struct LiveSocket {
	int fd = -1;
	~LiveSocket()
	{
		if (fd >= 0)
			::close(fd);
	}
};

class LiveSource final : public Source {
public:
	explicit LiveSource(std::shared_ptr<LiveSocket> sock) : sock_(std::move(sock)) {}

	void run(PortInput &in) override
	{
		std::vector<std::vector<uint8_t>> bufs(kLiveBurst, std::vector<uint8_t>(kLiveFrameMax));
		std::vector<FrameView> views(kLiveBurst);
		// The stop descriptor is polled beside the socket; without it a stop request could not end
		// the unlimited wait on a quiet interface.
		pollfd fds[2] = {{sock_->fd, POLLIN, 0}, {in.stop_fd(), POLLIN, 0}};
		while (!in.stopping()) {
			size_t n = 0;
			// Collects up to 32 frames without blocking. A skipped outgoing frame does not advance
			// n, so the next receive reuses its buffer.
			while (n < kLiveBurst) {
				sockaddr_ll from {};
				socklen_t fromlen = sizeof(from);
				ssize_t len = ::recvfrom(sock_->fd, bufs[n].data(), kLiveFrameMax, MSG_DONTWAIT,
							 reinterpret_cast<sockaddr *>(&from), &fromlen);
				if (len < 0)
					break;
				if (from.sll_pkttype == PACKET_OUTGOING)
					continue;
				views[n] = {bufs[n].data(), static_cast<uint32_t>(len)};
				n++;
			}
			// After a delivery the socket is tried again at once; idle() and poll are reached only
			// when a pass brought no frame.
			if (n != 0) {
				in.deliver(views.data(), n);
				continue;
			}
			in.idle();
			// An interrupted poll is no error: the loop goes round and checks stopping() again.
			if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
				error_ = std::string("poll: ") + std::strerror(errno);
				return;
			}
		}
	}
	std::string error() const override { return error_; }

private:
	std::shared_ptr<LiveSocket> sock_;
	std::string error_;
};

class LiveSink final : public Sink {
public:
	explicit LiveSink(std::shared_ptr<LiveSocket> sock) : sock_(std::move(sock)) {}
	void send(int, const uint8_t *frame, uint32_t len) override
	{
		// A frame the interface refuses (too long, queue full) is lost, as
		// on a wire.
		(void)::send(sock_->fd, frame, len, MSG_DONTWAIT);
	}

private:
	std::shared_ptr<LiveSocket> sock_;
};

}  // namespace

bool open_live_port(const std::string &ifname, LiveAttachment *out, std::string *error)
{
	unsigned ifindex = ::if_nametoindex(ifname.c_str());
	if (ifindex == 0) {
		*error = ifname + ": no such interface";
		return false;
	}
	auto sock = std::make_shared<LiveSocket>();
	// SOCK_RAW keeps the Ethernet header in the frames, both received and sent.
	sock->fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
	if (sock->fd < 0) {
		*error = ifname + ": cannot open a packet socket: " + std::strerror(errno);
		return false;
	}
	sockaddr_ll addr {};
	addr.sll_family = AF_PACKET;
	addr.sll_protocol = htons(ETH_P_ALL);
	addr.sll_ifindex = static_cast<int>(ifindex);
	if (::bind(sock->fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
		*error = ifname + ": cannot bind a packet socket: " + std::strerror(errno);
		return false;
	}
	int one = 1;
	// Older kernels lack the option; the source also skips outgoing frames.
	(void)::setsockopt(sock->fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof(one));
	// The attachment is filled in only here, so a failed open leaves *out untouched.
	out->source = std::make_unique<LiveSource>(sock);
	out->sink = std::make_shared<LiveSink>(sock);
	return true;
}

}  // namespace vr::sim::card
