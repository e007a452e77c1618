// End-to-end rates through the virtual machine beside what the host's own
// packet path does with the same frames, measured in the same run, for
// 64-byte and 1514-byte frames.  Needs root: it starts a virtual machine and
// makes a network namespace with a veth pair (both removed at the end).
//
// receive   ours: the card model (virelan-sim, pinned to core 0) plays a
//                 pcap held in memory as fast as the card takes it into one
//                 receive stream; this process reads it with rx_get_pkt on
//                 core 1 as the stream's privileged reader.  Beside it the
//                 same with rx_wait_pkt (a reader that sleeps while the
//                 ring is empty) against the spinning rx_get_pkt: woken by
//                 the card when it publishes, and backing off alone as on
//                 a real card.
//           peer: a batched packet-socket sender (sendmmsg, qdisc bypass)
//                 on core 0 into one end of a veth pair; libpcap on the
//                 other end (TPACKET_V3 ring, immediate mode, 64 MiB
//                 buffer) on core 1.
// replay    ours: txreplay -t (core 1) into a transmit stream, drained by
//                 the card model (core 0); timed until the port has sent all.
//           peers: tcpreplay --topspeed (file preloaded) into the veth, and
//                 the batched packet-socket sender, both on core 1.
//
//   e2e_bench [--seconds S]     S: about how long each figure runs (default 2)
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <thread>
#include <vector>

#include "reg_access.h"
#include "rx_utils.h"
#include "rx_wait_settings.h"
#include "sim_machine.h"

