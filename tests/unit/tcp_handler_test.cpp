// The TCP region, an application's slot and its stream table segment,
// through the real mapping path with the test double of a card: attach and
// detach, sizes and refusals, segments that never outlive their table and
// are never shared, slots that two processes never both get, requests from
// two processes that never overwrite each other, and the setters.
#include <fcntl.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "fake_card.h"
#include "reg_access.h"
#include "shm_keyed.h"
#include "tcp_records.h"

namespace {

using vr::test::capture_stdout;
using vr::test::FakeCard;
using vr::test::Records;
using vr::test::tcp_flow;

constexpr uint32_t kRegion = VR_TCP_REGION_PAGES * 4096;

// A name of this test process's own for the card, so that the shared-memory
// key files of tests running at once never meet.
std::string card_name()
{
	return "tcpf" + std::to_string(::getpid());
}

// The segments /proc/sysvipc/shm lists as created by process pid.
struct Segment {
	long key, id;
	unsigned perms;
	size_t size;
	int nattch;
};

std::vector<Segment> segments_of(pid_t pid)
{
	std::ifstream f("/proc/sysvipc/shm");
	std::string line;
	std::getline(f, line);
	std::vector<Segment> out;
	while (std::getline(f, line)) {
		std::istringstream l(line);
		Segment s {};
		std::string perms;
		long cpid, lpid;
		l >> s.key >> s.id >> perms >> s.size >> cpid >> lpid >> s.nattch;
		s.perms = static_cast<unsigned>(std::stoul(perms, nullptr, 8));
		if (cpid == pid)
			out.push_back(s);
	}
	return out;
}

class TcpHandler : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_TRUE(card.ok()) << card.error();
		for (int sid = 0; sid < 4; sid++)
			region[sid] = add_tcp_stream(sid);
		card.set_reg32(VR_REG_TCP_Q_SIZE, VR_TCP_Q_BYTES);
		ASSERT_EQ(device_open(const_cast<char *>(card.ifname().c_str()), &dh), 1);
	}
	void TearDown() override
	{
		for (int sid = 0; sid < VR_MAX_STREAMS; sid++) {
			if (dh.tcp_hdlr[sid] != nullptr)
				tcp_detach_handler(&dh, sid);
		}
		device_close(&dh);
	}
	tcp_handler *add_tcp_stream(int sid)
	{
		const uint64_t paddr = card.add_region(VR_CMD_TCP, sid, kRegion);
		card.drv_info()->tcp_mem_size = static_cast<int>(kRegion);
		return static_cast<tcp_handler *>(card.phys(paddr));
	}
	std::string key_file(int tag, int bytes) const
	{
		return "/dev/shm/vr_shm_" + card.ifname() + "_" + std::to_string(tag) + "_" +
		       std::to_string(bytes >> 12);
	}

	FakeCard card {card_name()};
	tcp_handler *region[4] = {};  // the card's view
	dev_handler dh {};
	Records rec;
};

