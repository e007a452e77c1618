// Process utilities: line cleaning, binary strings, the hex dump, the log
// line, shared-memory keys and the stream semaphores.
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "common_utils.h"
#include "fake_card.h"

namespace {

using vr::test::capture_stderr;

struct CleanCase {
	// GoogleTest finds this friend by argument lookup when it names a parameter. Without it, a
	// failing case would show as raw bytes instead of its input text.
	friend void PrintTo(const CleanCase &c, std::ostream *os) { *os << '"' << c.in << '"'; }
	const char *in;
	const char *out;
	// The value del_space returns, which in these cases is the length of the cleaned text: "1;2;3"
	// gives 5.
	int len;
};

class DelSpace : public ::testing::TestWithParam<CleanCase> {};

TEST_P(DelSpace, CleansTheLineInPlace)
{
	// The cleaning happens in the caller's memory, so the literal is copied to a writable array
	// first. An input may hold at most 255 characters, since strcpy checks nothing.
	char buf[256];
	std::strcpy(buf, GetParam().in);
	EXPECT_EQ(del_space(buf), GetParam().len);
	EXPECT_STREQ(buf, GetParam().out);
}

// Blanks and tabs vanish even between characters, and the first '#' or newline ends the text: "a
// b\nc d" becomes "ab" because the second line is dropped, and "x#y\nz" becomes "x". Inputs with
// nothing left give an empty string and 0, not an error.
INSTANTIATE_TEST_SUITE_P(Lines, DelSpace,
			 ::testing::Values(CleanCase {"  1; 2;\t3 #comment\n", "1;2;3", 5},
					   CleanCase {"# only a comment\n", "", 0},
					   CleanCase {"", "", 0},
					   CleanCase {" \t \n", "", 0},
					   CleanCase {"a b\nc d", "ab", 2},
					   CleanCase {"x#y\nz", "x", 1}));

struct BinCase {
	friend void PrintTo(const BinCase &c, std::ostream *os) { *os << '"' << c.in << '"'; }
	std::string in;
	int value;
	// Kept apart from the value because -1 is ambiguous: "102" gives -1 with a message, while 33
	// ones give -1 as an ordinary result without one.
	bool message;
};

class BinStr : public ::testing::TestWithParam<BinCase> {};

TEST_P(BinStr, ReadsBinaryDigits)
{
	// Parameters are const and binstr2oct is given a mutable pointer, so the test hands it a copy
	// of its own.
	std::string text = GetParam().in;
	int v = 0;
	std::string err = capture_stderr([&] { v = binstr2oct(text.data()); });
	EXPECT_EQ(v, GetParam().value);
	EXPECT_EQ(err, GetParam().message ? "invalide binary string.\n" : "");
}

// The long cases fix what happens at the width of an int. A 1 followed by 31 zeros lands in bit 31
// and gives INT32_MIN. One more zero pushes it out and leaves 0, and 33 ones leave all 32 bits
// set, which is -1. None of these prints anything, whereas a blank or a digit above 1 does.
INSTANTIATE_TEST_SUITE_P(
	Strings, BinStr,
	::testing::Values(BinCase {"101", 5, false}, BinCase {"102", -1, true}, BinCase {"", 0, false},
			  BinCase {"0000", 0, false}, BinCase {std::string(33, '1'), -1, false},
			  BinCase {std::string("1").append(31, '0'), INT32_MIN, false},
			  BinCase {std::string("1").append(32, '0'), 0, false},
			  BinCase {"11111111", 255, false}, BinCase {"1 1", -1, true}));

// Runs print_pkt_debug over the bytes 0, 1, 2 and so on, so that each hex value in the returned
// text is also the offset of its byte (modulo 256).
std::string dump(int len)
{
	std::vector<unsigned char> pkt(static_cast<size_t>(len));
	for (int i = 0; i < len; i++)
		pkt[static_cast<size_t>(i)] = static_cast<unsigned char>(i);
	char *buf = nullptr;
	size_t size = 0;
	FILE *f = ::open_memstream(&buf, &size);
	print_pkt_debug(pkt.data(), len, f);
	// The stream sets buf and size when it is flushed or closed, so it must be closed before they
	// are read. The buffer then belongs to the caller and has to be freed.
	std::fclose(f);
	std::string out(buf, size);
	std::free(buf);
	return out;
}

TEST(PrintPktDebug, LinesOfSixteenWithAGapAfterEight)
{
	// Twenty bytes make one full line and a second of four, which starts at 0x10, that is offset
	// 16. The short line gets no padding.
	EXPECT_EQ(dump(20),
		  "\nprint a pkt\n"
		  "\n\n001:  00 01 02 03 04 05 06 07  08 09 0a 0b 0c 0d 0e 0f "
		  "\n002:  10 11 12 13 \n");
	// With no bytes, just the heading and the closing newline remain, with no numbered line.
	EXPECT_EQ(dump(0), "\nprint a pkt\n\n");
	// A blank line every 128 bytes.
	const std::string d = dump(129);
	EXPECT_NE(d.find("7f \n\n009:  80 \n"), std::string::npos) << d;
}

// "Wed Jun 30 21:49:08 1993": the 24-character time text, trailing
// newline removed.
bool is_time_text(const std::string &t)
{
	// This also keeps the loop below in bounds, since it indexes 24 characters without further
	// checks.
	if (t.size() != 24)
		return false;
	// 'A' stands for a capital, 'a' for a small letter, '9' for a digit and '#' for a digit or a
	// blank, as a day below 10 is padded with a blank. Other characters must match exactly.
	const char *shape = "Aaa Aaa #9 99:99:99 9999";
	for (size_t i = 0; i < 24; i++) {
		const char c = t[i];
		switch (shape[i]) {
		case 'A': if (c < 'A' || c > 'Z') return false; break;
		case 'a': if (c < 'a' || c > 'z') return false; break;
		case '9': if (c < '0' || c > '9') return false; break;
		case '#': if (c != ' ' && (c < '0' || c > '9')) return false; break;
		default: if (c != shape[i]) return false;
		}
	}
	return true;
}

TEST(LogStr, AppendsATimeStampedLine)
{
	// mkstemp writes the chosen name over the X's, so this must be a writable array and not a
	// pointer to a literal.
	char path[] = "/tmp/vr-log-XXXXXX";
	int fd = ::mkstemp(path);
	ASSERT_GE(fd, 0);
	::close(fd);
	EXPECT_EQ(log_str(const_cast<char *>("x"), path), 1);
	EXPECT_EQ(log_str(const_cast<char *>("second"), path), 1);
	// Far longer than a log line, to force the cut that is checked below.
	std::string long_msg(500, 'm');
	EXPECT_EQ(log_str(long_msg.data(), path), 1);

	std::ifstream in(path);
	std::stringstream ss;
	ss << in.rdbuf();
	const std::string text = ss.str();
	std::vector<std::string> lines;
	std::string line;
	std::istringstream ls(text);
	while (std::getline(ls, line))
		lines.push_back(line);
	ASSERT_EQ(lines.size(), 3u) << text;
	EXPECT_TRUE(is_time_text(lines[0].substr(0, 24))) << lines[0];
	EXPECT_EQ(lines[0].substr(24), ", x");
	EXPECT_TRUE(is_time_text(lines[1].substr(0, 24))) << lines[1];
	EXPECT_EQ(lines[1].substr(24), ", second");
	// A message too long for the 200-byte line is cut; the line keeps its
	// newline and nothing is written past it.
	EXPECT_EQ(lines[2].size(), 198u);
	// getline would accept a last line without its newline, so the raw text is checked. The 198
	// characters, this newline and a terminating NUL add up to 200 bytes.
	EXPECT_EQ(text.back(), '\n');
	::unlink(path);

	EXPECT_EQ(log_str(const_cast<char *>("x"), const_cast<char *>("/nonexistent/dir/log")), -1);
}

// get_shm's key file, project ids and segments.  Runs in a child so that
// this is the process's first get_shm.
TEST(GetShm, KeyFileAndProjectIdsCountPerProcess)
{
	// The process id keeps parallel runs from sharing a key file, and the modulo keeps the name
	// short.
	const std::string dev = "tovt" + std::to_string(::getpid() % 100000);
	// The last part of the name is the size in units of 4096 bytes: 1048576 >> 12 is 256.
	const std::string key_file = "/dev/shm/vr_shm_" + dev + "_3_256";
	// System V segments outlive their process, so the ones the child makes must be removed by
	// hand. ftok needs the key file to exist, so this has to run before the file is unlinked. A
	// size and flags of 0 make shmget look up a segment without creating one.
	auto remove_segment = [&](int proj) {
		key_t k = ::ftok(key_file.c_str(), proj);
		int id = ::shmget(k, 0, 0);
		if (id >= 0)
			::shmctl(id, IPC_RMID, nullptr);
	};
	// The child reports through its exit code: 0 when all holds, otherwise a number naming the
	// check that failed. The names were built before the fork, so parent and child agree on the
	// key file.
	EXPECT_EXIT(
		{
			char *a = get_shm(const_cast<char *>(dev.c_str()), 3, 1048576);
			char *b = get_shm(const_cast<char *>(dev.c_str()), 3, 1048576);
			if (a == nullptr || b == nullptr)
				::_exit(1);
			struct shmid_ds ds {};
			int ida = ::shmget(::ftok(key_file.c_str(), 1), 0, 0);
			int idb = ::shmget(::ftok(key_file.c_str(), 2), 0, 0);
			if (ida < 0 || idb < 0 || ida == idb)
				::_exit(2);
			if (::shmctl(ida, IPC_STAT, &ds) != 0 || ds.shm_segsz != 1048576 ||
			    (ds.shm_perm.mode & 0777) != 0600 || ds.shm_perm.uid != ::geteuid())
				::_exit(3);
			struct stat st {};
			if (::stat(key_file.c_str(), &st) != 0 || (st.st_mode & 0777) != 0600)
				::_exit(6);
			std::strcpy(a, "hello");
			if (std::strcmp(b, "hello") == 0)  // two segments, not one
				::_exit(4);
			std::ifstream k(key_file);
			std::string content((std::istreambuf_iterator<char>(k)), {});
			::_exit(content == "\n" ? 0 : 5);
		},
		::testing::ExitedWithCode(0), "");
	remove_segment(1);
	remove_segment(2);
	::unlink(key_file.c_str());
}

TEST(GetShm, RefusesALinkPlacedAtTheKeyFile)
{
	const std::string dev = "tovl" + std::to_string(::getpid() % 100000);
	const std::string key_file = "/dev/shm/vr_shm_" + dev + "_1_1";
	char target[] = "/tmp/vr-target-XXXXXX";
	int fd = ::mkstemp(target);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(::write(fd, "keep", 4), 4);
	::close(fd);
	// The link stands where get_shm expects its key file: 4096 >> 12 gives the final 1 in the
	// name. Following it would let the call write to the target.
	ASSERT_EQ(::symlink(target, key_file.c_str()), 0);

	char *p = nullptr;
	std::string err = capture_stderr([&] { p = get_shm(const_cast<char *>(dev.c_str()), 1, 4096); });
	EXPECT_EQ(p, nullptr);
	EXPECT_NE(err.find("Error: can not create shm key file " + key_file), std::string::npos) << err;
	std::ifstream t(target);
	std::string content((std::istreambuf_iterator<char>(t)), {});
	EXPECT_EQ(content, "keep");  // the link's target was not touched
	::unlink(key_file.c_str());
	::unlink(target);

	// A name with a path in it must be refused as a name. Matching the whole output shows that no
	// later step added a message.
	err = capture_stderr([&] { p = get_shm(const_cast<char *>("../etc"), 1, 4096); });
	EXPECT_EQ(p, nullptr);
	EXPECT_EQ(err, "Error: invalid device name for shm key file!\n");
}

// A segment already standing at get_shm's key is used only when it is the
// caller's and of the size asked for; otherwise get_shm says why and gives
// nothing.  Each case runs in a child, whose first get_shm uses project id 1.
struct ForeignSegment {
	friend void PrintTo(const ForeignSegment &c, std::ostream *os) { *os << c.asked << " " << c.standing; }
	int asked;          // bytes get_shm asks for
	int standing;       // bytes of the segment already there
	bool other_owner;   // the segment belongs to another user
	const char *error;  // what get_shm prints (a pattern)
};

class GetShmRefusal : public ::testing::TestWithParam<ForeignSegment> {};

TEST_P(GetShmRefusal, ForeignOrWrongSizedSegmentIsNotUsed)
{
	const ForeignSegment &c = GetParam();
	const std::string dev = "tovr" + std::to_string(::getpid() % 100000);
	const std::string key_file = "/dev/shm/vr_shm_" + dev + "_7_" + std::to_string(c.asked >> 12);
	{
		std::ofstream f(key_file);
		f << "\n";
	}
	// The key is made from the same file and project id 1 as the child's first call, so get_shm
	// meets this segment. ftok needs the file written above.
	const int id = ::shmget(::ftok(key_file.c_str(), 1), static_cast<size_t>(c.standing), IPC_CREAT | 0600);
	ASSERT_GE(id, 0);
	struct shmid_ds ds {};
	ASSERT_EQ(::shmctl(id, IPC_STAT, &ds), 0);
	if (c.other_owner) {
		// IPC_SET takes the group and mode from the structure too, hence the IPC_STAT before it.
		// The creator's id stays as it was, so this process may still remove the segment at the
		// end.
		ds.shm_perm.uid = 65534;
		ASSERT_EQ(::shmctl(id, IPC_SET, &ds), 0);
	}
	EXPECT_EXIT(::_exit(get_shm(const_cast<char *>(dev.c_str()), 7, c.asked) == nullptr ? 0 : 1),
		    ::testing::ExitedWithCode(0), c.error);
	::shmctl(id, IPC_RMID, nullptr);
	::unlink(key_file.c_str());
}

// The standing segment is once larger and once smaller than asked. shmget itself accepts the
// larger one but fails for the smaller, so both ways of noticing a wrong size are covered. In the
// last case the sizes match and only the owner can be the reason.
INSTANTIATE_TEST_SUITE_P(
	Cases, GetShmRefusal,
	::testing::Values(ForeignSegment {4096, 8192, false, "shm segment of /dev/shm/vr_shm_tovr[0-9]+_7_1 holds 8192 bytes, not 4096!"},
			  ForeignSegment {16384, 8192, false, "shm segment of /dev/shm/vr_shm_tovr[0-9]+_7_4 holds 8192 bytes, not 16384!"},
			  ForeignSegment {8192, 8192, true, "shm segment of /dev/shm/vr_shm_tovr[0-9]+_7_2 belongs to another user!"}));

// Stream ids far from any a running machine would use.
class Semaphores : public ::testing::Test {
protected:
	void SetUp() override
	{
		sid = 5000 + ::getpid() % 1000;
		// A semaphore stays in the kernel after its process ends, so one left by an aborted run
		// would make the create fail.
		common_sem_free(sid);
	}
	void TearDown() override { common_sem_free(sid); }
	int sid = 0;
};

TEST_F(Semaphores, CreateAttachInitPVFree)
{
	std::string err;
	err = capture_stderr([&] { EXPECT_EQ(common_sem_attach(sid), -1); });
	EXPECT_EQ(err.rfind("semget: ", 0), 0u) << err;

	const int id = common_sem_create(sid);
	ASSERT_GE(id, 0);
	// Creation is exclusive: a second create fails rather than handing back the existing
	// semaphore, which is what attach is for.
	err = capture_stderr([&] { EXPECT_EQ(common_sem_create(sid), -1); });
	EXPECT_EQ(err, "semget: File exists\n");
	EXPECT_EQ(common_sem_attach(sid), id);

	// The value starts at 1, p takes it to 0 and v brings it back to 1. Calling p again at 0 would
	// block the test.
	EXPECT_EQ(common_sem_init(id), 0);
	EXPECT_EQ(common_sem_get(id), 1);
	EXPECT_EQ(common_sem_p(id), 0);
	EXPECT_EQ(common_sem_get(id), 0);
	EXPECT_EQ(common_sem_v(id), 0);
	EXPECT_EQ(common_sem_get(id), 1);

	EXPECT_EQ(common_sem_free(sid), 0);
	err = capture_stderr([&] { EXPECT_EQ(common_sem_free(sid), 0); });
	EXPECT_EQ(err, "");  // nothing to free: silent
	// Freeing goes by stream id, but reading goes by semaphore id, and the old id is invalid once
	// the semaphore is gone.
	err = capture_stderr([&] { EXPECT_EQ(common_sem_get(id), -1); });
	EXPECT_EQ(err.rfind("semctl: ", 0), 0u) << err;
}

TEST_F(Semaphores, APIsUndoneWhenItsProcessDies)
{
	const int id = common_sem_create(sid);
	ASSERT_GE(id, 0);
	ASSERT_EQ(common_sem_init(id), 0);
	pid_t pid = ::fork();
	if (pid == 0) {
		common_sem_p(id);
		::_exit(0);  // dies holding the semaphore
	}
	int status = 0;
	::waitpid(pid, &status, 0);
	// The kernel gives the child's p back when the child exits, so the value can be read only
	// after waitpid. It went from 1 to 0 and returned to 1 without a call to v.
	EXPECT_EQ(common_sem_get(id), 1);
}

TEST(Affinity, PinsTheCallingThread)
{
	// The mask is saved and restored because the tests share one process, and later ones would
	// otherwise stay pinned to CPU 0.
	cpu_set_t before;
	ASSERT_EQ(::sched_getaffinity(0, sizeof(before), &before), 0);
	vr_affinit_cpu(0);
	cpu_set_t now;
	ASSERT_EQ(::sched_getaffinity(0, sizeof(now), &now), 0);
	EXPECT_EQ(CPU_COUNT(&now), 1);
	EXPECT_TRUE(CPU_ISSET(0, &now));
	vr_affinit_cpu(5000);  // out of range: the call fails silently
	ASSERT_EQ(::sched_getaffinity(0, sizeof(now), &now), 0);
	EXPECT_TRUE(CPU_ISSET(0, &now));
	::sched_setaffinity(0, sizeof(before), &before);
}

}  // namespace
