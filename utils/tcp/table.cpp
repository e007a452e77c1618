// The registry of the stream tables this process holds, and the set-up of
// a slot and its table.
#include "table.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace vr::tcp {

namespace registry {
// Keeps a fixed array of table descriptions, each in use while its key is non-null. Setup takes a
// free entry under the mutex, fills in the shared slot and the entry, then publishes the key.
// Lookups compare keys without the mutex and remember the hit per thread, so later calls can skip
// the scan. Forgetting a table only clears its key, which makes the entry free for the next setup.
constinit __attribute__((tls_model("initial-exec"))) thread_local Table *last = nullptr;
}  // namespace registry

namespace {

Table tables[kMaxTables];
std::mutex g_lock;

bool queue_size_ok(__u32 size)
{
	return size != 0 && size % VR_TIR_RECORD_SIZE == 0 && size <= kQueueBytes;
}

}  // namespace

int Table::index_of(const tcp_stream_node *tsn) const
{
	// Compared as integers, because the caller's pointer may lie outside the node array. The
	// remainder test refuses a pointer into the middle of a node: base + 832 gives index 2, base +
	// 100 gives -1.
	const auto at = reinterpret_cast<uintptr_t>(tsn), base = reinterpret_cast<uintptr_t>(nodes);
	if (tsn == nullptr || at < base || (at - base) % sizeof(tcp_stream_node) != 0)
		return -1;
	const uintptr_t i = (at - base) / sizeof(tcp_stream_node);
	return i < static_cast<uintptr_t>(nodes_n) ? static_cast<int>(i) : -1;
}

int node_count(int tcp_num, int udp_num)
{
	if (tcp_num < 0 || udp_num < 0)
		return -1;
	// Widened before multiplying so large limits cannot overflow. With tcp_num 1000 and udp_num
	// 500 this gives 3500 nodes, or 1568000 bytes at 448 per node.
	const long long n = 3ll * tcp_num + udp_num;
	if (n < 1 || n * kBytesPerNode > 0x7FFFFFFFll)
		return -1;
	return static_cast<int>(n);
}

bool adopt_table(const TableSetup &s)
{
	const int n = node_count(s.tcp_num, s.udp_num);
	tcp_app_entry *app = &s.th->app_entries[s.slot];
	auto *entries = static_cast<tcp_hash_entry *>(s.segment);
	// The nodes follow the buckets directly: 3500 nodes put 14000 buckets, 112000 bytes, in front
	// of them.
	auto *nodes = reinterpret_cast<tcp_stream_node *>(entries + 4 * n);

	std::lock_guard<std::mutex> g(g_lock);
	int free_at = -1;
	// The search comes before any write to the slot, so a full registry leaves the slot untouched.
	for (int i = 0; i < kMaxTables && free_at < 0; i++) {
		if (tables[i].key.load(std::memory_order_relaxed) == nullptr)
			free_at = i;
	}
	if (free_at < 0) {
		std::printf("\nError: this process holds %d tcp stream tables already\n", kMaxTables);
		return false;
	}

	app->tht_entries = entries;
	app->tht_nodes = nodes;
	app->offset = s.slot;
	app->tcp_enable = app->udp_enable = 0;
	app->prior = 0;
	app->safe_cpu_usage = 100;
	app->tcp_count = app->drop_sessions = 0;
	app->tht_len = 4 * n;
	app->busy_entries_count = 0;
	app->max_udp_num = s.udp_num;
	app->max_tcp_data_num = s.tcp_num;
	app->max_tcp_syn_num = 2 * s.tcp_num;
	app->max_tcp_ooo_num = s.tcp_num;
	app->tcp_syn_nodes_count = app->tcp_data_nodes_count = 0;
	app->tcp_ooo_nodes_count = app->udp_nodes_count = 0;
	app->sw_syn_rm = app->sw_data_rm = app->hw_rm = 0;
	app->tir_unposted = app->no_room_count = 0;
	app->free_nodes_head = 0;
	// Node 0 heads the free list; the four busy lists start empty.
	app->tcp_syn_nodes_head = app->tcp_syn_nodes_tail = -1;
	app->tcp_data_nodes_head = app->tcp_data_nodes_tail = -1;
	app->tcp_ooo_nodes_head = app->tcp_ooo_nodes_tail = -1;
	app->udp_nodes_head = app->udp_nodes_tail = -1;
	app->tir = s.th->tir_queue;
	app->tir_queue_size = static_cast<int>(s.queue_size);
	app->hw_tir_read_ptr = const_cast<__u32 *>(s.hw_read);
	app->hw_tir_write_ptr = const_cast<__u32 *>(s.hw_write);
	// The slot's copies start at the card's current positions, which need not be 0.
	app->tir_read_ptr = *s.hw_read;
	app->tir_write_ptr = *s.hw_write;
	init_hash_entries(entries, 4 * n);
	init_hash_nodes(nodes, n);

	Table &t = tables[free_at];
	t.app = app;
	t.entries = entries;
	t.nodes = nodes;
	t.nodes_n = n;
	t.buckets = 4 * n;
	// This is 2^64 / buckets rounded up. With 4 buckets it is 2^62, and bucket_of(7) then yields
	// 3.
	t.bucket_magic = UINT64_MAX / static_cast<uint64_t>(t.buckets) + 1;
	t.slot = s.slot;
	t.pid = s.pid;
	{
		int owner[2] = {s.pid, s.slot};  // as pid and offset lie in the slot
		std::memcpy(&t.owner, owner, sizeof(t.owner));
	}
	t.queue = s.th->tir_queue;
	// An unusable size does not fail the setup: the table is registered with size 0 and a warning.
	t.queue_size = queue_size_ok(s.queue_size) ? s.queue_size : 0;
	t.hw_read = s.hw_read;
	t.hw_write = s.hw_write;
	t.lock = &s.th->tir_lock;
	t.key.store(entries, std::memory_order_release);
	if (t.queue_size == 0)
		std::printf("### WARNING: tcp request queue size %u unusable, no request will reach the card. ###\n",
			    s.queue_size);
	return true;
}

