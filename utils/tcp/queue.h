// Posting requests to the card through a stream's request queue.
#ifndef VR_TCP_QUEUE_H
#define VR_TCP_QUEUE_H

#include "table.h"

namespace vr::tcp {

// Writes request cmd for node n at the queue's write position and hands it
// to the card, unless the queue is full (the record after the write
// position is the card's read position) or unusable: then the request is
// counted in app->tir_unposted and false is returned.  Posters of one
// stream (up to four processes) take turns through the region's tir_lock.
bool post_request(Table &t, tcp_app_entry *app, const tcp_stream_node &n, int cmd);

}  // namespace vr::tcp

#endif  // VR_TCP_QUEUE_H