namespace {

using Clock = std::chrono::steady_clock;
using Frame = std::vector<uint8_t>;
using vr::test::ProgramResult;
using vr::test::run_program;

double seconds_since(Clock::time_point t)
{
	return std::chrono::duration<double>(Clock::now() - t).count();
}

void pin_thread(int cpu)
{
	cpu_set_t set;
	CPU_ZERO(&set);
	CPU_SET(cpu % static_cast<int>(std::thread::hardware_concurrency()), &set);
	pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

// Pins every thread of a process to one core.
void pin_process(pid_t pid, int cpu)
{
	cpu_set_t set;
	CPU_ZERO(&set);
	CPU_SET(cpu % static_cast<int>(std::thread::hardware_concurrency()), &set);
	const std::string dir = "/proc/" + std::to_string(pid) + "/task";
	DIR *d = ::opendir(dir.c_str());
	if (d == nullptr)
		return;
	while (dirent *e = ::readdir(d)) {
		if (e->d_name[0] != '.')
			::sched_setaffinity(std::atoi(e->d_name), sizeof(set), &set);
	}
	::closedir(d);
}

// 1024 UDP frames of one length over 1024 flows.
std::vector<Frame> make_frames(size_t len)
{
	std::vector<Frame> frames;
	for (uint32_t i = 0; i < 1024; i++)
		frames.push_back(vr::test::ipv4_frame(0x0A000000 + i, 0x0A010001, static_cast<uint16_t>(1024 + i), 5000, 17,
						      len, i));
	return frames;
}

volatile uint64_t g_sink;

// What a failure must not leave behind.
std::string g_netns;
vr::test::SimMachine *g_machine = nullptr;

[[noreturn]] void die(const std::string &why)
{
	std::fprintf(stderr, "e2e_bench: %s\n", why.c_str());
	if (g_machine != nullptr)
		g_machine->stop();
	if (!g_netns.empty())
		run_program({"/usr/sbin/ip", "netns", "del", g_netns});
	std::_Exit(1);
}

ProgramResult must(const std::vector<std::string> &argv)
{
	ProgramResult r = run_program(argv, std::chrono::seconds(600));
	if (r.status != 0)
		die(argv[0] + " " + argv[1] + " failed: " + r.err);
	return r;
}

// A network namespace holding a veth pair va <-> vb, both up.
class VethPair {
public:
	VethPair() : name_("vr-bench-" + std::to_string(::getpid()))
	{
		must({"/usr/sbin/ip", "netns", "add", name_});
		g_netns = name_;
		must({"/usr/sbin/ip", "-n", name_, "link", "add", "va", "type", "veth", "peer", "name", "vb"});
		for (const char *dev : {"va", "vb", "lo"})
			must({"/usr/sbin/ip", "-n", name_, "link", "set", dev, "up"});
	}
	~VethPair()
	{
		run_program({"/usr/sbin/ip", "netns", "del", name_});
		g_netns.clear();
	}
	const std::string &name() const { return name_; }
	// Moves the calling thread into the namespace.
	void enter() const
	{
		const int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
		if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0)
			die("cannot enter namespace " + name_);
		::close(fd);
	}

private:
	std::string name_;
};

// Sends `total` frames (the set over and over) on ifname as fast as the
// kernel takes them: one packet socket, no qdisc, sendmmsg batches of 256.
// Returns the seconds it took.
double send_batched(const std::string &ifname, const std::vector<Frame> &frames, uint64_t total)
{
	const int s = ::socket(AF_PACKET, SOCK_RAW, 0);
	if (s < 0)
		die("packet socket: " + std::string(std::strerror(errno)));
	const int one = 1;
	if (::setsockopt(s, SOL_PACKET, PACKET_QDISC_BYPASS, &one, sizeof(one)) != 0)
		die("PACKET_QDISC_BYPASS: " + std::string(std::strerror(errno)));
	sockaddr_ll sll {};
	sll.sll_family = AF_PACKET;
	sll.sll_ifindex = static_cast<int>(::if_nametoindex(ifname.c_str()));
	if (::bind(s, reinterpret_cast<sockaddr *>(&sll), sizeof(sll)) != 0)
		die("bind " + ifname + ": " + std::strerror(errno));
	constexpr size_t kBatch = 256;
	std::vector<iovec> iov(frames.size());
	std::vector<mmsghdr> msgs(frames.size() + kBatch);
	for (size_t i = 0; i < msgs.size(); i++) {
		const Frame &f = frames[i % frames.size()];
		iov[i % frames.size()] = {const_cast<uint8_t *>(f.data()), f.size()};
		msgs[i].msg_hdr.msg_iov = &iov[i % frames.size()];
		msgs[i].msg_hdr.msg_iovlen = 1;
	}
	const auto t0 = Clock::now();
	uint64_t sent = 0;
	while (sent < total) {
		const size_t at = sent % frames.size();
		const unsigned n = static_cast<unsigned>(std::min<uint64_t>(kBatch, total - sent));
		const int rc = ::sendmmsg(s, &msgs[at], n, 0);
		if (rc > 0)
			sent += static_cast<uint64_t>(rc);
		else if (errno != ENOBUFS && errno != EAGAIN && errno != EINTR)
			die("sendmmsg: " + std::string(std::strerror(errno)));
	}
	const double secs = seconds_since(t0);
	::close(s);
	return secs;
}

struct Rate {
	double pps = 0;
	uint64_t packets = 0, dropped = 0;
};

// libpcap on vb (core 1) while the batched sender feeds va (core 0).
Rate peer_receive(const VethPair &ns, const std::vector<Frame> &frames, uint64_t total)
{
	std::atomic<bool> ready {false}, sender_done {false};
	Rate r;
	std::thread receiver([&] {
		pin_thread(1);
		ns.enter();
		char err[PCAP_ERRBUF_SIZE];
		pcap_t *p = ::pcap_create("vb", err);
		if (p == nullptr)
			die(err);
		::pcap_set_snaplen(p, 65535);
		::pcap_set_immediate_mode(p, 1);
		::pcap_set_buffer_size(p, 64 << 20);
		::pcap_set_timeout(p, 50);
		if (::pcap_activate(p) < 0)
			die(std::string("pcap_activate: ") + ::pcap_geterr(p));
		struct Count {
			uint64_t n = 0;
			Clock::time_point first, last;
		} c;
		ready = true;
		auto on_packet = [](u_char *user, const pcap_pkthdr *, const u_char *bytes) {
			auto *cc = reinterpret_cast<Count *>(user);
			const auto now = Clock::now();
			if (cc->n++ == 0)
				cc->first = now;
			cc->last = now;
			(void)bytes[0];
		};
		// Until the sender is done and nothing has come for 50 ms.
		::pcap_setnonblock(p, 1, err);
		pollfd pfd {::pcap_get_selectable_fd(p), POLLIN, 0};
		for (;;) {
			const int got = ::pcap_dispatch(p, -1, on_packet, reinterpret_cast<u_char *>(&c));
			if (got < 0)
				die(std::string("pcap_dispatch: ") + ::pcap_geterr(p));
			if (got == 0 && ::poll(&pfd, 1, 50) == 0 && sender_done)
				break;
		}
		pcap_stat st {};
		::pcap_stats(p, &st);
		::pcap_close(p);
		r.packets = c.n;
		r.dropped = st.ps_drop;
		const double secs = std::chrono::duration<double>(c.last - c.first).count();
		r.pps = secs > 0 ? static_cast<double>(c.n) / secs : 0;
	});
	while (!ready)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the ring is bound
	std::thread sender([&] {
		pin_thread(0);
		ns.enter();
		send_batched("va", frames, total);
		sender_done = true;
	});
	sender.join();
	receiver.join();
	return r;
}

// The machine for our figures: one card, one receive stream of 64 MiB, a
// 16 MiB send buffer per slot, its interface up, every thread on core 0.
struct Machine {
	explicit Machine(std::vector<std::string> extra = {})
	{
		std::vector<std::string> args = {"--ram", "1G", "--up", "rx_stream_num=1", "rx_stream_buf_size=64",
						  "tx_stream_buf_size=16"};
		args.insert(args.end(), extra.begin(), extra.end());
		m = std::make_unique<vr::test::SimMachine>(args);
		g_machine = m.get();
		if (!m->ok())
			die("virelan-sim start: " + m->start_result().err);
		pin_process(m->pid(), 0);
		if (device_open(const_cast<char *>("tov0"), &dh) != 1)
			die("cannot open tov0");
	}
	~Machine()
	{
		device_close(&dh);
		g_machine = nullptr;
		m.reset();
	}
	uint64_t reg64(uint64_t off) const { return vr::reg64(dh.hw_vaddr, off); }

