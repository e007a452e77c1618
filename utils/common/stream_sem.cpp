// The lock of a stream's privileged-application election (stream_sem.h).
#include "stream_sem.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common_utils.h"

namespace vr {
namespace {

constexpr int kSemMode = 0644;
// Highest card number whose keys fit an int.
constexpr long kMaxCard = (INT_MAX - sem_key_base) / VR_MAX_STREAMS - 1;

union semun_arg {
	int val;
	struct semid_ds *buf;
	unsigned short *array;
};

// N of an interface named tovN; 0 for a name of any other form.
long card_number(const char *dev_name)
{
	if (dev_name == nullptr || std::strncmp(dev_name, "tov", 3) != 0 || dev_name[3] == '\0')
		return 0;
	long n = 0;
	for (const char *c = dev_name + 3; *c != '\0'; c++) {
		if (*c < '0' || *c > '9')
			return 0;
		n = n * 10 + (*c - '0');
		if (n > kMaxCard)
			return 0;
	}
	return n;
}

bool trusted(uid_t uid)
{
	return uid == 0 || uid == ::geteuid();
}

// The user, other than root and the caller, who made or owns the set (the
// maker cannot be changed afterwards, the owner can); or -1 if there is
// none.
long stranger(const semid_ds &ds)
{
	if (!trusted(ds.sem_perm.cuid))
		return static_cast<long>(ds.sem_perm.cuid);
	if (!trusted(ds.sem_perm.uid))
		return static_cast<long>(ds.sem_perm.uid);
	return -1;
}

// The set at key and its state, or -1 (errno set).
int existing(int key, semid_ds *ds)
{
	const int id = ::semget(key, 0, 0);
	if (id < 0)
		return -1;
	semun_arg arg {};
	arg.buf = ds;
	return ::semctl(id, 0, IPC_STAT, arg) < 0 ? -1 : id;
}

}  // namespace

int stream_sem_key(const char *dev_name, int sid)
{
	return sem_key_base + VR_MAX_STREAMS * static_cast<int>(card_number(dev_name)) + sid;
}

int stream_sem_get(int key, bool fresh)
{
	semid_ds ds {};
	if (fresh) {
		const int old = existing(key, &ds);
		if (old >= 0 && stranger(ds) < 0)
			(void)::semctl(old, 0, IPC_RMID);
	}
	// A set removed between the two calls below is looked for again.
	for (int attempt = 0; attempt < 3; attempt++) {
		int id = ::semget(key, 1, IPC_CREAT | IPC_EXCL | kSemMode);
		if (id >= 0) {
			// Ours: a candidate that attached meanwhile waits in its P
			// until this value lets it through.
			semun_arg arg {};
			arg.val = 1;
			if (::semctl(id, 0, SETVAL, arg) == 0)
				return id;
			break;
		}
		if (errno != EEXIST)
			break;
		id = existing(key, &ds);
		if (id < 0) {
			if (errno == ENOENT || errno == EIDRM)
				continue;
			break;
		}
		if (const long who = stranger(ds); who >= 0) {
			std::printf("### Error: semaphore key %d belongs to user %ld, neither root nor you: "
				    "not used (ipcrm -S %d removes it) ###\n",
				    key, who, key);
			return -1;
		}
		return id;
	}
	std::printf("### Error: semaphore key %d: %s ###\n", key, std::strerror(errno));
	return -1;
}

int stream_sem_p(int sem_id, int key, int seconds)
{
	sembuf op {};
	op.sem_num = 0;
	op.sem_op = -1;
	op.sem_flg = SEM_UNDO;  // released when the process dies
	timespec limit {seconds, 0};
	if (::semtimedop(sem_id, &op, 1, &limit) == 0)
		return 0;
	if (errno == EAGAIN)
		std::printf("### Error: semaphore key %d was not released within %d s ###\n", key, seconds);
	else
		std::printf("### Error: semaphore key %d: %s ###\n", key, std::strerror(errno));
	return -1;
}

int stream_sem_v(int sem_id)
{
	return common_sem_v(sem_id);
}

}  // namespace vr
