// Rendering packets into the stream table: the state rules driven by the
// card's verdicts, and the chain and list operations they are made of.
//
// Every index taken from the table is checked against the table's bounds
// before it is followed or written through; a table found corrupted is
// reported and the operation stops before it changes anything.
//
// In a large table a packet waits on two cache misses, its bucket and then
// its node, and a data packet also writes the lines of its two list
// neighbours.  The rest is kept short so that the processor reaches the
// next packet's bucket while this packet's lines are still on their way:
// the table's bounds live in registers (a Walk), a check is one unsigned
// compare, and the reports are out of line.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <utility>

#include "queue.h"
#include "table.h"

namespace vr::tcp {
namespace {

constexpr int kProtoTcp = 6;
constexpr int kProtoUdp = 17;
constexpr int kAbsent = -1;   // lookups: no such node
constexpr int kCorrupt = -2;  // lookups: the table is corrupted (reported)

// A stream's key as a node holds it: ip_proto followed by t4, 16 bytes
// compared at once.
struct Key {
	int proto;
	pkt_tuple4 t4;
};

static_assert(sizeof(Key) == 16 && offsetof(Key, t4) == 4);
static_assert(offsetof(tcp_stream_node, t4) == offsetof(tcp_stream_node, ip_proto) + 4);

inline const void *node_key(const tcp_stream_node &n)
{
	return reinterpret_cast<const char *>(&n) + offsetof(tcp_stream_node, ip_proto);
}

inline void set_node_key(tcp_stream_node &n, const Key &k)
{
	std::memcpy(reinterpret_cast<char *>(&n) + offsetof(tcp_stream_node, ip_proto), &k, sizeof(Key));
}

// The stream key of a packet: its IP protocol and 4-tuple as they stand in
// the packet (network byte order), a TCP tuple turned from client to server
// by the card's dir.  False for a record that holds no whole IPv4 header
// followed by the ports of a TCP or UDP header, and for the later fragments
// of a datagram (they carry no ports).
inline bool packet_key(const pkt_header *h, Key &k)
{
	const auto *rec = reinterpret_cast<const __u8 *>(h);
	const unsigned len = h->data_len;
	const unsigned ip = h->nl_offset * 4u;
	if (len > h->buf_total_len || ip < VR_PKT_HEADER_LEN || ip + 20 > len)
		return false;
	const __u8 *p = rec + ip;
	const int proto = p[9];
	__u16 frag;  // flags and fragment offset, network order
	std::memcpy(&frag, p + 6, sizeof(frag));
	// Version 4 with a header of 20 to 60 bytes, TCP or UDP, no fragment
	// but the first.
	if (static_cast<unsigned>(p[0] - 0x45u) > 0x0Au || (proto != kProtoTcp && proto != kProtoUdp) ||
	    (frag & htons(0x1FFF)) != 0)
		return false;
	const unsigned tl = ip + (p[0] & 0xFu) * 4u;
	if (tl + 4 > len)
		return false;
	__u32 ports;  // sport, dport
	uint64_t addrs;  // sip, dip
	std::memcpy(&ports, rec + tl, sizeof(ports));
	std::memcpy(&addrs, p + 12, sizeof(addrs));
	if (proto == kProtoTcp && h->dir != 0) {
		// Turned from client to server: the two halves trade places.
		ports = ports >> 16 | ports << 16;
		addrs = addrs >> 32 | addrs << 32;
	}
	static_assert(offsetof(pkt_tuple4, dport) == 2 && offsetof(pkt_tuple4, sip) == 4 &&
		      offsetof(pkt_tuple4, dip) == 8);
	k.proto = proto;
	auto *to = reinterpret_cast<char *>(&k.t4);
	std::memcpy(to, &ports, sizeof(ports));
	std::memcpy(to + offsetof(pkt_tuple4, sip), &addrs, sizeof(addrs));
	return true;
}

// Reports, out of the packets' way.
[[gnu::cold, gnu::noinline]] void report(const Table &t, const char *what, long value)
{
	report_corrupt(t, what, value);
}

[[gnu::cold, gnu::noinline]] void say(const char *text)
{
	std::puts(text);
}

// Zeroes a node's user area with plain vector stores (a string instruction
// costs more than the stores themselves at this size).
template <size_t... K>
inline void zero_user_area(char *p, std::index_sequence<K...>)
{
	using Chunk = char __attribute__((vector_size(16)));
	const Chunk zero = {};
	(std::memcpy(p + sizeof(Chunk) * K, &zero, sizeof(Chunk)), ...);
}

inline void zero_user_area(tcp_stream_node &n)
{
	constexpr size_t kArea = sizeof(n.user_defined_tcp_struct), kChunks = kArea / 16;
	zero_user_area(n.user_defined_tcp_struct, std::make_index_sequence<kChunks>());
	std::memset(n.user_defined_tcp_struct + 16 * kChunks, 0, kArea - 16 * kChunks);
}

// The ends of one of the slot's lists.
struct List {
	int *head;
	int *tail;
};

// One operation on one table.  The table's bounds are copied here, so that
// stores into the nodes (ints, like the bounds) do not make the compiler
// read them again; a Walk never leaves the call that made it.
class Walk {
public:
	Walk(Table &t, tcp_app_entry *app)
		: t_(t), app_(app), nodes_(t.nodes), entries_(t.entries), n_(static_cast<unsigned>(t.nodes_n)),
		  buckets_(static_cast<unsigned>(t.buckets))
	{
	}

