// The lock of a stream's privileged-application election: one SysV
// semaphore per card and stream id.
//
//   key = sem_key_base + 64 * N + sid     for the card of interface tovN
//
// so card 0's keys are sem_key_base + sid, the keys common_sem_* use, and
// no two cards share one (an interface named otherwise counts as card 0).
// The first candidate that finds no semaphore creates it with value 1
// (an exclusive create: of two candidates one creates, the other attaches
// to it); a candidate alone on its stream makes it afresh.  It outlives the
// readers: nothing removes it but the next candidate alone on the stream
// (or `ipcrm -S <key>`).  A semaphore at the key that belongs to neither
// root nor the caller is never used, and no wait on it is unbounded: any
// local user can create a set at a known key.
#ifndef VR_STREAM_SEM_H
#define VR_STREAM_SEM_H

namespace vr {

// The election semaphore's key of stream sid (0..63) of card dev_name.
int stream_sem_key(const char *dev_name, int sid);

// The semaphore at key, ready for stream_sem_p: created with value 1 when
// there is none; otherwise the one there, if it belongs to root or the
// caller.  With fresh, one of root's or the caller's is removed and made
// again first.  Its id, or -1 after a message naming the key.
int stream_sem_get(int key, bool fresh);

// Takes the semaphore (released if the process dies), waiting at most
// seconds: 0, or -1 after a message naming the key.
int stream_sem_p(int sem_id, int key, int seconds);
// Gives it back: 0, or -1 after a message.
int stream_sem_v(int sem_id);

}  // namespace vr

#endif  // VR_STREAM_SEM_H
