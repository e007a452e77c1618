// The TCP region of a stream, an application's slot in it and the stream
// table behind the slot; the library's setters.
#include <sys/shm.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "app_slot.h"
#include "lib_checks.h"
#include "range_request.h"
#include "reg_access.h"
#include "shm_keyed.h"
#include "table.h"

namespace {

using vr::handle_ok;

void release_slot(tcp_app_entry *app)
{
	__atomic_store_n(&app->pid, 0, __ATOMIC_RELEASE);
}

const vr::SlotTexts kSlotTexts {"\nError: failed to map tcp stream %d in device %s!\n",
				 "\nError: too many applications attached to tcp stream %d\n"};

// Unmaps the region of stream sid and forgets it in the handle.
void unmap_region(dev_handler *dh, int sid)
{
	if (dh->drv_info != nullptr)
		unmap_vaddr(dh->tcp_hdlr[sid], dh->drv_info->tcp_mem_size);
	dh->tcp_hdlr[sid] = nullptr;
}

// A table is never shared.  Another process may hold the segment of the
// same key (ftok keys can coincide); then a private segment of the same
// size stands in for it.  False when none can be had.
bool own_segment(vr::KeyedShm &shm)
{
	struct shmid_ds ds {};
	if (::shmctl(shm.id, IPC_STAT, &ds) == 0 && ds.shm_nattch == 1)
		return true;
	const size_t size = ds.shm_segsz;
	free_shm(shm.addr);
	shm.addr = nullptr;
	if (size == 0)
		return false;
	shm.id = ::shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
	if (shm.id < 0)
		return false;
	void *p = ::shmat(shm.id, nullptr, 0);
	::shmctl(shm.id, IPC_RMID, nullptr);
	if (p == reinterpret_cast<void *>(-1))
		return false;
	shm.addr = static_cast<char *>(p);
	return true;
}

}  // namespace