	tcp_stream_node &node(int i) const { return nodes_[i]; }

	// The node of the key in bucket b; the newest comes first.
	int lookup(int b, const Key &k) const
	{
		int i = entries_[b].nodes_list;
		for (unsigned steps = 0; i != -1; steps++) {
			if (!node_ok(i) || steps >= n_)
				return corrupt("chain link", i);
			const tcp_stream_node &n = nodes_[i];
			// The key and the fields a packet updates (pkt_hdr,
			// tcp_state) lie on two cache lines for half of the
			// nodes: both are asked for at once.
			__builtin_prefetch(&n.pkt_hdr, 1);
			if (std::memcmp(node_key(n), &k, sizeof(Key)) == 0)
				return i;
			i = n.next;
		}
		return kAbsent;
	}

	// Takes the head of the free list for the packet's stream: at the head
	// of its bucket b's chain and of the SYN list (TCP) or the UDP list.
	// kAbsent when the pool is empty (counted in no_room_count).
	int add(const pkt_header *h, int b, const Key &k)
	{
		const int i = app_->free_nodes_head;
		if (i == -1) {
			app_->no_room_count++;
			return kAbsent;
		}
		if (!node_ok(i))
			return corrupt("free list head", i);
		tcp_stream_node &n = nodes_[i];
		tcp_hash_entry &e = entries_[b];
		const List l = k.proto == kProtoTcp ? syn_list() : udp_list();
		if (n.node_index != i)
			return corrupt("node index", n.node_index);
		if (!link_ok(n.next))
			return corrupt("free list link", n.next);
		if (!link_ok(e.nodes_list))
			return corrupt("chain head", e.nodes_list);
		if (!link_ok(*l.head))
			return corrupt("list head", *l.head);

		app_->free_nodes_head = n.next;
		n.next = e.nodes_list;
		e.nodes_list = i;
		if (++e.collision_count == 1)
			app_->busy_entries_count++;
		zero_user_area(n);
		n.client_cache.len = 0;
		n.server_cache.len = 0;
		n.hash_index = b;
		n.hw_hash_value = h->hw_hash_value;
		n.ooo_count = 0;
		n.tcp_state = h->tcp_state;
		set_node_key(n, k);
		push_head(l, i);
		if (k.proto == kProtoTcp)
			app_->tcp_syn_nodes_count++;
		else
			app_->udp_nodes_count++;
		return i;
	}