TEST_F(TcpHandler, AttachSetsUpTheSlotAndAnEmptyTable)
{
	card.set_reg32(VR_REG_TCP_Q_READ_PTR(2), 32);
	card.set_reg32(VR_REG_TCP_Q_WRITE_PTR(2), 64);
	ASSERT_EQ(tcp_attach_handler(&dh, 2, 1000, 0), 0);
	tcp_handler *th = dh.tcp_hdlr[2];
	ASSERT_NE(th, nullptr);
	const tcp_app_entry &a = th->app_entries[0];
	EXPECT_EQ(a.pid, ::getpid());
	EXPECT_EQ(region[2]->app_entries[0].pid, ::getpid());  // one region, two mappings
	EXPECT_EQ(a.offset, 0);
	EXPECT_EQ(a.tcp_enable + a.udp_enable + a.prior, 0);
	EXPECT_EQ(a.safe_cpu_usage, 100);
	EXPECT_EQ(a.tcp_count + a.drop_sessions, 0u);
	EXPECT_EQ(a.tht_len, 12000);
	EXPECT_EQ(a.busy_entries_count, 0);
	EXPECT_EQ(a.max_tcp_syn_num, 2000);
	EXPECT_EQ(a.max_tcp_data_num, 1000);
	EXPECT_EQ(a.max_tcp_ooo_num, 1000);
	EXPECT_EQ(a.max_udp_num, 0);
	EXPECT_EQ(a.tcp_syn_nodes_count + a.tcp_data_nodes_count + a.tcp_ooo_nodes_count + a.udp_nodes_count, 0);
	EXPECT_EQ(a.sw_syn_rm + a.sw_data_rm + a.hw_rm, 0u);
	EXPECT_EQ(a.free_nodes_head, 0);
	for (int end : {a.tcp_syn_nodes_head, a.tcp_syn_nodes_tail, a.tcp_data_nodes_head, a.tcp_data_nodes_tail,
			a.tcp_ooo_nodes_head, a.tcp_ooo_nodes_tail, a.udp_nodes_head, a.udp_nodes_tail})
		EXPECT_EQ(end, -1);
	EXPECT_EQ(a.tir, th->tir_queue);
	EXPECT_EQ(a.tir_queue_size, static_cast<int>(VR_TCP_Q_BYTES));
	char *hw = static_cast<char *>(dh.hw_vaddr);
	EXPECT_EQ(reinterpret_cast<char *>(a.hw_tir_read_ptr), hw + VR_REG_TCP_Q_READ_PTR(2));
	EXPECT_EQ(reinterpret_cast<char *>(a.hw_tir_write_ptr), hw + VR_REG_TCP_Q_WRITE_PTR(2));
	EXPECT_EQ(a.tir_read_ptr, 32u);
	EXPECT_EQ(a.tir_write_ptr, 64u);
	EXPECT_EQ(reinterpret_cast<char *>(a.tht_nodes), reinterpret_cast<char *>(a.tht_entries) + 8 * 12000);
	for (int i = 0; i < 3000; i++) {
		ASSERT_EQ(a.tht_nodes[i].next, i + 1 < 3000 ? i + 1 : -1);
		ASSERT_EQ(a.tht_nodes[i].node_index, i);
	}
	for (int b = 0; b < 12000; b++)
		ASSERT_EQ(a.tht_entries[b].nodes_list, -1);
	EXPECT_EQ(th->app_num, 0);  // attach never counts

	// The segment: the caller's, mode 0600, removed already (its key is
	// gone), so nothing outlives the table; the key file is gone too.
	auto segs = segments_of(::getpid());
	ASSERT_EQ(segs.size(), 1u);
	EXPECT_EQ(segs[0].size, 1344000u);
	EXPECT_EQ(segs[0].perms & 0777, 0600u);
	EXPECT_EQ(segs[0].key, 0);
	EXPECT_EQ(segs[0].nattch, 1);
	struct stat st {};
	EXPECT_NE(::lstat(key_file(8, 1344000).c_str(), &st), 0);

	ASSERT_EQ(tcp_detach_handler(&dh, 2), 1);
	EXPECT_TRUE(segments_of(::getpid()).empty());
	EXPECT_EQ(dh.tcp_hdlr[2], nullptr);
	const tcp_app_entry zero {};
	EXPECT_EQ(std::memcmp(&region[2]->app_entries[0], &zero, sizeof(zero)), 0);
}

struct Size {
	int tcp_num, udp_num;
	int nodes, syn, data, udp;
};

class TcpHandlerSizes : public TcpHandler, public ::testing::WithParamInterface<Size> {};

TEST_P(TcpHandlerSizes, TheTableHoldsWhatTheLimitsAddUpTo)
{
	const Size &s = GetParam();
	ASSERT_EQ(tcp_attach_handler(&dh, 0, s.tcp_num, s.udp_num), 0);
	const tcp_app_entry &a = dh.tcp_hdlr[0]->app_entries[0];
	EXPECT_EQ(a.tht_len, 4 * s.nodes);
	EXPECT_EQ(a.max_tcp_syn_num, s.syn);
	EXPECT_EQ(a.max_tcp_data_num, s.data);
	EXPECT_EQ(a.max_udp_num, s.udp);
	auto segs = segments_of(::getpid());
	ASSERT_EQ(segs.size(), 1u);
	EXPECT_EQ(segs[0].size, static_cast<size_t>(448 * s.nodes));
}

INSTANTIATE_TEST_SUITE_P(Cases, TcpHandlerSizes,
			 ::testing::Values(Size {1000, 0, 3000, 2000, 1000, 0}, Size {0, 10, 10, 0, 0, 10},
					   Size {1, 1, 4, 2, 1, 1}),
			 [](const ::testing::TestParamInfo<Size> &i) {
				 return "tcp" + std::to_string(i.param.tcp_num) + "_udp" + std::to_string(i.param.udp_num);
			 });

