/* The control socket of a virtual card.
 *
 * A virtual machine registers each card interface it plays by listening on
 * <run dir>/<interface>.ctl (AF_UNIX, SOCK_SEQPACKET, mode 0600, in a
 * directory of mode 0700).  A client sends one request and reads one reply
 * per connection.  The words and the result mean what they mean for the
 * kernel's ioctl; the reply also names the file that holds the machine's
 * physical memory, mapped at file offset = physical address.
 *
 * Both sides check each other: the server answers only peers whose user is
 * its own or root; the client talks only to a server whose user is its own
 * or root, and maps a memory file only if that user owns it and nobody else
 * can open it. */
#ifndef VR_CTL_SOCKET_PROTO_H
#define VR_CTL_SOCKET_PROTO_H

#include <stdint.h>

#include "vr_defs.h"

VR_EXTERN_C_BEGIN

#define VR_CTL_SOCK_MAGIC 0x31435256u /* "VRC1" */
#define VR_CTL_SOCK_VERSION 1u
#define VR_CTL_SOCK_SUFFIX ".ctl"
#define VR_CTL_MEM_PATH_MAX 256

typedef struct vr_ctl_sock_request {
	uint32_t magic;
	uint32_t version;
	uint32_t request;   /* the ioctl request number, 0x89F1 */
	uint32_t nwords;    /* words the caller's block holds: 1 or 2 */
	uint64_t words[2];  /* the caller's block; words[1] is 0 if absent */
} vr_ctl_sock_request;

typedef struct vr_ctl_sock_reply {
	uint32_t magic;
	int32_t result;     /* 0, or a negative errno as the kernel returns it */
	uint64_t words[2];  /* the block after the request (valid on 0) */
	char mem_path[VR_CTL_MEM_PATH_MAX]; /* physical-memory file */
} vr_ctl_sock_reply;

VR_CHECK_SIZE(vr_ctl_sock_request, 32);
VR_CHECK_SIZE(vr_ctl_sock_reply, 280);

VR_EXTERN_C_END

#endif /* VR_CTL_SOCKET_PROTO_H */