	// Takes node i out of its chain and its list and returns it to the
	// free list; with del_flag, a TCP stream is also forgotten by the card.
	bool del(int i, int del_flag)
	{
		tcp_stream_node &n = nodes_[i];
		const int b = n.hash_index;
		if (static_cast<unsigned>(b) >= buckets_)
			return broken("bucket", b);
		tcp_hash_entry &e = entries_[b];
		int pred = -1, cur = e.nodes_list;
		for (unsigned steps = 0; cur != -1 && cur != i; steps++) {
			if (!node_ok(cur) || steps >= n_)
				return broken("chain link", cur);
			pred = cur;
			cur = nodes_[cur].next;
		}
		if (cur == -1) {
			say("\nError: delete hash node not exist");
			return false;
		}
		const int prev = n.busy_prev, next = n.busy_next;
		if (!link_ok(n.next))
			return broken("chain link", n.next);
		if (!link_ok(prev))
			return broken("list link", prev);
		if (!link_ok(next))
			return broken("list link", next);
		if (!link_ok(app_->free_nodes_head))
			return broken("free list head", app_->free_nodes_head);

		if (n.ip_proto == kProtoTcp && del_flag != 0)
			post_request(t_, app_, n, VR_TIR_FORGET);
		if (--e.collision_count == 0)
			app_->busy_entries_count--;
		if (pred == -1)
			e.nodes_list = n.next;
		else
			nodes_[pred].next = n.next;
		n.next = app_->free_nodes_head;
		app_->free_nodes_head = i;

		if (n.ip_proto == kProtoTcp) {
			if (next != -1)
				nodes_[next].busy_prev = prev;
			else if (app_->tcp_syn_nodes_tail == i)
				app_->tcp_syn_nodes_tail = prev;
			else if (app_->tcp_data_nodes_tail == i)
				app_->tcp_data_nodes_tail = prev;
			else
				say("\nError: tcp node is not in syn or data list");
			if (prev != -1)
				nodes_[prev].busy_next = next;
			else if (app_->tcp_syn_nodes_head == i)
				app_->tcp_syn_nodes_head = next;
			else if (app_->tcp_data_nodes_head == i)
				app_->tcp_data_nodes_head = next;
			else
				say("\nError: tcp node is not in syn or data list");
			if (n.tcp_state == VR_TCP_SYN)
				app_->tcp_syn_nodes_count--;
			else
				app_->tcp_data_nodes_count--;
		} else {
			if (next != -1)
				nodes_[next].busy_prev = prev;
			else
				app_->udp_nodes_tail = prev;
			if (prev != -1)
				nodes_[prev].busy_next = next;
			else
				app_->udp_nodes_head = next;
			app_->udp_nodes_count--;
		}
		return true;
	}

	// Moves a data-list node to the head of the data list.  A node already
	// at the head, and one that is not a TCP stream with data, stay where
	// they are.
	bool move_to_data_head(int i)
	{
		tcp_stream_node &n = nodes_[i];
		const int prev = n.busy_prev, next = n.busy_next, head = app_->tcp_data_nodes_head;
		if (prev == -1 || n.ip_proto != kProtoTcp || n.tcp_state == VR_TCP_SYN)
			return true;
		if (!link_ok(prev))
			return broken("list link", prev);
		if (!link_ok(next))
			return broken("list link", next);
		if (!node_ok(head))
			return head == -1 ? false : broken("list head", head);
		if (next != -1)
			nodes_[next].busy_prev = prev;
		else
			app_->tcp_data_nodes_tail = prev;
		nodes_[prev].busy_next = next;
		n.busy_prev = -1;
		n.busy_next = head;
		app_->tcp_data_nodes_head = i;
		nodes_[head].busy_prev = i;
		return true;
	}

