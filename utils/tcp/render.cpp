// Rendering packets into the stream table: the state rules driven by the
// card's verdicts, and the chain and list operations they are made of.
//
// Every index taken from the table is checked against the table's bounds
// before it is followed or written through; a table found corrupted is
// reported and the operation stops before it changes anything.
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

struct Key {
	int proto;
	pkt_tuple4 t4;
};

// The stream key of a packet: its IP protocol and 4-tuple as they stand in
// the packet (network byte order), a TCP tuple turned from client to server
// by the card's dir.  False for a record that holds no whole IPv4 header
// followed by the ports of a TCP or UDP header, and for the later fragments
// of a datagram (they carry no ports).
bool packet_key(const pkt_header *h, Key &k)
{
	const auto *rec = reinterpret_cast<const __u8 *>(h);
	const unsigned len = h->data_len;
	if (len > h->buf_total_len)
		return false;
	const unsigned ip = h->nl_offset * 4u;
	if (ip < VR_PKT_HEADER_LEN || ip + 20 > len)
		return false;
	const __u8 *p = rec + ip;
	const unsigned ihl = (p[0] & 0xFu) * 4u;
	const int proto = p[9];
	if ((p[0] >> 4) != 4 || ihl < 20 || (proto != kProtoTcp && proto != kProtoUdp))
		return false;
	if ((((p[6] & 0x1Fu) << 8) | p[7]) != 0)
		return false;
	const unsigned tl = ip + ihl;
	if (tl + 4 > len)
		return false;
	pkt_tuple4 t;
	std::memcpy(&t.sport, rec + tl, 2);
	std::memcpy(&t.dport, rec + tl + 2, 2);
	std::memcpy(&t.sip, p + 12, 4);
	std::memcpy(&t.dip, p + 16, 4);
	if (proto == kProtoTcp && h->dir != 0) {
		std::swap(t.sport, t.dport);
		std::swap(t.sip, t.dip);
	}
	k.proto = proto;
	k.t4 = t;
	return true;
}

// The node of the key in bucket b; the newest comes first.
int lookup(const Table &t, int b, const Key &k)
{
	int i = t.entries[b].nodes_list;
	for (int steps = 0; i != -1; steps++) {
		if (!t.node_ok(i) || steps >= t.nodes_n) {
			report_corrupt(t, "chain link", i);
			return kCorrupt;
		}
		const tcp_stream_node &n = t.nodes[i];
		// The key and the fields a packet updates (pkt_hdr, tcp_state)
		// lie on two cache lines for half of the nodes: both are asked
		// for at once.
		__builtin_prefetch(&n.pkt_hdr, 1);
		if (n.ip_proto == k.proto && std::memcmp(&n.t4, &k.t4, sizeof(pkt_tuple4)) == 0)
			return i;
		i = n.next;
	}
	return kAbsent;
}

// Asks for the lines of node i that taking it for a new stream writes
// (the user area, the links, the caches' lengths), for writing.
void prefetch_for_add(const Table &t, int i)
{
	if (!t.node_ok(i))
		return;
	const char *p = reinterpret_cast<const char *>(&t.nodes[i]);
	constexpr size_t kEnd = offsetof(tcp_stream_node, server_cache) + sizeof(int);
	for (size_t off = 0; off < kEnd; off += 64)
		__builtin_prefetch(p + off, 1);
	__builtin_prefetch(p + kEnd - 1, 1);
}

// Asks for the neighbours of node i in its list, whose links moving or
// removing it writes.
void prefetch_neighbours(const Table &t, const tcp_stream_node &n)
{
	if (t.node_ok(n.busy_prev))
		__builtin_prefetch(&t.nodes[n.busy_prev].busy_next, 1);
	if (t.node_ok(n.busy_next))
		__builtin_prefetch(&t.nodes[n.busy_next].busy_prev, 1);
}

// Zeroes a node's user area with plain vector stores (a string instruction
// costs more than the stores themselves at this size).
template <size_t... K>
void zero_user_area(char *p, std::index_sequence<K...>)
{
	using Chunk = char __attribute__((vector_size(16)));
	const Chunk zero = {};
	(std::memcpy(p + sizeof(Chunk) * K, &zero, sizeof(Chunk)), ...);
}

void zero_user_area(tcp_stream_node &n)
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

List syn_list(tcp_app_entry *a) { return {&a->tcp_syn_nodes_head, &a->tcp_syn_nodes_tail}; }
List data_list(tcp_app_entry *a) { return {&a->tcp_data_nodes_head, &a->tcp_data_nodes_tail}; }
List udp_list(tcp_app_entry *a) { return {&a->udp_nodes_head, &a->udp_nodes_tail}; }