	std::unique_ptr<vr::test::SimMachine> m;
	dev_handler dh {};
};

// How the reader waits for records.
enum class Reading { spin, wait_woken, wait_backoff };

// The card plays the file `loops` times into stream 0; this thread reads
// on core 1 until every frame is read or counted dropped.
Rate ours_receive(const std::string &pcap, uint64_t per_loop, uint64_t loops, Reading how = Reading::spin)
{
	const bool wait = how != Reading::spin;
	vr::RxWaitSettings settings = vr::rx_wait_settings();
	settings.card_wake = how == Reading::wait_woken;
	vr::set_rx_wait_settings(settings);
	const vr::RxWaitCounts naps_before = vr::rx_wait_counts();
	Machine mc;
	pin_thread(1);
	const int slot = rx_attach_stream(&mc.dh, 0);
	if (slot < 0)
		die("cannot attach to stream 0");
	rx_stream *rx = mc.dh.rx[0];
	rx_config_app_valid_buf_size(&rx->app_entries[slot], 1);
	rx_config_privapp_stat(rx, 1);
	rx_config_privapp_readp(&mc.dh, 0, slot);

	const uint64_t total = per_loop * loops;
	const ProgramResult r = mc.m->sim({"port", "0:replay:" + pcap + ",loops=" + std::to_string(loops)});
	if (r.status != 0)
		die("virelan-sim port: " + r.err);
	pin_process(mc.m->pid(), 0);  // the replay's thread is new
	uint64_t n = 0, sum = 0, dropped = 0;
	Clock::time_point first, last;
	while (n + dropped < total) {
		auto *h = static_cast<pkt_header *>(wait ? rx_wait_pkt(rx, slot, 100) : rx_get_pkt(rx, slot));
		if (h == nullptr) {
			dropped = mc.reg64(VR_REG_RX_DROP_PKTS(0));
			continue;
		}
		last = Clock::now();
		if (n++ == 0)
			first = last;
		sum += reinterpret_cast<uint8_t *>(h)[VR_PKT_HEADER_LEN];
	}
	g_sink = sum;  // keeps the reads
	rx_detach_stream(&mc.dh, 0);
	const double secs = std::chrono::duration<double>(last - first).count();
	if (wait) {
		const vr::RxWaitCounts naps = vr::rx_wait_counts();
		std::fprintf(stderr,
			     "  rx_wait_pkt (%s): %llu read, %llu dropped by the card; %llu naps, %.1f ms asked, %.1f ms "
			     "asleep, of %.1f ms\n",
			     how == Reading::wait_woken ? "woken" : "back-off", static_cast<unsigned long long>(n),
			     static_cast<unsigned long long>(dropped), naps.naps - naps_before.naps,
			     static_cast<double>(naps.asked_ns - naps_before.asked_ns) / 1e6,
			     static_cast<double>(naps.slept_ns - naps_before.slept_ns) / 1e6, secs * 1e3);
	}
	return {secs > 0 ? static_cast<double>(n) / secs : 0, n, dropped};
}

// txreplay -t on core 1, timed from its start until port 0 has sent all.
Rate ours_replay(const std::string &pcap, uint64_t per_loop, uint64_t loops)
{
	Machine mc;
	const uint64_t total = per_loop * loops;
	const auto t0 = Clock::now();
	vr::test::Program tx({"/usr/bin/taskset", "-c", "1", vr::test::bin("sbin/txreplay"), "-i", "tov0", "-r", pcap, "-t",
			      "-q", "-l", std::to_string(loops)});
	while (mc.reg64(VR_REG_PORT_TX_PKTS(0)) < total) {
		if (seconds_since(t0) > 300)
			die("the card did not send everything");
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	const double secs = seconds_since(t0);
	const ProgramResult r = tx.finish();
	if (r.status != 0)
		die("txreplay: " + r.err);
	return {static_cast<double>(total) / secs, total, 0};
}

// tcpreplay --topspeed, the file preloaded, on core 1 into va.
Rate tcpreplay(const VethPair &ns, const std::string &pcap, uint64_t loops)
{
	const ProgramResult r = must({"/usr/sbin/ip", "netns", "exec", ns.name(), "/usr/bin/taskset", "-c", "1",
				      "/usr/bin/tcpreplay", "--topspeed", "--preload-pcap",
				      "--loop=" + std::to_string(loops), "-i", "va", pcap});
	unsigned long long pkts = 0, bytes = 0;
	double secs = 0;
	const size_t at = r.out.find("Actual: ");
	if (at == std::string::npos ||
	    std::sscanf(r.out.c_str() + at, "Actual: %llu packets (%llu bytes) sent in %lf seconds", &pkts, &bytes, &secs) != 3)
		die("cannot read tcpreplay's figures: " + r.out);
	return {secs > 0 ? static_cast<double>(pkts) / secs : 0, pkts, 0};
}

Rate batched(const VethPair &ns, const std::vector<Frame> &frames, uint64_t total)
{
	Rate r;
	std::thread t([&] {
		pin_thread(1);
		ns.enter();
		const double secs = send_batched("va", frames, total);
		r = {static_cast<double>(total) / secs, total, 0};
	});
	t.join();
	return r;
}

void row(const std::string &label, const Rate &ours, const Rate &peer)
{
	std::printf("%-52s %14.0f %14.0f %8.2fx\n", label.c_str(), ours.pps, peer.pps,
		    peer.pps > 0 ? ours.pps / peer.pps : 0.0);
}

}  // namespace

int main(int argc, char **argv)
{
	double seconds = 2;
	for (int i = 1; i < argc; i++) {
		if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc)
			seconds = std::atof(argv[++i]);
		else
			die("usage: e2e_bench [--seconds S]");
	}
	if (::geteuid() != 0)
		die("needs root (a virtual machine, a network namespace and a veth pair)");

