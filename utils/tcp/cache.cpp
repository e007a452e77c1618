// The two 64-byte caches of a stream node: the tail of the last packets of
// each side, kept for applications that look across packet boundaries.
#include <cstdio>
#include <cstring>

#include "tcp_utils.h"

extern "C" void tcp_cache_data(tcp_stream_node *tsn, int len)
{
	if (tsn == nullptr || tsn->pkt_hdr == nullptr || len <= 0)
		return;
	const pkt_header *h = tsn->pkt_hdr;
	if (h->data_len < VR_PKT_HEADER_LEN)
		return;
	const int frame = h->data_len - VR_PKT_HEADER_LEN;
	tcp_half_stream_cache &c = h->dir == 0 ? tsn->server_cache : tsn->client_cache;
	if (c.len < 0 || c.len > VR_TCP_CACHE_BYTES) {
		std::printf("\nError: tcp stream cache corrupted: length %d\n", c.len);
		return;
	}
	if (len > VR_TCP_CACHE_BYTES)
		len = VR_TCP_CACHE_BYTES;
	// Never more than the frame holds.
	if (len > frame)
		len = frame;
	if (c.len + len > VR_TCP_CACHE_BYTES)
		c.len = VR_TCP_CACHE_BYTES - len;
	std::memcpy(c.data + c.len, reinterpret_cast<const char *>(h) + h->data_len - len,
		    static_cast<size_t>(len));
	c.len += len;
}