	// Moves a node from the SYN list to the head of the data list.
	bool syn_to_data(int i)
	{
		tcp_stream_node &n = nodes_[i];
		const int prev = n.busy_prev, next = n.busy_next;
		if (!link_ok(prev))
			return broken("list link", prev);
		if (!link_ok(next))
			return broken("list link", next);
		if (!link_ok(app_->tcp_data_nodes_head))
			return broken("list head", app_->tcp_data_nodes_head);
		if (prev == -1)
			app_->tcp_syn_nodes_head = next;
		else
			nodes_[prev].busy_next = next;
		if (next == -1)
			app_->tcp_syn_nodes_tail = prev;
		else
			nodes_[next].busy_prev = prev;
		push_head(data_list(), i);
		app_->tcp_syn_nodes_count--;
		app_->tcp_data_nodes_count++;
		return true;
	}

	// Drops the tail of a list that is at its limit; the index dropped,
	// or kAbsent when the list is empty (a limit of 0: counted in
	// no_room_count).
	int drop_tail(int tail)
	{
		if (tail == -1) {
			app_->no_room_count++;
			return kAbsent;
		}
		if (!node_ok(tail))
			return corrupt("list tail", tail);
		return del(tail, 1) ? tail : kCorrupt;
	}

	tcp_stream_node *render_udp(pkt_header *h, int b, const Key &k)
	{
		int i = lookup(b, k);
		if (i == kCorrupt)
			return nullptr;
		if (i >= 0) {
			nodes_[i].tcp_state = VR_UDP_MORE;
			nodes_[i].pkt_hdr = h;
			return &nodes_[i];
		}
		if (app_->udp_nodes_count < app_->max_udp_num) {
			i = add(h, b, k);
			if (i < 0)
				return nullptr;
			tcp_stream_node &n = nodes_[i];
			n.tcp_state = VR_UDP_NEW;
			n.pkt_hdr = h;
			n.dir = VR_UDP_DIR;
			return &n;
		}
		// Full: the oldest makes room; this packet is not entered.
		i = drop_tail(app_->udp_nodes_tail);
		if (i < 0)
			return nullptr;
		nodes_[i].tcp_state = VR_UDP_DROPPED;
		nodes_[i].pkt_hdr = nullptr;
		return &nodes_[i];
	}

	tcp_stream_node *render_tcp(pkt_header *h, int b, const Key &k)
	{
		const int s = h->tcp_state;
		if (s > VR_TCP_DATA_MID)
			return nullptr;  // 9 and above: nothing to do
		const int i = lookup(b, k);
		switch (s) {
		case VR_TCP_SYN: {
			if (i != kAbsent)
				return nullptr;  // known already (or the table is corrupted)
			if (app_->tcp_syn_nodes_count >= app_->max_tcp_syn_num) {
				if (drop_tail(app_->tcp_syn_nodes_tail) < 0)
					return nullptr;
				app_->sw_syn_rm++;
			}
			const int added = add(h, b, k);
			if (added >= 0)
				nodes_[added].tcp_state = VR_TCP_SYN;
			return nullptr;
		}
		case VR_TCP_FIRST_DATA:
		case VR_TCP_FIRST_DATA_MID: {
			if (i < 0 || nodes_[i].tcp_state != VR_TCP_SYN)
				return nullptr;
			if (app_->tcp_data_nodes_count >= app_->max_tcp_data_num) {
				// The least recently active makes room and is
				// reported; this stream stays where it is.
				const int d = drop_tail(app_->tcp_data_nodes_tail);
				if (d < 0)
					return nullptr;
				app_->sw_data_rm++;
				nodes_[d].tcp_state = VR_TCP_IDLE_CLOSE;
				nodes_[d].pkt_hdr = nullptr;
				return &nodes_[d];
			}
			tcp_stream_node &n = nodes_[i];
			n.tcp_state = s;
			n.pkt_hdr = h;
			n.dir = s == VR_TCP_FIRST_DATA ? h->dir : VR_TCP_DIR_MID;
			return syn_to_data(i) ? &n : nullptr;
		}
		case VR_TCP_DATA:
		case VR_TCP_DATA_MID: {
			if (i < 0 || nodes_[i].tcp_state == VR_TCP_SYN)
				return nullptr;
			tcp_stream_node &n = nodes_[i];
			if (n.busy_prev != -1 && !move_to_data_head(i))
				return nullptr;
			n.tcp_state = VR_TCP_DATA;
			n.pkt_hdr = h;
			if (s == VR_TCP_DATA_MID)
				n.dir = VR_TCP_DIR_MID;
			return &n;
		}
		case VR_TCP_FIN_CLOSE:
		case VR_TCP_RST_CLOSE:
		case VR_TCP_IDLE_CLOSE: {
			if (i < 0 || nodes_[i].tcp_state == VR_TCP_SYN || !del(i, 0))
				return nullptr;
			app_->hw_rm++;
			nodes_[i].tcp_state = s;
			nodes_[i].pkt_hdr = h;
			return &nodes_[i];
		}
		case VR_TCP_CLOSE_NO_DATA: {
			if (i < 0 || nodes_[i].tcp_state != VR_TCP_SYN || !del(i, 0))
				return nullptr;
			app_->hw_rm++;
			nodes_[i].tcp_state = VR_TCP_CLOSE_NO_DATA;
			nodes_[i].pkt_hdr = h;
			return nullptr;
		}
		default:
			return nullptr;
		}
	}

private:
	bool node_ok(int i) const { return static_cast<unsigned>(i) < n_; }
	// -1 or a node.
	bool link_ok(int i) const { return static_cast<unsigned>(i) + 1u <= n_; }
	int corrupt(const char *what, int value) const
	{
		report(t_, what, value);
		return kCorrupt;
	}
	bool broken(const char *what, int value) const
	{
		report(t_, what, value);
		return false;
	}