// Puts node i at the head of a list whose head has been checked.
void push_head(const Table &t, List l, int i)
{
	const int old = *l.head;
	tcp_stream_node &n = t.nodes[i];
	n.busy_prev = -1;
	n.busy_next = old;
	*l.head = i;
	if (old == -1)
		*l.tail = i;
	else
		t.nodes[old].busy_prev = i;
}

bool check_link(const Table &t, const char *what, int i)
{
	if (t.link_ok(i))
		return true;
	report_corrupt(t, what, i);
	return false;
}

// Takes the head of the free list for the packet's stream: at the head of
// its bucket b's chain and of the SYN list (TCP) or the UDP list.  kAbsent
// when the pool is empty (counted in no_room_count).
int add_node(const Table &t, tcp_app_entry *app, const pkt_header *h, int b, const Key &k)
{
	const int i = app->free_nodes_head;
	if (i == -1) {
		app->no_room_count++;
		return kAbsent;
	}
	if (!t.node_ok(i)) {
		report_corrupt(t, "free list head", i);
		return kCorrupt;
	}
	tcp_stream_node &n = t.nodes[i];
	tcp_hash_entry &e = t.entries[b];
	const List l = k.proto == kProtoTcp ? syn_list(app) : udp_list(app);
	if (n.node_index != i) {
		report_corrupt(t, "node index", n.node_index);
		return kCorrupt;
	}
	if (!check_link(t, "free list link", n.next) || !check_link(t, "chain head", e.nodes_list) ||
	    !check_link(t, "list head", *l.head))
		return kCorrupt;

	app->free_nodes_head = n.next;
	n.next = e.nodes_list;
	e.nodes_list = i;
	if (++e.collision_count == 1)
		app->busy_entries_count++;
	zero_user_area(n);
	n.client_cache.len = 0;
	n.server_cache.len = 0;
	n.hash_index = b;
	n.hw_hash_value = h->hw_hash_value;
	n.ooo_count = 0;
	n.tcp_state = h->tcp_state;
	n.ip_proto = k.proto;
	n.t4 = k.t4;
	push_head(t, l, i);
	if (k.proto == kProtoTcp)
		app->tcp_syn_nodes_count++;
	else
		app->udp_nodes_count++;
	return i;
}

// Takes node i out of its chain and its list and returns it to the free
// list; with del_flag, a TCP stream is also forgotten by the card.
bool del_node(Table &t, tcp_app_entry *app, int i, int del_flag)
{
	tcp_stream_node &n = t.nodes[i];
	const int b = n.hash_index;
	if (!t.bucket_ok(b)) {
		report_corrupt(t, "bucket", b);
		return false;
	}
	tcp_hash_entry &e = t.entries[b];
	int pred = -1, cur = e.nodes_list;
	for (int steps = 0; cur != -1 && cur != i; steps++) {
		if (!t.node_ok(cur) || steps >= t.nodes_n) {
			report_corrupt(t, "chain link", cur);
			return false;
		}
		pred = cur;
		cur = t.nodes[cur].next;
	}
	if (cur == -1) {
		std::puts("\nError: delete hash node not exist");
		return false;
	}
	const int prev = n.busy_prev, next = n.busy_next;
	if (!check_link(t, "chain link", n.next) || !check_link(t, "list link", prev) ||
	    !check_link(t, "list link", next) || !check_link(t, "free list head", app->free_nodes_head))
		return false;

	if (n.ip_proto == kProtoTcp && del_flag != 0)
		post_request(t, app, n, VR_TIR_FORGET);
	if (--e.collision_count == 0)
		app->busy_entries_count--;
	if (pred == -1)
		e.nodes_list = n.next;
	else
		t.nodes[pred].next = n.next;
	n.next = app->free_nodes_head;
	app->free_nodes_head = i;

	if (n.ip_proto == kProtoTcp) {
		if (next != -1)
			t.nodes[next].busy_prev = prev;
		else if (app->tcp_syn_nodes_tail == i)
			app->tcp_syn_nodes_tail = prev;
		else if (app->tcp_data_nodes_tail == i)
			app->tcp_data_nodes_tail = prev;
		else
			std::puts("\nError: tcp node is not in syn or data list");
		if (prev != -1)
			t.nodes[prev].busy_next = next;
		else if (app->tcp_syn_nodes_head == i)
			app->tcp_syn_nodes_head = next;
		else if (app->tcp_data_nodes_head == i)
			app->tcp_data_nodes_head = next;
		else
			std::puts("\nError: tcp node is not in syn or data list");
		if (n.tcp_state == VR_TCP_SYN)
			app->tcp_syn_nodes_count--;
		else
			app->tcp_data_nodes_count--;
	} else {
		if (next != -1)
			t.nodes[next].busy_prev = prev;
		else
			app->udp_nodes_tail = prev;
		if (prev != -1)
			t.nodes[prev].busy_next = next;
		else
			app->udp_nodes_head = next;
		app->udp_nodes_count--;
	}
	return true;
}