TEST_F(TcpHandler, LimitsThatGiveNoTableAreRefusedBeforeAnythingIsTaken)
{
	for (const std::pair<int, int> &limits : {std::pair {0, 0}, {-1, 5}, {5, -1}, {2000000, 0}}) {
		const int t = limits.first, u = limits.second;
		const std::string out = capture_stdout([&] { EXPECT_EQ(tcp_attach_handler(&dh, 1, t, u), -1); });
		EXPECT_EQ(out, "### Error: can not attach, tcp_num " + std::to_string(t) + " and udp_num " +
				       std::to_string(u) + " give no stream table! ###\n");
		EXPECT_EQ(dh.tcp_hdlr[1], nullptr);
		EXPECT_EQ(region[1]->app_entries[0].pid, 0);
	}
}

TEST_F(TcpHandler, AttachingAgainGivesTheSameSlotAndLeavesTheTable)
{
	region[0]->app_entries[0].pid = 1;  // someone else holds slot 0
	ASSERT_EQ(tcp_attach_handler(&dh, 0, 4, 4), 1);
	tcp_handler *th = dh.tcp_hdlr[0];
	tcp_render_pkt2stream(th, rec.make(tcp_flow(1, 1), 0, VR_TCP_SYN), 1);
	ASSERT_EQ(th->app_entries[1].tcp_syn_nodes_count, 1);
	region[0]->app_entries[0].pid = 0;  // a free slot ahead of ours
	EXPECT_EQ(tcp_attach_handler(&dh, 0, 100, 100), 1);
	EXPECT_EQ(th->app_entries[1].tcp_syn_nodes_count, 1);
	EXPECT_EQ(th->app_entries[1].max_tcp_data_num, 4);
	EXPECT_EQ(region[0]->app_entries[0].pid, 0);
	EXPECT_EQ(segments_of(::getpid()).size(), 1u);
}

TEST_F(TcpHandler, AFifthApplicationIsTurnedAwayAndKeepsTheMapping)
{
	for (int i = 0; i < 4; i++)
		region[3]->app_entries[i].pid = 100 + i;
	const std::string out = capture_stdout([&] { EXPECT_EQ(tcp_attach_handler(&dh, 3, 4, 4), -1); });
	EXPECT_EQ(out, "\nError: too many applications attached to tcp stream 3\n");
	EXPECT_NE(dh.tcp_hdlr[3], nullptr);
	EXPECT_TRUE(segments_of(::getpid()).empty());
	EXPECT_EQ(tcp_detach_handler(&dh, 3), 1);  // holds no slot: only unmaps
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(region[3]->app_entries[i].pid, 100 + i);
	EXPECT_EQ(dh.tcp_hdlr[3], nullptr);
}

TEST_F(TcpHandler, RefusalsOfHandlesStreamIdsAndMappings)
{
	struct Case {
		std::function<int()> call;
		std::string out;
	};
	dev_handler closed {};
	const std::vector<Case> cases = {
		{[&] { return tcp_attach_handler(&dh, -1, 4, 4); }, "### Error: can not attach, tcp stream id invalid! ###\n"},
		{[&] { return tcp_attach_handler(&dh, 64, 4, 4); }, "### Error: can not attach, tcp stream id invalid! ###\n"},
		{[&] { return tcp_detach_handler(&dh, -1); }, "### Error: can not dettach, tcp stream id invalid! ###\n"},
		{[&] { return tcp_detach_handler(&dh, 64); }, "### Error: can not dettach, tcp stream id invalid! ###\n"},
		{[&] { return tcp_attach_handler(nullptr, 0, 4, 4); }, "### Error: dev handler invalid! ###\n"},
		{[&] { return tcp_attach_handler(&closed, 0, 4, 4); }, "### Error: dev handler invalid! ###\n"},
		{[&] { return tcp_detach_handler(&closed, 0); }, "### Error: dev handler invalid! ###\n"},
		{[&] { return tcp_detach_handler(&dh, 0); }, "### Error: detach NULL\xE3\x80\x80tcp handler pointer! ###\n"},
		{[&] { return tcp_attach_handler(&dh, 9, 4, 4); },
		 "Error: tcp_map_mem(), ioctl return physical addr NULL\n\nError: failed to map tcp stream 9 in device " +
			 card.ifname() + "!\n"},
	};
	for (const Case &c : cases) {
		int rc = 0;
		EXPECT_EQ(capture_stdout([&] { rc = c.call(); }), c.out);
		EXPECT_EQ(rc, -1) << c.out;
	}
	EXPECT_EQ(dh.tcp_hdlr[9], nullptr);
}