	char dir[] = "/tmp/vr-e2e-bench-XXXXXX";
	if (::mkdtemp(dir) == nullptr)
		die("mkdtemp");
	VethPair ns;
	struct Line {
		std::string label;
		Rate ours, peer;
	};
	std::vector<Line> lines;
	for (const size_t len : {64ul, 1514ul}) {
		const std::vector<Frame> frames = make_frames(len);
		const std::string pcap = std::string(dir) + "/frames" + std::to_string(len) + ".pcap";
		if (!vr::test::write_pcap(pcap, frames))
			die("cannot write " + pcap);
		// Loops for about `seconds` at the rates these machines reach.
		const uint64_t rx_loops = static_cast<uint64_t>(seconds * (len == 64 ? 8e6 : 2e6) / frames.size()) + 1;
		const uint64_t tx_loops = static_cast<uint64_t>(seconds * (len == 64 ? 4e6 : 1e6) / frames.size()) + 1;
		const std::string sz = std::to_string(len) + "-byte frames";

		std::fprintf(stderr, "receive, %s ...\n", sz.c_str());
		const Rate rx_ours = ours_receive(pcap, frames.size(), rx_loops);
		const Rate rx_peer = peer_receive(ns, frames, rx_loops * frames.size());
		std::fprintf(stderr, "  ours %llu read, %llu dropped by the card; libpcap %llu received, %llu dropped\n",
			     static_cast<unsigned long long>(rx_ours.packets), static_cast<unsigned long long>(rx_ours.dropped),
			     static_cast<unsigned long long>(rx_peer.packets), static_cast<unsigned long long>(rx_peer.dropped));
		lines.push_back({"receive, " + sz + ": rx_get_pkt vs libpcap on veth", rx_ours, rx_peer});
		const Rate rx_wait = ours_receive(pcap, frames.size(), rx_loops, Reading::wait_woken);
		lines.push_back({"receive, " + sz + ": rx_wait_pkt vs rx_get_pkt", rx_wait, rx_ours});
		const Rate rx_backoff = ours_receive(pcap, frames.size(), rx_loops, Reading::wait_backoff);
		lines.push_back({"receive, " + sz + ": backing off vs rx_get_pkt", rx_backoff, rx_ours});

		std::fprintf(stderr, "replay, %s ...\n", sz.c_str());
		const Rate tx_ours = ours_replay(pcap, frames.size(), tx_loops);
		const Rate tx_tcpreplay = tcpreplay(ns, pcap, tx_loops);
		const Rate tx_batched = batched(ns, frames, tx_loops * frames.size());
		lines.push_back({"replay, " + sz + ": txreplay -t vs tcpreplay", tx_ours, tx_tcpreplay});
		lines.push_back({"replay, " + sz + ": txreplay -t vs sendmmsg sender", tx_ours, tx_batched});
	}
	std::printf("\n%-52s %14s %14s %9s\n", "figure", "ours (pps)", "peer (pps)", "ratio");
	for (const Line &l : lines)
		row(l.label, l.ours, l.peer);
	for (const size_t len : {64ul, 1514ul})
		::unlink((std::string(dir) + "/frames" + std::to_string(len) + ".pcap").c_str());
	::rmdir(dir);
	return 0;
}