// Moves a data-list node to the head of the data list.  A node already at
// the head, and one that is not a TCP stream with data, stay where they are.
bool move_busy(const Table &t, tcp_app_entry *app, int i)
{
	tcp_stream_node &n = t.nodes[i];
	const int prev = n.busy_prev, next = n.busy_next, head = app->tcp_data_nodes_head;
	if (prev == -1 || n.ip_proto != kProtoTcp || n.tcp_state == VR_TCP_SYN)
		return true;
	if (!check_link(t, "list link", prev) || !check_link(t, "list link", next) ||
	    !check_link(t, "list head", head) || head == -1)
		return false;
	if (next != -1)
		t.nodes[next].busy_prev = prev;
	else
		app->tcp_data_nodes_tail = prev;
	t.nodes[prev].busy_next = next;
	n.busy_prev = -1;
	n.busy_next = head;
	app->tcp_data_nodes_head = i;
	t.nodes[head].busy_prev = i;
	return true;
}

// Moves a node from the SYN list to the head of the data list.
bool syn_to_data(const Table &t, tcp_app_entry *app, int i)
{
	tcp_stream_node &n = t.nodes[i];
	const int prev = n.busy_prev, next = n.busy_next;
	if (!check_link(t, "list link", prev) || !check_link(t, "list link", next) ||
	    !check_link(t, "list head", app->tcp_data_nodes_head))
		return false;
	if (prev == -1)
		app->tcp_syn_nodes_head = next;
	else
		t.nodes[prev].busy_next = next;
	if (next == -1)
		app->tcp_syn_nodes_tail = prev;
	else
		t.nodes[next].busy_prev = prev;
	push_head(t, data_list(app), i);
	app->tcp_syn_nodes_count--;
	app->tcp_data_nodes_count++;
	return true;
}

// Drops the tail of a list that is at its limit; the index dropped, or
// kAbsent when the list is empty (a limit of 0: counted in no_room_count).
int drop_tail(Table &t, tcp_app_entry *app, int tail)
{
	if (tail == -1) {
		app->no_room_count++;
		return kAbsent;
	}
	if (!t.node_ok(tail)) {
		report_corrupt(t, "list tail", tail);
		return kCorrupt;
	}
	return del_node(t, app, tail, 1) ? tail : kCorrupt;
}

tcp_stream_node *render_udp(Table &t, tcp_app_entry *app, pkt_header *h, int b, const Key &k)
{
	int i = lookup(t, b, k);
	if (i == kCorrupt)
		return nullptr;
	if (i >= 0) {
		t.nodes[i].tcp_state = VR_UDP_MORE;
		t.nodes[i].pkt_hdr = h;
		return &t.nodes[i];
	}
	if (app->udp_nodes_count < app->max_udp_num) {
		i = add_node(t, app, h, b, k);
		if (i < 0)
			return nullptr;
		tcp_stream_node &n = t.nodes[i];
		n.tcp_state = VR_UDP_NEW;
		n.pkt_hdr = h;
		n.dir = VR_UDP_DIR;
		return &n;
	}
	// Full: the oldest makes room; this packet is not entered.
	i = drop_tail(t, app, app->udp_nodes_tail);
	if (i < 0)
		return nullptr;
	t.nodes[i].tcp_state = VR_UDP_DROPPED;
	t.nodes[i].pkt_hdr = nullptr;
	return &t.nodes[i];
}

