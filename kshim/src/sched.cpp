// Process lookup and signals on the host's real processes, and per-CPU time
// statistics from the host's /proc/stat (or figures a test sets).
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <array>
#include <cstdint>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include "internal.h"
#include "kshim_machine.h"
#include "kshim/kapi_sched.h"

namespace {

std::mutex g_lock;
// Figures set by a test, keyed by CPU; a CPU without an entry reads the host's.
std::map<int, std::array<uint64_t, 7>> g_override;

// The pid handle is the process id itself; only the lookup dereferences it.
int nr_of(struct pid *pid)
{
	return static_cast<int>(reinterpret_cast<intptr_t>(pid));
}

bool process_exists(int nr)
{
	// Signal 0 delivers nothing and only checks the target. EPERM means that the process exists
	// but may not be signalled by us.
	return ::kill(nr, 0) == 0 || errno == EPERM;
}

// user, nice, system, idle, iowait, irq, softirq of one CPU, in ticks.
std::array<uint64_t, 7> cpu_ticks(int cpu)
{
	{
		std::lock_guard<std::mutex> g(g_lock);
		auto it = g_override.find(cpu);
		if (it != g_override.end())
			return it->second;
	}
	std::array<uint64_t, 7> t {};
	std::ifstream in("/proc/stat");
	std::string line;
	// The trailing space keeps cpu1 from matching the cpu10 line.
	const std::string tag = "cpu" + std::to_string(cpu) + " ";
	while (std::getline(in, line)) {
		if (line.compare(0, tag.size(), tag) != 0)
			continue;
		std::istringstream fields(line.substr(tag.size()));
		for (uint64_t &v : t)
			fields >> v;
		break;
	}
	// A CPU without a line, or an unreadable file, gives all zeros.
	return t;
}

uint64_t ns_per_tick()
{
	long hz = sysconf(_SC_CLK_TCK);
	// At 100 ticks per second this is 10000000 ns. The fallback avoids a division by zero or a
	// negative rate when sysconf fails.
	return 1000000000ull / static_cast<uint64_t>(hz > 0 ? hz : 100);
}

}  // namespace

struct pid_namespace {
	int level;
};

struct pid_namespace init_pid_ns {};

struct pid *find_vpid(int nr)
{
	// Zero and negative numbers must be turned away first, because kill takes them as process
	// groups.
	if (nr <= 0 || !process_exists(nr))
		return nullptr;
	return reinterpret_cast<struct pid *>(static_cast<intptr_t>(nr));
}

struct pid *find_pid_ns(int nr, struct pid_namespace *ns)
{
	(void)ns;
	return find_vpid(nr);
}

struct task_struct *pid_task(struct pid *pid, enum pid_type type)
{
	(void)type;
	// One slot per thread: the next successful call on the same thread overwrites the task an
	// earlier one returned, so callers must not keep the pointer.
	static thread_local struct task_struct task;
	// Checked again because the process may have exited since find_vpid.
	if (pid == nullptr || !process_exists(nr_of(pid)))
		return nullptr;
	task.pid = nr_of(pid);
	return &task;
}

int kill_pid(struct pid *pid, int sig, int priv)
{
	(void)priv;
	if (pid == nullptr)
		return -ESRCH;
	return ::kill(nr_of(pid), sig) == 0 ? 0 : -errno;
}

void kcpustat_cpu_fetch(struct kernel_cpustat *dst, int cpu)
{
	std::array<uint64_t, 7> t = cpu_ticks(cpu);
	const uint64_t ns = ns_per_tick();
	*dst = {};
	dst->cpustat[CPUTIME_USER] = t[0] * ns;
	dst->cpustat[CPUTIME_NICE] = t[1] * ns;
	dst->cpustat[CPUTIME_SYSTEM] = t[2] * ns;
	dst->cpustat[CPUTIME_IDLE] = t[3] * ns;
	dst->cpustat[CPUTIME_IOWAIT] = t[4] * ns;
	dst->cpustat[CPUTIME_IRQ] = t[5] * ns;
	dst->cpustat[CPUTIME_SOFTIRQ] = t[6] * ns;
}

u64 get_cpu_idle_time_us(int cpu, u64 *last_update_time)
{
	(void)last_update_time;
	// At 100 ticks per second a tick is 10000 us, so 250 idle ticks give 2500000.
	return cpu_ticks(cpu)[3] * (ns_per_tick() / 1000);
}

u64 get_cpu_iowait_time_us(int cpu, u64 *last_update_time)
{
	(void)last_update_time;
	return cpu_ticks(cpu)[4] * (ns_per_tick() / 1000);
}

void kshim_set_cpu_times(int cpu, const uint64_t ticks[7])
{
	std::lock_guard<std::mutex> g(g_lock);
	std::array<uint64_t, 7> t;
	for (int i = 0; i < 7; i++)
		t[i] = ticks[i];
	// Replaces an earlier entry for this CPU, which then holds until the overrides are cleared.
	g_override[cpu] = t;
}

void kshim_clear_cpu_times()
{
	std::lock_guard<std::mutex> g(g_lock);
	g_override.clear();
}

void kshim_internal::reset_sched()
{
	kshim_clear_cpu_times();
}