// Slots 0 and 1 of stream 3 use tags 12 and 13: a link placed at the key
// file of that tag stops the attach, which gives back the slot it claimed.
TEST_F(TcpHandler, TheSegmentTagIsSlotPlusFourTimesTheStream)
{
	for (int slot : {0, 1}) {
		region[3]->app_entries[0].pid = slot == 1 ? 1 : 0;
		const std::string path = key_file(12 + slot, 448 * 12);
		ASSERT_EQ(::symlink("/nonexistent-target", path.c_str()), 0);
		std::string err;
		const std::string out = capture_stdout(
			[&] { err = vr::test::capture_stderr([&] { EXPECT_EQ(tcp_attach_handler(&dh, 3, 4, 0), -1); }); });
		::unlink(path.c_str());
		EXPECT_NE(err.find("Error: can not create shm key file " + path), std::string::npos) << err;
		EXPECT_EQ(region[3]->app_entries[slot].pid, 0);
		EXPECT_EQ(dh.tcp_hdlr[3], nullptr);
		EXPECT_EQ(::access("/nonexistent-target", F_OK), -1);
	}
}

// The key get_shm gives the next segment of this process for a key file.
key_t next_key(const std::string &key_file)
{
	{
		std::ofstream(key_file) << "\n";
	}
	return ::ftok(key_file.c_str(), vr::shm_project_ids_used() + 1);
}

// An old segment of the key with another size is refused, not used.
TEST_F(TcpHandler, ASegmentOfTheWrongSizeIsRefused)
{
	const std::string path = key_file(0, 448 * 4);
	const int old = ::shmget(next_key(path), 448 * 8, IPC_CREAT | 0600);
	ASSERT_GE(old, 0);
	int rc = 0;
	const std::string err = vr::test::capture_stderr([&] { rc = tcp_attach_handler(&dh, 0, 1, 1); });
	EXPECT_EQ(rc, -1);
	EXPECT_NE(err.find("Error: shm segment of " + path + " holds 3584 bytes, not 1792!"), std::string::npos) << err;
	EXPECT_EQ(dh.tcp_hdlr[0], nullptr);
	EXPECT_EQ(region[0]->app_entries[0].pid, 0);
	EXPECT_NE(::access(path.c_str(), F_OK), 0) << "the key file is not left behind";
	::shmctl(old, IPC_RMID, nullptr);
	::unlink(path.c_str());
}

// A segment of the same key that is attached already (another process
// holds it) is never shared: the table gets one of its own.
TEST_F(TcpHandler, ASegmentSomeoneHoldsIsNotShared)
{
	const std::string path = key_file(0, 448 * 4);
	const int other = ::shmget(next_key(path), 448 * 4, IPC_CREAT | 0600);
	ASSERT_GE(other, 0);
	auto *mem = static_cast<uint8_t *>(::shmat(other, nullptr, 0));
	ASSERT_NE(mem, reinterpret_cast<uint8_t *>(-1));
	std::memset(mem, 0x77, 448 * 4);

	ASSERT_EQ(tcp_attach_handler(&dh, 0, 1, 1), 0);
	tcp_app_entry &a = dh.tcp_hdlr[0]->app_entries[0];
	EXPECT_NE(reinterpret_cast<uint8_t *>(a.tht_entries), mem);
	EXPECT_EQ(a.tht_entries[0].nodes_list, -1);
	for (int i = 0; i < 448 * 4; i++)
		ASSERT_EQ(mem[i], 0x77) << i;
	ASSERT_EQ(tcp_detach_handler(&dh, 0), 1);
	// Only the segment of the other holder is left.
	auto segs = segments_of(::getpid());
	ASSERT_EQ(segs.size(), 1u);
	EXPECT_EQ(segs[0].id, other);
	::shmdt(mem);
	::shmctl(other, IPC_RMID, nullptr);
	::unlink(path.c_str());
}

