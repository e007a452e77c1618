/*
 * Turns a traffic configuration into Ethernet frames and hands them to a port in bursts. create
 * checks the configuration before the constructor draws the flows, so the rest of the code relies
 * on a non-empty flow list and a usable size mix. next_frame takes the flows in turn, moves the
 * chosen one a step through its session and builds the frame from the shared spec_; run decides
 * how many frames are due and delivers them. All random choices come from the one seeded rng_, so
 * adding or reordering a draw changes every later frame.
 */
#include "traffic_gen.h"

#include <algorithm>
#include <charconv>

namespace vr::sim::card {
namespace {

constexpr uint32_t kMaxFrameLen = 9018;
constexpr size_t kGenBurst = 32;
constexpr uint16_t kFirstClientPort = 1024;
constexpr std::array<uint16_t, 3> kTcpServerPorts {80, 443, 8080};
constexpr std::array<uint16_t, 3> kUdpServerPorts {53, 123, 5000};
constexpr std::array<uint8_t, 6> kClientMac {0x02, 0x00, 0x00, 0x00, 0x01, 0x01};
constexpr std::array<uint8_t, 6> kServerMac {0x02, 0x00, 0x00, 0x00, 0x02, 0x01};

// Session steps of a TCP flow.
enum Step { kSyn, kSynAck, kAck, kData, kFinClient, kFinServer, kLastAck, kRst };

IpAddr flow_addr(bool v6, int side, unsigned index)
{
	uint8_t hi = static_cast<uint8_t>(index >> 8), lo = static_cast<uint8_t>(index);
	if (!v6)
		return ipv4(10, static_cast<uint8_t>(side), hi, lo);
	IpAddr a {0xfd, 0x00};
	a[13] = static_cast<uint8_t>(side);
	a[14] = hi;
	a[15] = lo;
	return a;
}

// A NaN fails both comparisons and is refused too.
bool share_ok(double v) { return v >= 0 && v <= 1; }

}  // namespace

// On failure *mix keeps the items before the bad one. Only the syntax is checked here; the range
// of the lengths and the sum of the weights are left to create.
bool parse_size_mix(const std::string &text, std::vector<SizeWeight> *mix, std::string *error)
{
	mix->clear();
	size_t pos = 0;
	// With <=, an empty text or a trailing comma still yields one empty item, which is then
	// refused instead of passing silently.
	while (pos <= text.size()) {
		size_t comma = text.find(',', pos);
		std::string item = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
		SizeWeight sw {0, 1};
		size_t colon = item.find(':');
		std::string len = item.substr(0, colon);
		auto bad = [&] {
			*error = "size mix \"" + text + "\": bad item \"" + item + "\" (want length[:weight])";
			return false;
		};
		auto r = std::from_chars(len.data(), len.data() + len.size(), sw.frame_len);
		// from_chars stops at the first character it can't use, so the end pointer must be
		// compared as well: "60x" would otherwise pass as 60.
		if (len.empty() || r.ec != std::errc() || r.ptr != len.data() + len.size())
			return bad();
		if (colon != std::string::npos) {
			std::string w = item.substr(colon + 1);
			auto rw = std::from_chars(w.data(), w.data() + w.size(), sw.weight);
			if (w.empty() || rw.ec != std::errc() || rw.ptr != w.data() + w.size())
				return bad();
		}
		mix->push_back(sw);
		if (comma == std::string::npos)
			break;
		pos = comma + 1;
	}
	return true;
}

std::unique_ptr<TrafficGenerator> TrafficGenerator::create(const TrafficConfig &c, std::string *error)
{
	// The upper limit keeps the flow's number i + 1 within the two address bytes of flow_addr.
	if (c.flows == 0 || c.flows > 65535) {
		*error = "traffic generator: the flow count must be 1..65535";
		return nullptr;
	}
	if (!share_ok(c.udp_share) || !share_ok(c.ipv6_share) || !share_ok(c.rst_share)) {
		*error = "traffic generator: shares must lie between 0 and 1";
		return nullptr;
	}
	bool any_weight = false;
	for (const SizeWeight &s : c.sizes) {
		if (s.frame_len < kMinFrameLen || s.frame_len > kMaxFrameLen) {
			*error = "traffic generator: frame length " + std::to_string(s.frame_len) +
				 " outside 60..9018";
			return nullptr;
		}
		any_weight |= s.weight != 0;
	}
	// This also catches an empty mix. The discrete distribution needs a positive sum of weights.
	if (!any_weight) {
		*error = "traffic generator: the size mix has no frame length with a weight";
		return nullptr;
	}
	if (c.pps < 0) {
		*error = "traffic generator: the rate must not be negative";
		return nullptr;
	}
	return std::unique_ptr<TrafficGenerator>(new TrafficGenerator(c));
}

TrafficGenerator::TrafficGenerator(const TrafficConfig &c) : config_(c), rng_(c.seed)
{
	std::vector<double> weights;
	for (const SizeWeight &s : c.sizes)
		weights.push_back(s.weight);
	size_pick_ = std::discrete_distribution<size_t>(weights.begin(), weights.end());
	std::uniform_real_distribution<double> u(0, 1);
	for (unsigned i = 0; i < c.flows; i++) {
		Flow f {};
		// The shares are chances per flow, not quotas: 16 flows at 0.25 give about four UDP flows,
		// not exactly four.
		f.udp = u(rng_) < c.udp_share;
		f.v6 = u(rng_) < c.ipv6_share;
		f.client = flow_addr(f.v6, 1, i + 1);
		f.server = flow_addr(f.v6, 2, i + 1);
		f.server_port = (f.udp ? kUdpServerPorts : kTcpServerPorts)[i % 3];
		f.client_port = static_cast<uint16_t>(kFirstClientPort + i);
		// UDP flows go through this too; of what it sets, they use only the starting direction.
		new_session(f);
		flows_.push_back(f);
	}
}

void TrafficGenerator::new_session(Flow &f)
{
	f.step = kSyn;
	f.client_seq = static_cast<uint32_t>(rng_());
	f.server_seq = static_cast<uint32_t>(rng_());
	f.data_left = config_.data_segments;
	f.rst = std::uniform_real_distribution<double>(0, 1)(rng_) < config_.rst_share;
	f.from_client = true;
}

// The distribution yields an index into config_.sizes, so that list must keep its order and length
// after construction.
uint32_t TrafficGenerator::pick_size() { return config_.sizes[size_pick_(rng_)].frame_len; }

void TrafficGenerator::next_frame(std::vector<uint8_t> &out)
{
	Flow &f = flows_[next_flow_];
	next_flow_ = (next_flow_ + 1) % flows_.size();
	const uint16_t client_port = f.client_port;   // a closing frame still uses it
	// The spec is reused from frame to frame, so the payload length and flags of the previous one
	// have to be cleared.
	PacketSpec &s = spec_;
	s.v6 = f.v6;
	s.proto = f.udp ? 17 : 6;
	s.payload_len = 0;
	s.tcp_flags = 0;
	bool from_client = true;
	if (f.udp) {
		from_client = f.from_client;
		f.from_client = !f.from_client;
		// A size shorter than the headers (60 bytes of UDP over IPv6)
		// gives an empty datagram.
		s.payload_len = std::max(pick_size(), header_len(s)) - header_len(s);
	} else {
		uint32_t payload = 0;
		switch (f.step) {
		case kSyn: s.tcp_flags = kTcpSyn; break;
		case kSynAck: s.tcp_flags = kTcpSyn | kTcpAck; from_client = false; break;
		case kAck: s.tcp_flags = kTcpAck; break;
		// With four segments data_left runs 4, 3, 2, 1, so the difference is 0, 1, 2, 3 and the
		// senders are client, server, client, server.
		case kData:
			// Data alternates: client first.
			from_client = (config_.data_segments - f.data_left) % 2 == 0;
			s.tcp_flags = kTcpAck | kTcpPsh;
			// Taking the maximum first keeps the unsigned subtraction from wrapping when the drawn
			// size is below the header length; the segment is then empty.
			payload = std::max(pick_size(), header_len(s)) - header_len(s);
			break;
		case kFinClient: s.tcp_flags = kTcpFin | kTcpAck; break;
		case kFinServer: s.tcp_flags = kTcpFin | kTcpAck; from_client = false; break;
		case kLastAck: s.tcp_flags = kTcpAck; break;
		case kRst: s.tcp_flags = kTcpRst | kTcpAck; break;
		}
		s.payload_len = payload;
		// Each counter holds the next number its side will send, which is also what the other side
		// acknowledges. From client 100 and server 500, the SYN has seq 100, the SYN-ACK seq 500
		// and ack 101, and the ACK seq 101 and ack 501. The numbers must be read before the
		// counter moves.
		s.seq = from_client ? f.client_seq : f.server_seq;
		s.ack = f.step == kSyn ? 0 : from_client ? f.server_seq : f.client_seq;
		// SYN and FIN take one sequence number, data its bytes.
		uint32_t used = payload + ((s.tcp_flags & (kTcpSyn | kTcpFin)) ? 1 : 0);
		(from_client ? f.client_seq : f.server_seq) += used;
		switch (f.step) {
		case kSyn: f.step = kSynAck; break;
		case kSynAck: f.step = kAck; break;
		// The handshake's ACK uses up no data segment. With data_segments 0 it leads straight to
		// the close.
		case kAck:
		case kData:
			if (f.step == kData)
				f.data_left--;
			f.step = f.data_left > 0 ? kData : f.rst ? kRst : kFinClient;
			break;
		case kFinClient: f.step = kFinServer; break;
		case kFinServer: f.step = kLastAck; break;
		// The last ACK and the RST both end the session here.
		default:
			// Stepping by the flow count, 16 flows take port 1024 to 1040. From 65519 on the port
			// returns to 1024, so the sum stays within 16 bits. Flows may share a port because
			// their addresses differ.
			f.client_port = static_cast<uint16_t>(
				f.client_port >= 65535 - flows_.size() ? kFirstClientPort : f.client_port + flows_.size());
			new_session(f);
			break;
		}
	}
	s.src_mac = from_client ? kClientMac : kServerMac;
	s.dst_mac = from_client ? kServerMac : kClientMac;
	s.src_ip = from_client ? f.client : f.server;
	s.dst_ip = from_client ? f.server : f.client;
	s.sport = from_client ? client_port : f.server_port;
	s.dport = from_client ? f.server_port : client_port;
	build_frame_into(s, out);
}

void TrafficGenerator::run(PortInput &in)
{
	// The views point into these buffers, which the next round overwrites.
	std::vector<std::vector<uint8_t>> frames(kGenBurst);
	std::vector<FrameView> views(kGenBurst);
	uint64_t sent = 0;
	Clock::time_point start = Clock::now();
	uint64_t origin = 0;
	while (config_.count == 0 || sent < config_.count) {
		if (!in.wait_enabled())
			return;
		size_t n = kGenBurst;
		if (config_.count != 0)
			n = static_cast<size_t>(std::min<uint64_t>(n, config_.count - sent));
		if (config_.pps > 0) {
			// Times are computed from the origin rather than added up, so rounding doesn't
			// accumulate: at 1000 frames a second, frame origin + 250 is due 250 ms after start. k
			// must not be below origin, as the difference is unsigned.
			auto due = [&](uint64_t k) {
				return start + std::chrono::duration_cast<Clock::duration>(
						       std::chrono::duration<double>((k - origin) / config_.pps));
			};
			Clock::time_point now = Clock::now();
			// Moving start and origin together makes the next frame due now and drops the backlog.
			// A smaller lag is made up with fuller bursts.
			if (now - due(sent) > std::chrono::milliseconds(100)) {
				start = now;    // far behind (port off, card slow): new schedule
				origin = sent;
			}
			if (now < due(sent) && !in.sleep_until(due(sent)))
				return;
			now = Clock::now();
			// The frame at sent is due by now, so at least one goes out. At 10000 frames a second
			// and 1.05 ms late, the next ten are due as well and the burst is 11.
			size_t due_now = 1;
			while (due_now < n && due(sent + due_now) <= now)
				due_now++;
			n = due_now;
		}
		for (size_t k = 0; k < n; k++) {
			next_frame(frames[k]);
			views[k] = {frames[k].data(), static_cast<uint32_t>(frames[k].size())};
		}
		in.deliver(views.data(), n);
		sent += n;
		// A stop takes effect between bursts, after the current one has been delivered.
		if (in.stopping())
			return;
	}
}

}  // namespace vr::sim::card