void forget_table(const tcp_hash_entry *entries)
{
	std::lock_guard<std::mutex> g(g_lock);
	for (int i = 0; i < kMaxTables; i++) {
		// Free entries have a null key, so a null argument would match them. Other threads may
		// keep a stale last, which the key comparison in the lookups rejects.
		if (tables[i].key.load(std::memory_order_relaxed) == entries && entries != nullptr) {
			tables[i].key.store(nullptr, std::memory_order_release);
			if (registry::last == &tables[i])
				registry::last = nullptr;
		}
	}
}

Table *table_of_segment(const tcp_hash_entry *entries)
{
	if (entries == nullptr)
		return nullptr;
	Table *last = registry::last;
	if (last != nullptr && last->key.load(std::memory_order_acquire) == entries)
		return last;
	for (int i = 0; i < kMaxTables; i++) {
		if (tables[i].key.load(std::memory_order_acquire) == entries) {
			registry::last = &tables[i];
			return registry::last;
		}
	}
	return nullptr;
}

Table *find_table(tcp_app_entry *app)
{
	// The slot names its segment; the segment names the bounds.  The slot
	// may be seen through another mapping of the region than the one that
	// attached, so it is checked by its index, not by its address.
	Table *t = app != nullptr ? table_of_segment(app->tht_entries) : nullptr;
	// A null app also leaves t null, so the first test guards the reads of app. The pid matters
	// because another process can have its segment at the same address.
	if (t == nullptr || app->offset != t->slot || app->pid != t->pid) {
		std::puts("### Error: tcp slot holds no stream table of this process! ###");
		return nullptr;
	}
	return t;
}

Table *find_table_slow(tcp_handler *th, int app_offset)
{
	if (th == nullptr || app_offset < 0 || app_offset >= VR_TCP_APP_SLOTS) {
		std::puts("### Error: tcp slot holds no stream table of this process! ###");
		return nullptr;
	}
	return find_table(&th->app_entries[app_offset]);
}

void report_corrupt(const Table &t, const char *what, long value)
{
	std::printf("\nError: tcp stream table of slot %d corrupted: %s %ld\n", t.slot, what, value);
}

}  // namespace vr::tcp