// Eight processes attach to one stream at the same moment: four get
// distinct slots, four are turned away.
TEST_F(TcpHandler, ProcessesAttachingAtOnceNeverShareASlot)
{
	for (int round = 0; round < 50; round++) {
		int go[2], report[2];
		ASSERT_EQ(::pipe(go), 0);
		ASSERT_EQ(::pipe(report), 0);
		int done[2];
		ASSERT_EQ(::pipe(done), 0);
		std::vector<pid_t> kids;
		for (int k = 0; k < 8; k++) {
			const pid_t pid = ::fork();
			if (pid == 0) {
				const int null = ::open("/dev/null", O_WRONLY);
				::dup2(null, STDOUT_FILENO);
				::close(go[1]);
				::close(done[1]);
				::close(report[0]);
				dev_handler d {};
				if (device_open(const_cast<char *>(card.ifname().c_str()), &d) != 1)
					::_exit(1);
				// Mapped beforehand: the claims themselves meet.
				d.tcp_hdlr[1] = static_cast<tcp_handler *>(tcp_map_mem(d.dev_name, 1));
				char c;
				if (::read(go[0], &c, 1) != 0)  // all start when the pipe closes
					::_exit(1);
				const signed char slot = static_cast<signed char>(tcp_attach_handler(&d, 1, 1, 1));
				if (::write(report[1], &slot, 1) != 1)
					::_exit(1);
				// Hold the slot until every process has tried.
				if (::read(done[0], &c, 1) != 0)
					::_exit(1);
				::_exit(0);
			}
			kids.push_back(pid);
		}
		::close(go[0]);
		::close(report[1]);
		::close(done[0]);
		::close(go[1]);
		std::vector<int> slots;
		signed char s;
		while (slots.size() < 8 && ::read(report[0], &s, 1) == 1)
			slots.push_back(s);
		::close(done[1]);
		for (pid_t pid : kids)
			::waitpid(pid, nullptr, 0);
		::close(report[0]);
		std::sort(slots.begin(), slots.end());
		ASSERT_EQ(slots, (std::vector<int> {-1, -1, -1, -1, 0, 1, 2, 3})) << "round " << round;
		for (tcp_app_entry &a : region[1]->app_entries)
			a.pid = 0;  // the watchdog's part: the children are gone
	}
}

// Two processes post requests into one queue while the card takes them:
// every request arrives once, in each poster's order, none overwritten.
TEST_F(TcpHandler, TwoPostersOnOneQueueOverwriteNothing)
{
	constexpr int kPosts = 1000000;
	auto poster = [&](int id) {
		return [&, id] {
			dev_handler d {};
			if (device_open(const_cast<char *>(card.ifname().c_str()), &d) != 1)
				return 10;
			const int slot = tcp_attach_handler(&d, 0, 1, 0);
			if (slot < 0)
				return 11;
			tcp_handler *th = d.tcp_hdlr[0];
			tcp_render_pkt2stream(th, rec.make(tcp_flow(static_cast<uint32_t>(id), 1), 0, VR_TCP_SYN), slot);
			tcp_app_entry &a = th->app_entries[slot];
			tcp_stream_node *n = &a.tht_nodes[a.tcp_syn_nodes_head];
			for (int seq = 0; seq < kPosts;) {
				n->t4.sport = static_cast<__u16>(id);
				n->t4.sip = static_cast<__u32>(seq);
				const __u32 unposted = a.tir_unposted;
				tcp_invalid_hw_stream(&a, n, 1);
				if (a.tir_unposted == unposted)
					seq++;  // posted; a full queue is tried again
			}
			return 0;
		};
	};
	std::vector<pid_t> kids;
	for (int id = 1; id <= 2; id++) {
		const pid_t pid = ::fork();
		if (pid == 0) {
			const int null = ::open("/dev/null", O_WRONLY);
			::dup2(null, STDOUT_FILENO);
			::_exit(poster(id)());
		}
		kids.push_back(pid);
	}
	// The card: now and then takes every record up to the write position,
	// so that both posters find the queue full and rush into the room it
	// leaves at the same moment.
	std::vector<uint32_t> next(3, 0);
	int bad = 0, taken = 0, running = 2;
	uint32_t r = 0;
	while (running > 0 || r != card.reg32(VR_REG_TCP_Q_WRITE_PTR(0))) {
		::usleep(300);
		const uint32_t w = card.reg32(VR_REG_TCP_Q_WRITE_PTR(0));
		std::atomic_thread_fence(std::memory_order_acquire);
		while (r != w) {
			const tcp_invalid_request &q = region[0]->tir_queue[r / 32];
			const unsigned id = q.sport;
			if (id < 1 || id > 2 || q.sip != next[id])
				bad++;
			else
				next[id]++;
			taken++;
			r = (r + 32) % VR_TCP_Q_BYTES;
		}
		card.set_reg32(VR_REG_TCP_Q_READ_PTR(0), r);
		for (pid_t &pid : kids) {
			int status;
			if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid) {
				EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
				pid = 0;
				running--;
			}
		}
	}
	EXPECT_EQ(bad, 0);
	EXPECT_EQ(next[1], static_cast<uint32_t>(kPosts));
	EXPECT_EQ(next[2], static_cast<uint32_t>(kPosts));
	EXPECT_EQ(taken, 2 * kPosts);
	EXPECT_EQ(region[0]->tir_lock, 0);
}