extern "C" {

void *tcp_map_mem(char *dev_name, int sid)
{
	static const vr::RangeRequestTexts texts {
		"Error: tcp_map_mem(), cannot create raw socket for ioctl!",
		"Error: tcp_map_mem(), ioctl failed! ",
		"Error: tcp_map_mem(), ioctl return physical addr NULL"};
	return vr::request_and_map(dev_name, VR_CMD_TCP, sid, 2, 0, texts);
}

int tcp_attach_handler(dev_handler *dh, int sid, int tcp_num, int udp_num)
{
	if (!handle_ok(dh))
		return -1;
	if (!vr::stream_id_ok(sid)) {
		std::puts("### Error: can not attach, tcp stream id invalid! ###");
		return -1;
	}
	const int n = vr::tcp::node_count(tcp_num, udp_num);
	if (n < 0) {
		std::printf("### Error: can not attach, tcp_num %d and udp_num %d give no stream table! ###\n",
			    tcp_num, udp_num);
		return -1;
	}
	// Mapped first, so that a slot of ours is found before a free one is
	// claimed: a process never holds two slots of one stream.
	if (dh->tcp_hdlr[sid] == nullptr) {
		dh->tcp_hdlr[sid] = static_cast<tcp_handler *>(tcp_map_mem(dh->dev_name, sid));
		if (dh->tcp_hdlr[sid] == nullptr) {
			std::printf(kSlotTexts.map_failed, sid, dh->dev_name);
			return -1;
		}
	}
	tcp_handler *th = dh->tcp_hdlr[sid];
	const int me = ::getpid();
	int slot = vr::find_slot(vr::SlotPids(th->app_entries), me);
	if (slot >= 0) {
		// Ours already: left as it is.  Our pid without a table of ours
		// was left by a dead process that had the same id: set up afresh.
		if (vr::tcp::table_of_segment(th->app_entries[slot].tht_entries) != nullptr)
			return slot;
	} else {
		// The region is mapped: this only claims (or prints that every
		// slot has an owner).
		slot = vr::attach_slot(dh, dh->tcp_hdlr[sid], &tcp_handler::app_entries, [] { return nullptr; }, sid,
				       kSlotTexts)
			       .slot;
		if (slot < 0)
			return -1;
	}

	tcp_app_entry *app = &th->app_entries[slot];
	vr::KeyedShm shm = vr::attach_keyed_shm(dh->dev_name, slot + 4 * sid, n * vr::tcp::kBytesPerNode);
	if (shm.addr == nullptr) {
		if (!shm.key_file.empty())
			::unlink(shm.key_file.c_str());
		release_slot(app);
		unmap_region(dh, sid);
		return -1;
	}
	// Nothing outlives the table: the segment goes when its last
	// attachment does (at detach, or when the process ends however it
	// ends), and the key file has served once the segment is found.
	::shmctl(shm.id, IPC_RMID, nullptr);
	::unlink(shm.key_file.c_str());
	if (!own_segment(shm)) {
		std::puts("\nError: can not get a tcp stream table segment of its own!");
		release_slot(app);
		unmap_region(dh, sid);
		return -1;
	}

	void *hw = dh->hw_vaddr;
	vr::tcp::TableSetup setup;
	setup.th = th;
	setup.slot = slot;
	setup.pid = me;
	setup.segment = shm.addr;
	setup.tcp_num = tcp_num;
	setup.udp_num = udp_num;
	setup.hw_read = vr::reg32_ptr(hw, VR_REG_TCP_Q_READ_PTR(sid));
	setup.hw_write = vr::reg32_ptr(hw, VR_REG_TCP_Q_WRITE_PTR(sid));
	setup.queue_size = vr::reg32(hw, VR_REG_TCP_Q_SIZE);
	if (!vr::tcp::adopt_table(setup)) {
		free_shm(shm.addr);
		release_slot(app);
		unmap_region(dh, sid);
		return -1;
	}
	return slot;
}

int tcp_detach_handler(dev_handler *dh, int sid)
{
	if (!handle_ok(dh))
		return -1;
	if (!vr::stream_id_ok(sid)) {
		std::puts("### Error: can not dettach, tcp stream id invalid! ###");
		return -1;
	}
	if (dh->tcp_hdlr[sid] == nullptr) {
		std::puts("### Error: detach NULL\xE3\x80\x80tcp handler pointer! ###");
		return -1;
	}
	tcp_handler *th = dh->tcp_hdlr[sid];
	return vr::detach_slot(dh, dh->tcp_hdlr[sid], &tcp_handler::app_entries, &driver_info::tcp_mem_size,
			       [&](int slot) {
				       tcp_app_entry *app = &th->app_entries[slot];
				       // Only a segment this process attached is let
				       // go: the slot's own pointer could name anything.
				       const tcp_hash_entry *entries = app->tht_entries;
				       if (vr::tcp::table_of_segment(entries) != nullptr) {
					       vr::tcp::forget_table(entries);
					       free_shm(reinterpret_cast<char *>(const_cast<tcp_hash_entry *>(entries)));
				       }
				       std::memset(reinterpret_cast<char *>(app) + sizeof(app->pid), 0,
						   sizeof(*app) - sizeof(app->pid));
				       release_slot(app);
			       });
}

int tcp_config_app_prior(tcp_app_entry *app, int prior)
{
	if (app == nullptr) {
		std::puts("### Error: NULL app pointer! ###");
		return -1;
	}
	app->prior = prior;
	return 1;
}

int tcp_config_app_safe_cpu_usage(tcp_app_entry *app, int safe_cpu_usage)
{
	if (app == nullptr) {
		std::puts("### Error: NULL app pointer! ###");
		return -1;
	}
	app->safe_cpu_usage = safe_cpu_usage;
	return 1;
}

void tcp_config_max_tcp_ooo_num(tcp_app_entry *app, int max_tcp_ooo_num)
{
	if (app == nullptr) {
		std::puts("### Error: NULL app pointer! ###");
		return;
	}
	if (max_tcp_ooo_num < app->max_tcp_data_num && max_tcp_ooo_num <= 0x3FFFF)
		app->max_tcp_ooo_num = max_tcp_ooo_num;
}

void tcp_config_old_data_enable(dev_handler *dh, int need_previous_data)
{
	if (handle_ok(dh))
		vr::set_reg32(dh->hw_vaddr, VR_REG_TCP_OLD_DATA, static_cast<__u32>(need_previous_data));
}

int tcp_get_pkt_hash(tcp_app_entry *app, pkt_header *pkt_hdr)
{
	if (app == nullptr || pkt_hdr == nullptr || app->tht_len <= 0) {
		std::puts("### Error: tcp slot holds no stream table! ###");
		return -1;
	}
	return static_cast<int>(pkt_hdr->hw_hash_value % static_cast<__u32>(app->tht_len));
}

void init_hash_entries(tcp_hash_entry *entries, int tht_len)
{
	for (int i = 0; i < tht_len; i++) {
		entries[i].collision_count = 0;
		entries[i].nodes_list = -1;
	}
}

void init_hash_nodes(tcp_stream_node *nodes, int tsn_num)
{
	for (int i = 0; i < tsn_num; i++) {
		tcp_stream_node &n = nodes[i];
		std::memset(n.user_defined_tcp_struct, 0, sizeof(n.user_defined_tcp_struct));
		n.ip_proto = 0;
		n.node_index = i;
		n.next = i + 1 < tsn_num ? i + 1 : -1;
		n.busy_prev = n.busy_next = -1;
		n.ooo_prev = n.ooo_next = -1;
	}
}

}  // extern "C"