	List syn_list() const { return {&app_->tcp_syn_nodes_head, &app_->tcp_syn_nodes_tail}; }
	List data_list() const { return {&app_->tcp_data_nodes_head, &app_->tcp_data_nodes_tail}; }
	List udp_list() const { return {&app_->udp_nodes_head, &app_->udp_nodes_tail}; }

	// Puts node i at the head of a list whose head has been checked.
	void push_head(List l, int i)
	{
		const int old = *l.head;
		tcp_stream_node &n = nodes_[i];
		n.busy_prev = -1;
		n.busy_next = old;
		*l.head = i;
		if (old == -1)
			*l.tail = i;
		else
			nodes_[old].busy_prev = i;
	}

	Table &t_;  // for reports and requests
	tcp_app_entry *const app_;
	tcp_stream_node *const nodes_;
	tcp_hash_entry *const entries_;
	const unsigned n_;
	const unsigned buckets_;
};

bool check_link(const Table &t, const char *what, int i)
{
	if (t.link_ok(i))
		return true;
	report_corrupt(t, what, i);
	return false;
}

// The table and the node index of a node the caller hands in; false after
// a message when either is not this process's.
bool table_and_node(tcp_handler *th, int app_offset, tcp_stream_node *tsn, Table *&t, int &i)
{
	t = find_table(th, app_offset);
	if (t == nullptr)
		return false;
	i = t->index_of(tsn);
	if (i < 0) {
		std::puts("\nError: tcp node is not a node of the stream table");
		return false;
	}
	return true;
}

}  // namespace
}  // namespace vr::tcp

using vr::tcp::Table;
using vr::tcp::Walk;