// A queue size the card could not have: attach says so, and no request is
// written anywhere.
TEST_F(TcpHandler, AnUnusableQueueSizeIsNeverWrittenThrough)
{
	for (uint32_t size : {0u, 100u, VR_TCP_Q_BYTES + 32u}) {
		card.set_reg32(VR_REG_TCP_Q_SIZE, size);
		int slot = -1;
		EXPECT_EQ(capture_stdout([&] { slot = tcp_attach_handler(&dh, 1, 2, 0); }),
			  "### WARNING: tcp request queue size " + std::to_string(size) +
				  " unusable, no request will reach the card. ###\n");
		ASSERT_EQ(slot, 0);
		tcp_handler *th = dh.tcp_hdlr[1];
		tcp_render_pkt2stream(th, rec.make(tcp_flow(1, 1), 0, VR_TCP_SYN), slot);
		tcp_app_entry &a = th->app_entries[slot];
		tcp_invalid_hw_stream(&a, &a.tht_nodes[a.tcp_syn_nodes_head], VR_TIR_FORGET);
		EXPECT_EQ(a.tir_unposted, 1u);
		EXPECT_EQ(card.reg32(VR_REG_TCP_Q_WRITE_PTR(1)), 0u);
		ASSERT_EQ(tcp_detach_handler(&dh, 1), 1);
	}
}

TEST_F(TcpHandler, Setters)
{
	ASSERT_EQ(tcp_attach_handler(&dh, 0, 4, 0), 0);
	tcp_app_entry *a = &dh.tcp_hdlr[0]->app_entries[0];
	a->max_tcp_data_num = 300000;
	EXPECT_EQ(tcp_config_app_prior(a, 1), 1);
	EXPECT_EQ(a->prior, 1);
	EXPECT_EQ(tcp_config_app_safe_cpu_usage(a, 70), 1);
	EXPECT_EQ(a->safe_cpu_usage, 70);
	for (auto f : {tcp_config_app_prior, tcp_config_app_safe_cpu_usage}) {
		int rc = 0;
		EXPECT_EQ(capture_stdout([&] { rc = f(nullptr, 1); }), "### Error: NULL app pointer! ###\n");
		EXPECT_EQ(rc, -1);
	}
	// The out-of-order limit: below the data limit and at most 262143.
	const std::pair<int, int> ooo[] = {{262144, 4}, {262143, 262143}, {300000, 262143}, {10, 10}};
	for (auto [asked, after] : ooo) {
		tcp_config_max_tcp_ooo_num(a, asked);
		EXPECT_EQ(a->max_tcp_ooo_num, after) << asked;
	}
	a->max_tcp_data_num = 10;
	tcp_config_max_tcp_ooo_num(a, 10);
	EXPECT_EQ(a->max_tcp_ooo_num, 10);
	tcp_config_max_tcp_ooo_num(a, 9);
	EXPECT_EQ(a->max_tcp_ooo_num, 9);

	tcp_config_old_data_enable(&dh, 5);
	EXPECT_EQ(card.reg32(VR_REG_TCP_OLD_DATA), 5u);
	tcp_config_old_data_enable(&dh, 0);
	EXPECT_EQ(card.reg32(VR_REG_TCP_OLD_DATA), 0u);

	pkt_header h {};
	h.hw_hash_value = 0xFFFFFFFFu;
	EXPECT_EQ(tcp_get_pkt_hash(a, &h), static_cast<int>(0xFFFFFFFFu % 48u));
	tcp_app_entry empty {};
	EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(tcp_get_pkt_hash(&empty, &h), -1); }),
		  "### Error: tcp slot holds no stream table! ###\n");
}

}  // namespace
