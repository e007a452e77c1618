// What a quiet virtual machine costs: the CPU time virelan-sim's threads
// take over a fixed window (the sum of /proc/<pid>/task/*/schedstat, in
// nanoseconds), as a share of one core, for
//
//   idle       one card, its interface up, nothing attached
//   quiet      the same after a replay, a traffic generator, a capture
//              file and a loopback were attached to its ports and every
//              source has ended (the sinks stay attached)
//
// printed beside the aim of half a percent of a core; and what the card's
// sleep adds when traffic resumes: a frame this process puts into a
// transmit slot of the quiet card, timed until the port's sent counter
// shows it, 20 times after 50 to 66 ms of quiet (median and largest; the
// quiet drawn at random, so that the samples do not fall at one phase of
// the card's sleeps, which double from 20 us after every frame), both ways
// in turn:
// with tx_send_pkt (the store of the write position, then the library's
// wake of the sleeping card) and with a plain store of the write position
// alone (seen at the card's next poll); and what
// an application reading the quiet stream costs: a thread of this process
// reading stream 0 with rx_wait_pkt for the window (its own CPU time)
// beside one that spins on rx_get_pkt.  The threads that
// took the most are listed on standard error.
//
//   idle_bench [--seconds S]     S: the window (default 5)
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "reg_access.h"
#include "rx_utils.h"
#include "sim_machine.h"
#include "tx_utils.h"

namespace {

using Clock = std::chrono::steady_clock;
using vr::test::ProgramResult;

[[noreturn]] void die(const std::string &why)
{
	std::fprintf(stderr, "idle_bench: %s\n", why.c_str());
	std::_Exit(1);
}

// Nanoseconds each thread of pid has run, by thread id and name.
std::map<std::string, uint64_t> thread_times(pid_t pid)
{
	std::map<std::string, uint64_t> out;
	const std::string dir = "/proc/" + std::to_string(pid) + "/task";
	DIR *d = ::opendir(dir.c_str());
	if (d == nullptr)
		return out;
	while (dirent *e = ::readdir(d)) {
		if (e->d_name[0] == '.')
			continue;
		const std::string task = dir + "/" + e->d_name;
		std::ifstream ss(task + "/schedstat"), cs(task + "/comm");
		uint64_t ns = 0;
		std::string comm;
		ss >> ns;
		std::getline(cs, comm);
		out[std::string(e->d_name) + " " + comm] = ns;
	}
	::closedir(d);
	return out;
}

// The share of one core pid's threads took over `seconds`.
double cpu_share(pid_t pid, double seconds)
{
	const auto before = thread_times(pid);
	const auto t0 = Clock::now();
	std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
	const auto after = thread_times(pid);
	const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
	uint64_t total = 0;
	std::vector<std::pair<uint64_t, std::string>> by_thread;
	for (const auto &[name, ns] : after) {
		auto it = before.find(name);
		const uint64_t used = ns - (it != before.end() ? it->second : 0);
		total += used;
		by_thread.push_back({used, name});
	}
	std::sort(by_thread.rbegin(), by_thread.rend());
	for (size_t i = 0; i < by_thread.size() && i < 4 && by_thread[i].first > 0; i++)
		std::fprintf(stderr, "    thread %-28s %8.3f %% of a core\n", by_thread[i].second.c_str(),
			     100.0 * static_cast<double>(by_thread[i].first) / (wall * 1e9));
	return 100.0 * static_cast<double>(total) / (wall * 1e9);
}

// The share of one core a thread reading stream 0 of tov0 takes over
// `seconds`: waiting with rx_wait_pkt, or spinning on rx_get_pkt.
double reader_share(bool wait, double seconds)
{
	double share = 0;
	std::thread t([&] {
		dev_handler dh {};
		if (device_open(const_cast<char *>("tov0"), &dh) != 1)
			die("cannot open tov0");
		const int slot = rx_attach_stream(&dh, 0);
		if (slot < 0)
			die("cannot attach to receive stream 0");
		rx_stream *rx = dh.rx[0];
		rx_config_app_valid_buf_size(&rx->app_entries[slot], 1);
		uint64_t n = 0;
		timespec c0, c1;
		::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
		const auto t0 = Clock::now();
		const auto end = t0 + std::chrono::duration<double>(seconds);
		while (Clock::now() < end)
			n += (wait ? rx_wait_pkt(rx, slot, 100) : rx_get_pkt(rx, slot)) != nullptr;
		::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
		const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
		const double cpu = static_cast<double>(c1.tv_sec - c0.tv_sec) + static_cast<double>(c1.tv_nsec - c0.tv_nsec) * 1e-9;
		share = 100.0 * cpu / wall;
		if (n != 0)
			std::fprintf(stderr, "    (the reader got %llu records)\n", static_cast<unsigned long long>(n));
		rx_detach_stream(&dh, 0);
		device_close(&dh);
	});
	t.join();
	return share;
}

void must(const ProgramResult &r, const char *what)
{
	if (r.status != 0)
		die(std::string(what) + ": " + r.err);
}

}  // namespace

