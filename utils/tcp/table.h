// What a process knows of each stream table it holds, apart from the shared
// slot: where the table lies and how large it is.  Every index read from the
// table (node numbers, bucket numbers, links) and every queue position read
// from the slot or the card is checked against these bounds before use, so
// a corrupted table gives an error, never a write outside it.
#ifndef VR_TCP_TABLE_H
#define VR_TCP_TABLE_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tcp_utils.h"

namespace vr::tcp {

// Request queue size in bytes as the module sets it (4096 records of 32).
inline constexpr __u32 kQueueBytes = VR_TCP_TIR_ENTRIES * VR_TIR_RECORD_SIZE;
// Bytes of segment per node: four buckets and the node itself.
inline constexpr int kBytesPerNode = 4 * sizeof(tcp_hash_entry) + sizeof(tcp_stream_node);
// The most tables one process holds at once (64 streams of 4 cards).
inline constexpr int kMaxTables = 256;

struct Table {
	// The registry's key: the segment while the table is registered, null
	// once it is forgotten.  Set last (release) when the table is filled.
	std::atomic<const tcp_hash_entry *> key {nullptr};
	tcp_app_entry *app = nullptr;      // the slot, in the mapping that attached it
	tcp_hash_entry *entries = nullptr; // the segment
	tcp_stream_node *nodes = nullptr;
	int nodes_n = 0;
	int buckets = 0;                   // 4 * nodes_n
	uint64_t bucket_magic = 0;         // for hash mod buckets without a division
	int slot = -1;
	int pid = 0;                       // the owner, this process
	uint64_t owner = 0;                // the slot's pid and offset as they lie in it
	tcp_invalid_request *queue = nullptr;
	__u32 queue_size = 0;              // 0 when the card's size is unusable
	volatile __u32 *hw_read = nullptr; // the card's read position in the queue
	volatile __u32 *hw_write = nullptr;
	int *lock = nullptr;               // the region's tir_lock

	bool node_ok(int i) const { return i >= 0 && i < nodes_n; }
	bool link_ok(int i) const { return i == -1 || node_ok(i); }
	bool bucket_ok(int b) const { return b >= 0 && b < buckets; }
	// hash mod buckets (Lemire's remainder by multiplication; exact for
	// 32-bit operands).
	int bucket_of(__u32 hash) const
	{
		const uint64_t low = bucket_magic * hash;
		return static_cast<int>((static_cast<unsigned __int128>(low) * static_cast<__u32>(buckets)) >> 64);
	}
	// Index of a node the caller hands in, or -1 when it is not one of the
	// table's nodes.
	int index_of(const tcp_stream_node *tsn) const;
};

// How a slot gets its table (tcp_attach_handler on a card; tests and
// benchmarks on memory of their own).
struct TableSetup {
	tcp_handler *th = nullptr;
	int slot = 0;
	int pid = 0;
	void *segment = nullptr;  // node_count(tcp_num, udp_num) * kBytesPerNode bytes
	int tcp_num = 0;
	int udp_num = 0;
	volatile __u32 *hw_read = nullptr;   // the queue's position registers
	volatile __u32 *hw_write = nullptr;
	__u32 queue_size = 0;                // the card's queue size register
};

// Nodes of a table with these limits (3 * tcp_num + udp_num), or -1 when a
// limit is negative, both are 0 or the segment would not fit an int.
int node_count(int tcp_num, int udp_num);

// Sets up the slot as attach does (its pid is already the owner's), builds
// the empty table and registers it.  False after a message when this
// process holds kMaxTables tables already.
bool adopt_table(const TableSetup &setup);
// Forgets the table whose segment starts at entries.
void forget_table(const tcp_hash_entry *entries);
// The registered table of slot app_offset of th, or NULL (after a message:
// the slot is not one of this process's tables).
inline Table *find_table(tcp_handler *th, int app_offset);
Table *find_table(tcp_app_entry *app);
// find_table without the shortcut through the table this thread used last.
Table *find_table_slow(tcp_handler *th, int app_offset);
// The table registered with this segment, or NULL (no message).
Table *table_of_segment(const tcp_hash_entry *entries);

// Reports a table found corrupted: what, and the value that gave it away.
void report_corrupt(const Table &t, const char *what, long value);

// The registry (table.cpp): tables are filled under its lock and published
// by their key; lookups read keys without the lock.  `last` is the table
// this thread found last (initial-exec: the library is linked into
// programs, never loaded later).
namespace registry {
extern constinit __attribute__((tls_model("initial-exec"))) thread_local Table *last;
}  // namespace registry

// Every packet asks for its table: the one this thread used last answers
// with a few loads of lines already in cache when it is still the slot's.
static_assert(offsetof(tcp_app_entry, offset) == offsetof(tcp_app_entry, pid) + sizeof(int));

inline Table *find_table(tcp_handler *th, int app_offset)
{
	Table *t = registry::last;
	if (t != nullptr && th != nullptr && static_cast<unsigned>(app_offset) < VR_TCP_APP_SLOTS) {
		const tcp_app_entry &app = th->app_entries[app_offset];
		const tcp_hash_entry *key = t->key.load(std::memory_order_acquire);
		uint64_t owner;  // pid and offset, one load
		std::memcpy(&owner, reinterpret_cast<const char *>(&app) + offsetof(tcp_app_entry, pid), sizeof(owner));
		if (key == app.tht_entries && key != nullptr && owner == t->owner)
			return t;
	}
	return find_table_slow(th, app_offset);
}

}  // namespace vr::tcp

#endif  // VR_TCP_TABLE_H
