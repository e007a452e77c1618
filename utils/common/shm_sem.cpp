// SysV shared memory keyed by a file, and one semaphore per stream id.
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common_utils.h"
#include "platform.h"
#include "shm_keyed.h"

namespace {

int g_shm_project_id = 0;  // per process: the n-th get_shm uses n

// Creates or truncates the key file and writes one newline, without
// following a link and without trusting a file another user placed there
// (the directory is world-writable).
bool write_key_file(const char *path)
{
	int fd = ::open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
	if (fd < 0)
		return false;
	struct stat st {};
	bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
		  st.st_uid == ::geteuid();
	if (ok && (st.st_mode & 077) != 0)
		ok = ::fchmod(fd, 0600) == 0;
	if (!ok && errno == 0)
		errno = EPERM;
	ok = ok && ::ftruncate(fd, 0) == 0 && ::write(fd, "\n", 1) == 1;
	::close(fd);
	return ok;
}

// The segment of key with exactly size bytes, belonging to the caller;
// created if absent.  -1 after a message.
int get_own_segment(key_t key, int size, const char *key_file)
{
	int id = ::shmget(key, static_cast<size_t>(size), IPC_CREAT | 0600);
	struct shmid_ds ds {};
	if (id < 0) {
		// A segment of that key too small for size is refused by the
		// system; say what stands there.
		const int old = errno == EINVAL ? ::shmget(key, 0, 0) : -1;
		if (old >= 0 && ::shmctl(old, IPC_STAT, &ds) == 0 && ds.shm_segsz != static_cast<size_t>(size))
			std::fprintf(stderr, "Error: shm segment of %s holds %zu bytes, not %d!\n", key_file,
				     static_cast<size_t>(ds.shm_segsz), size);
		else
			std::fputs("Error: can not get shm!\n", stderr);
		return -1;
	}
	if (::shmctl(id, IPC_STAT, &ds) != 0) {
		std::fputs("Error: can not get shm!\n", stderr);
		return -1;
	}
	if (ds.shm_perm.uid != ::geteuid() || ds.shm_perm.cuid != ::geteuid()) {
		std::fprintf(stderr, "Error: shm segment of %s belongs to another user!\n", key_file);
		return -1;
	}
	if (ds.shm_segsz != static_cast<size_t>(size)) {
		std::fprintf(stderr, "Error: shm segment of %s holds %zu bytes, not %d!\n", key_file,
			     static_cast<size_t>(ds.shm_segsz), size);
		return -1;
	}
	if ((ds.shm_perm.mode & 077) != 0) {
		ds.shm_perm.mode = (ds.shm_perm.mode & ~0777u) | 0600;
		if (::shmctl(id, IPC_SET, &ds) != 0) {
			std::fputs("Error: can not get shm!\n", stderr);
			return -1;
		}
	}
	return id;
}

union semun_arg {
	int val;
	struct semid_ds *buf;
	unsigned short *array;
};

int sem_op(int sem_id, short delta)
{
	struct sembuf op {};
	op.sem_num = 0;
	op.sem_op = delta;
	op.sem_flg = SEM_UNDO;  // released when the process dies
	if (::semop(sem_id, &op, 1) < 0) {
		std::perror("semop");
		return -1;
	}
	return 0;
}

}  // namespace

namespace vr {

KeyedShm attach_keyed_shm(const char *dev_name, int shm_tag, int shm_size)
{
	KeyedShm shm;
	if (dev_name == nullptr || std::strlen(dev_name) > vr::platform::kIfNameMax ||
	    std::strchr(dev_name, '/') != nullptr) {
		std::fprintf(stderr, "Error: invalid device name for shm key file!\n");
		return shm;
	}
	char path[96];
	std::snprintf(path, sizeof(path), "/dev/shm/vr_shm_%s_%d_%d", dev_name, shm_tag,
		      shm_size >> 12);
	errno = 0;
	if (!write_key_file(path)) {
		std::fprintf(stderr, "Error: can not create shm key file %s: %s\n", path,
			     std::strerror(errno ? errno : EPERM));
		return shm;
	}
	shm.key_file = path;
	key_t key = ::ftok(path, ++g_shm_project_id);
	if (key == -1) {
		std::fprintf(stderr, "Error: ftok can not generate shm key!");
		return shm;
	}
	const int id = get_own_segment(key, shm_size, path);
	if (id < 0)
		return shm;
	void *p = ::shmat(id, nullptr, 0);
	if (p == reinterpret_cast<void *>(-1)) {
		std::fputs("Error: can not shmat!\n", stderr);
		return shm;
	}
	shm.addr = static_cast<char *>(p);
	shm.id = id;
	return shm;
}

int shm_project_ids_used()
{
	return g_shm_project_id;
}

}  // namespace vr

extern "C" {

char *get_shm(char *dev_name, int shm_tag, int shm_size)
{
	return vr::attach_keyed_shm(dev_name, shm_tag, shm_size).addr;
}

void free_shm(char *shm)
{
	(void)::shmdt(shm);
}

int common_sem_create(int sid)
{
	int id = ::semget(sid + sem_key_base, 1, IPC_CREAT | IPC_EXCL | 0644);
	if (id < 0) {
		std::perror("semget");
		return -1;
	}
	return id;
}

int common_sem_free(int sid)
{
	int id = ::semget(sid + sem_key_base, 0, 0);
	if (id < 0)
		return 0;
	if (::semctl(id, 0, IPC_RMID) < 0) {
		std::perror("semctl");
		return -1;
	}
	return 0;
}

int common_sem_attach(int sid)
{
	// Asking for 0 semaphores with the create flag fails when the set
	// does not exist yet.
	int id = ::semget(sid + sem_key_base, 0, IPC_CREAT | 0644);
	if (id < 0) {
		std::perror("semget");
		return -1;
	}
	return id;
}

int common_sem_init(int sem_id)
{
	semun_arg arg {};
	arg.val = 1;
	if (::semctl(sem_id, 0, SETVAL, arg) < 0) {
		std::perror("semctl");
		return -1;
	}
	return 0;
}

int common_sem_get(int sem_id)
{
	int v = ::semctl(sem_id, 0, GETVAL);
	if (v < 0) {
		std::perror("semctl");
		return -1;
	}
	return v;
}

int common_sem_v(int sem_id)
{
	return sem_op(sem_id, 1);
}

int common_sem_p(int sem_id)
{
	return sem_op(sem_id, -1);
}

}  // extern "C"
