/* port_utils: the card's TCP/UDP port bitmap filter.
 *
 * The card holds four bitmaps of 65,536 bits in its register window:
 *
 *   window + 0x200000   TCP destination ports     hits counted at 0x3708
 *   window + 0x202000   UDP destination ports     0x3710
 *   window + 0x204000   TCP source ports          0x3718
 *   window + 0x206000   UDP source ports          0x3720
 *
 * Port p is bit p % 64 (bit 0 the least significant) of 64-bit word p / 64.
 * The port region (control request 6) holds one port_handler: eight
 * application slots, a software copy of each bitmap and a counter of set
 * operations per bitmap.  Every change is made to the software word first
 * and then written to the card's word with one 64-bit store, through the
 * caller's slot's addresses of the card's bitmaps.
 *
 * Order of use: device_open, port_attach_handler (one second; when the
 * caller turns out to be the only live application, all four bitmaps are
 * cleared), the work with ph = dh->port_hdlr and the slot index returned,
 * port_dettach_handler, device_close.  The bitmaps stay in force after
 * detaching.
 *
 * Protocol types: 6 TCP, 17 UDP, 0 both.  Directions: 0 source ports,
 * anything else destination ports. */
#ifndef VR_PORT_UTILS_H
#define VR_PORT_UTILS_H

#include <stdio.h>

#include "common_utils.h"

VR_EXTERN_C_BEGIN

#define PORT_TYPE_ALL 0
#define PORT_TYPE_TCP 6
#define PORT_TYPE_UDP 17
#define PORT_MAX 65535

/* The port region of the named card, or NULL. */
void *port_map_mem(char *dev_name);
/* The caller's slot 0..7 (the same slot again if it holds one), or -1.
 * Maps the region into dh->port_hdlr when the handle has no mapping yet. */
int port_attach_handler(dev_handler *dh);
/* Frees the caller's slot, if any, and unmaps the region: 1, or -1. */
int port_dettach_handler(dev_handler *dh);

/* Sets one port (0..65535) in the software copy and in the card; a port out
 * of range is refused with a message and changes nothing.  app_offset is
 * the caller's slot. */
void port_set_tcp(port_handler *ph, int dir, int port, int app_offset);
void port_set_udp(port_handler *ph, int dir, int port, int app_offset);
/* Empties both bitmaps of the protocol type (0: all four) and their
 * counters: 1, or -1 for an unknown type. */
int port_clear(port_handler *ph, int type, int app_offset);
/* Sets every port of a list file, one port number per line ('#' starts a
 * comment, blanks and tabs are dropped, empty lines are skipped), in the
 * bitmaps of the type and direction; ports are added to what is set.  A
 * line that is not a port number 0..65535 is refused with a message naming
 * it and the rest of the file is still loaded.  1, or -1 when the file
 * cannot be opened or the type is unknown. */
int port_load(port_handler *ph, int type, int dir, char *file, int app_offset);
/* Writes the software copies of the type's bitmaps to file (created or
 * emptied): per bitmap a line "#<proto> <src|dst> ports num: <count>" and
 * then one line per set port, in ascending order; source before
 * destination, TCP before UDP.  1, or -1. */
int port_dump(port_handler *ph, int type, char *file);
/* port_dump into an open stream (left open), for callers that keep the
 * dump somewhere of their own: 1, or -1 for an unknown type. */
int port_dump_stream(port_handler *ph, int type, FILE *out);

VR_EXTERN_C_END

#endif /* VR_PORT_UTILS_H */
