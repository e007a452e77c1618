/* Kernel stand-in: process lookup and signals (real host processes), read
 * side protection, and per-CPU time statistics (the host's own figures). */
#ifndef KSHIM_KAPI_SCHED_H
#define KSHIM_KAPI_SCHED_H

#include "kapi_core.h"

KSHIM_C_BEGIN

#ifndef SIGKILL
#define SIGKILL 9
#endif

struct task_struct {
	int pid;
};

struct pid;
enum pid_type { PIDTYPE_PID = 0 };

/* The host has one pid namespace for the machine: init_pid_ns stands for
 * it, and find_pid_ns looks pids up there whatever namespace it is given. */
struct pid_namespace;
extern struct pid_namespace init_pid_ns;
struct pid *find_vpid(int nr);
struct pid *find_pid_ns(int nr, struct pid_namespace *ns);
struct task_struct *pid_task(struct pid *pid, enum pid_type type);
int kill_pid(struct pid *pid, int sig, int priv);

static inline void rcu_read_lock(void) {}
static inline void rcu_read_unlock(void) {}

enum cpu_usage_stat {
	CPUTIME_USER,
	CPUTIME_NICE,
	CPUTIME_SYSTEM,
	CPUTIME_SOFTIRQ,
	CPUTIME_IRQ,
	CPUTIME_IDLE,
	CPUTIME_IOWAIT,
	CPUTIME_STEAL,
	CPUTIME_GUEST,
	CPUTIME_GUEST_NICE,
	NR_STATS,
};

/* Cumulative times in nanoseconds. */
struct kernel_cpustat {
	u64 cpustat[NR_STATS];
};

void kcpustat_cpu_fetch(struct kernel_cpustat *dst, int cpu);
/* Idle and iowait time in microseconds, or (u64)-1 when not kept. */
u64 get_cpu_idle_time_us(int cpu, u64 *last_update_time);
u64 get_cpu_iowait_time_us(int cpu, u64 *last_update_time);

KSHIM_C_END

#endif /* KSHIM_KAPI_SCHED_H */