extern "C" {

tcp_stream_node *tcp_render_pkt2stream(tcp_handler *th, pkt_header *pkt_hdr, int app_offset)
{
	Table *t = vr::tcp::find_table(th, app_offset);
	if (t == nullptr || pkt_hdr == nullptr)
		return nullptr;
	// The bucket's line is on its way while the key is read.
	const int b = t->bucket_of(pkt_hdr->hw_hash_value);
	__builtin_prefetch(&t->entries[b]);
	vr::tcp::Key k;
	if (!vr::tcp::packet_key(pkt_hdr, k))
		return nullptr;
	Walk w(*t, &th->app_entries[app_offset]);
	if (k.proto == vr::tcp::kProtoUdp)
		return w.render_udp(pkt_hdr, b, k);
	return w.render_tcp(pkt_hdr, b, k);
}

tcp_stream_node *tcp_get_node(tcp_handler *th, pkt_header *pkt_hdr, int app_offset)
{
	Table *t = vr::tcp::find_table(th, app_offset);
	vr::tcp::Key k;
	if (t == nullptr || pkt_hdr == nullptr || !vr::tcp::packet_key(pkt_hdr, k))
		return nullptr;
	const Walk w(*t, &th->app_entries[app_offset]);
	const int i = w.lookup(t->bucket_of(pkt_hdr->hw_hash_value), k);
	return i >= 0 ? &w.node(i) : nullptr;
}

tcp_stream_node *tcp_add_node(tcp_handler *th, pkt_header *pkt_hdr, int app_offset)
{
	Table *t = vr::tcp::find_table(th, app_offset);
	vr::tcp::Key k;
	if (t == nullptr || pkt_hdr == nullptr || !vr::tcp::packet_key(pkt_hdr, k))
		return nullptr;
	Walk w(*t, &th->app_entries[app_offset]);
	const int i = w.add(pkt_hdr, t->bucket_of(pkt_hdr->hw_hash_value), k);
	return i >= 0 ? &w.node(i) : nullptr;
}

tcp_stream_node *tcp_del_node(tcp_handler *th, tcp_stream_node *tsn, int app_offset, int app_del_flag)
{
	Table *t;
	int i;
	if (!vr::tcp::table_and_node(th, app_offset, tsn, t, i))
		return nullptr;
	return Walk(*t, &th->app_entries[app_offset]).del(i, app_del_flag) ? tsn : nullptr;
}

void tcp_move_busy_node(tcp_handler *th, tcp_stream_node *tsn, int app_offset)
{
	Table *t;
	int i;
	if (vr::tcp::table_and_node(th, app_offset, tsn, t, i))
		Walk(*t, &th->app_entries[app_offset]).move_to_data_head(i);
}

void tcp_move_node_syn2data(tcp_handler *th, tcp_stream_node *tsn, int app_offset)
{
	Table *t;
	int i;
	if (vr::tcp::table_and_node(th, app_offset, tsn, t, i))
		Walk(*t, &th->app_entries[app_offset]).syn_to_data(i);
}

void tcp_free_ooo_buf(tcp_handler *th, tcp_stream_node *tsn, int app_offset)
{
	Table *t;
	int i;
	if (!vr::tcp::table_and_node(th, app_offset, tsn, t, i))
		return;
	if (tsn->ip_proto != vr::tcp::kProtoTcp || tsn->ooo_count == 0)
		return;
	tcp_app_entry *app = &th->app_entries[app_offset];
	const int prev = tsn->ooo_prev, next = tsn->ooo_next;
	if (!vr::tcp::check_link(*t, "out-of-order link", prev) ||
	    !vr::tcp::check_link(*t, "out-of-order link", next))
		return;
	tsn->ooo_count = 0;
	vr::tcp::post_request(*t, app, *tsn, VR_TIR_FREE_OOO);
	if (app->tcp_ooo_nodes_tail == i)
		app->tcp_ooo_nodes_tail = prev;
	else if (next != -1)
		t->nodes[next].ooo_prev = prev;
	if (app->tcp_ooo_nodes_head == i)
		app->tcp_ooo_nodes_head = next;
	else if (prev != -1)
		t->nodes[prev].ooo_next = next;
	tsn->ooo_prev = tsn->ooo_next = -1;
	app->tcp_ooo_nodes_count--;
}

void tcp_invalid_hw_stream(tcp_app_entry *app, tcp_stream_node *tsn, int tir_cmd)
{
	Table *t = vr::tcp::find_table(app);
	if (t == nullptr)
		return;
	if (t->index_of(tsn) < 0) {
		std::puts("\nError: tcp node is not a node of the stream table");
		return;
	}
	vr::tcp::post_request(*t, app, *tsn, tir_cmd);
}

}  // extern "C"
