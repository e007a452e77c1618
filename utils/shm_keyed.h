// SysV segments keyed by a file, as get_shm makes them, for libraries that
// also need the segment's id and key file (the TCP stream tables remove both
// once they hold their segment).
#ifndef VR_SHM_KEYED_H
#define VR_SHM_KEYED_H

#include <string>

namespace vr {

struct KeyedShm {
	char *addr = nullptr;  // attached at an address of the system's choosing
	int id = -1;           // the segment's id
	std::string key_file;  // /dev/shm/vr_shm_<dev>_<tag>_<pages>
};

// get_shm's work: the key file (created or truncated without following a
// link, a regular file of the caller, mode 0600), the next project id of the
// process, the segment (created mode 0600; an existing one is refused when
// it belongs to another user or its size differs from shm_size), attached.
// On failure prints get_shm's message on standard error and returns a
// KeyedShm whose addr is NULL.
KeyedShm attach_keyed_shm(const char *dev_name, int shm_tag, int shm_size);

// Project ids this process has used so far (the next call uses one more).
int shm_project_ids_used();

}  // namespace vr

#endif  // VR_SHM_KEYED_H