int main(int argc, char **argv)
{
	double seconds = 5;
	for (int i = 1; i < argc; i++) {
		if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc)
			seconds = std::atof(argv[++i]);
		else
			die("usage: idle_bench [--seconds S]");
	}
	constexpr double kAim = 0.5;
	char dir[] = "/tmp/vr-idle-bench-XXXXXX";
	if (::mkdtemp(dir) == nullptr)
		die("mkdtemp");
	const std::string pcap = std::string(dir) + "/frames.pcap", out = std::string(dir) + "/out.pcap";
	std::vector<std::vector<uint8_t>> frames;
	for (uint32_t i = 0; i < 1000; i++)
		frames.push_back(vr::test::ipv4_frame(0x0A000000 + i, 0x0A010001, static_cast<uint16_t>(1024 + i), 80, 6, 64, i));
	if (!vr::test::write_pcap(pcap, frames))
		die("cannot write " + pcap);

	double idle = 0, quiet = 0, reader_wait = 0, reader_spin = 0;
	std::vector<double> resume_us, resume_plain_us;
	{
		vr::test::SimMachine m({"--up"});
		if (!m.ok())
			die("virelan-sim start: " + m.start_result().err);
		std::this_thread::sleep_for(std::chrono::seconds(1));   // the module's start-up work
		std::fprintf(stderr, "idle machine, %.0f s ...\n", seconds);
		idle = cpu_share(m.pid(), seconds);

		must(m.sim({"port", "0:replay:" + pcap + ",loops=3"}), "virelan-sim port");
		must(m.sim({"port", "1:gen,count=5000"}), "virelan-sim port");
		must(m.sim({"port", "2:capture:" + out}), "virelan-sim port");
		must(m.sim({"port", "3:loopback"}), "virelan-sim port");
		// Every source has ended once nothing more arrives.
		std::this_thread::sleep_for(std::chrono::seconds(2));
		std::fprintf(stderr, "quiet machine (sources ended, sinks attached), %.0f s ...\n", seconds);
		quiet = cpu_share(m.pid(), seconds);

		dev_handler dh {};
		if (device_open(const_cast<char *>("tov0"), &dh) != 1)
			die("cannot open tov0");
		const int slot = tx_attach_stream(&dh, 0);
		if (slot < 0)
			die("cannot attach to transmit stream 0");
		tx_app_entry *app = &dh.tx[0]->app_entries[slot];
		std::mt19937 rng(::getpid());
		std::uniform_int_distribution<int> quiet_us(50000, 66000);
		for (int i = 0; i < 40; i++) {
			std::this_thread::sleep_for(std::chrono::microseconds(quiet_us(rng)));
			const uint64_t sent = vr::reg64(dh.hw_vaddr, VR_REG_PORT_TX_PKTS(0));
			const bool woken = i % 2 == 0;
			const auto t0 = Clock::now();
			if (woken) {
				if (tx_send_pkt(app, frames[0].data(), static_cast<int>(frames[0].size()), 0) != 1)
					die("tx_send_pkt");
			} else {
				if (tx_put_pkt(app, frames[0].data(), static_cast<int>(frames[0].size()), 0) != 1)
					die("tx_put_pkt");
				__atomic_thread_fence(__ATOMIC_RELEASE);
				*static_cast<volatile __u32 *>(app->hw_write_ptr) = static_cast<__u32>(app->write_ptr);
			}
			while (vr::reg64(dh.hw_vaddr, VR_REG_PORT_TX_PKTS(0)) == sent) {
				if (Clock::now() - t0 > std::chrono::seconds(5))
					die("the card did not send the frame");
			}
			(woken ? resume_us : resume_plain_us)
				.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
		}
		tx_detach_stream(&dh, 0);
		device_close(&dh);

		std::fprintf(stderr, "an idle reader, waiting and spinning, %.0f s each ...\n", seconds);
		reader_wait = reader_share(true, seconds);
		reader_spin = reader_share(false, seconds);
	}
	std::sort(resume_us.begin(), resume_us.end());
	std::sort(resume_plain_us.begin(), resume_plain_us.end());
	::unlink(pcap.c_str());
	::unlink(out.c_str());
	::rmdir(dir);

	std::printf("\n%-52s %14s %14s\n", "figure", "ours (% core)", "aim (% core)");
	std::printf("%-52s %14.3f %14.1f\n", "virelan-sim, one card up, no traffic", idle, kAim);
	std::printf("%-52s %14.3f %14.1f\n", "virelan-sim, after sources and sinks went quiet", quiet, kAim);
	std::printf("%-52s %14.3f %14.3f %8.4fx (vs spinning)\n", "reader of a quiet stream, rx_wait_pkt vs rx_get_pkt",
		    reader_wait, reader_spin, reader_spin > 0 ? reader_wait / reader_spin : 0.0);
	std::printf("\nfirst frame after 50-66 ms of quiet, from a process's store to sent (20 each):\n");
	std::printf("  %-40s median %7.0f us, largest %7.0f us\n", "tx_send_pkt (store, then wake)",
		    resume_us[resume_us.size() / 2], resume_us.back());
	std::printf("  %-40s median %7.0f us, largest %7.0f us  (%.1fx the median)\n",
		    "plain store (seen at the next poll)", resume_plain_us[resume_plain_us.size() / 2],
		    resume_plain_us.back(),
		    resume_us[resume_us.size() / 2] > 0 ? resume_plain_us[resume_plain_us.size() / 2] / resume_us[resume_us.size() / 2] : 0.0);
	return 0;
}