tcp_stream_node *render_tcp(Table &t, tcp_app_entry *app, pkt_header *h, int b, const Key &k)
{
	const int s = h->tcp_state;
	switch (s) {
	case VR_TCP_SYN: {
		// The node a new stream would take is asked for while its
		// bucket is searched.
		if (app->tcp_syn_nodes_count < app->max_tcp_syn_num)
			prefetch_for_add(t, app->free_nodes_head);
		if (lookup(t, b, k) != kAbsent)
			return nullptr;  // known already (or the table is corrupted)
		if (app->tcp_syn_nodes_count >= app->max_tcp_syn_num) {
			if (drop_tail(t, app, app->tcp_syn_nodes_tail) < 0)
				return nullptr;
			app->sw_syn_rm++;
		}
		const int i = add_node(t, app, h, b, k);
		if (i >= 0)
			t.nodes[i].tcp_state = VR_TCP_SYN;
		return nullptr;
	}
	case VR_TCP_FIRST_DATA:
	case VR_TCP_FIRST_DATA_MID: {
		const int i = lookup(t, b, k);
		if (i < 0 || t.nodes[i].tcp_state != VR_TCP_SYN)
			return nullptr;
		if (app->tcp_data_nodes_count >= app->max_tcp_data_num) {
			// The least recently active makes room and is reported;
			// this stream stays where it is.
			const int d = drop_tail(t, app, app->tcp_data_nodes_tail);
			if (d < 0)
				return nullptr;
			app->sw_data_rm++;
			t.nodes[d].tcp_state = VR_TCP_IDLE_CLOSE;
			t.nodes[d].pkt_hdr = nullptr;
			return &t.nodes[d];
		}
		tcp_stream_node &n = t.nodes[i];
		n.tcp_state = s;
		n.pkt_hdr = h;
		n.dir = s == VR_TCP_FIRST_DATA ? h->dir : VR_TCP_DIR_MID;
		return syn_to_data(t, app, i) ? &n : nullptr;
	}
	case VR_TCP_DATA:
	case VR_TCP_DATA_MID: {
		const int i = lookup(t, b, k);
		if (i < 0)
			return nullptr;
		prefetch_neighbours(t, t.nodes[i]);
		if (t.nodes[i].tcp_state == VR_TCP_SYN)
			return nullptr;
		tcp_stream_node &n = t.nodes[i];
		if (n.busy_prev != -1 && !move_busy(t, app, i))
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
		const int i = lookup(t, b, k);
		if (i < 0)
			return nullptr;
		prefetch_neighbours(t, t.nodes[i]);
		if (t.nodes[i].tcp_state == VR_TCP_SYN || !del_node(t, app, i, 0))
			return nullptr;
		app->hw_rm++;
		t.nodes[i].tcp_state = s;
		t.nodes[i].pkt_hdr = h;
		return &t.nodes[i];
	}
	case VR_TCP_CLOSE_NO_DATA: {
		const int i = lookup(t, b, k);
		if (i < 0 || t.nodes[i].tcp_state != VR_TCP_SYN || !del_node(t, app, i, 0))
			return nullptr;
		app->hw_rm++;
		t.nodes[i].tcp_state = VR_TCP_CLOSE_NO_DATA;
		t.nodes[i].pkt_hdr = h;
		return nullptr;
	}
	default:
		return nullptr;
	}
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
	tcp_app_entry *app = &th->app_entries[app_offset];
	if (k.proto == vr::tcp::kProtoUdp)
		return vr::tcp::render_udp(*t, app, pkt_hdr, b, k);
	return vr::tcp::render_tcp(*t, app, pkt_hdr, b, k);
}

tcp_stream_node *tcp_get_node(tcp_handler *th, pkt_header *pkt_hdr, int app_offset)
{
	Table *t = vr::tcp::find_table(th, app_offset);
	vr::tcp::Key k;
	if (t == nullptr || pkt_hdr == nullptr || !vr::tcp::packet_key(pkt_hdr, k))
		return nullptr;
	const int i = vr::tcp::lookup(*t, t->bucket_of(pkt_hdr->hw_hash_value), k);
	return i >= 0 ? &t->nodes[i] : nullptr;
}

tcp_stream_node *tcp_add_node(tcp_handler *th, pkt_header *pkt_hdr, int app_offset)
{
	Table *t = vr::tcp::find_table(th, app_offset);
	vr::tcp::Key k;
	if (t == nullptr || pkt_hdr == nullptr || !vr::tcp::packet_key(pkt_hdr, k))
		return nullptr;
	const int i = vr::tcp::add_node(*t, &th->app_entries[app_offset], pkt_hdr,
					t->bucket_of(pkt_hdr->hw_hash_value), k);
	return i >= 0 ? &t->nodes[i] : nullptr;
}

tcp_stream_node *tcp_del_node(tcp_handler *th, tcp_stream_node *tsn, int app_offset, int app_del_flag)
{
	Table *t;
	int i;
	if (!vr::tcp::table_and_node(th, app_offset, tsn, t, i))
		return nullptr;
	return vr::tcp::del_node(*t, &th->app_entries[app_offset], i, app_del_flag) ? tsn : nullptr;
}

void tcp_move_busy_node(tcp_handler *th, tcp_stream_node *tsn, int app_offset)
{
	Table *t;
	int i;
	if (vr::tcp::table_and_node(th, app_offset, tsn, t, i))
		vr::tcp::move_busy(*t, &th->app_entries[app_offset], i);
}

void tcp_move_node_syn2data(tcp_handler *th, tcp_stream_node *tsn, int app_offset)
{
	Table *t;
	int i;
	if (vr::tcp::table_and_node(th, app_offset, tsn, t, i))
		vr::tcp::syn_to_data(*t, &th->app_entries[app_offset], i);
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
