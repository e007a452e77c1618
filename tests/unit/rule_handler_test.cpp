// The rule handler: mapping and application slots, the requests tools post,
// rule files and dumps, the rule log, expiry and the card's invalidation
// queue; through the real mapping path on the test double of a card.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_card.h"
#include "rule_card.h"
#include "rule_internal.h"
#include "rule_utils.h"

namespace {

using vr::test::capture_stdout;
using vr::test::FakeCard;
using vr::test::RuleCard;

// Packs the octets with the first in the top byte, so ip(10, 0, 0, 1) is 0x0A000001 in host byte
// order, the form the queue entries and the hash take.
constexpr uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) { return a << 24 | b << 16 | c << 8 | d; }

// A file that cannot be opened reads as an empty string, so a comparison with "" holds for a
// missing file as well as for an empty one.
std::string slurp(const std::string &path)
{
	std::ifstream f(path);
	std::stringstream ss;
	ss << f.rdbuf();
	return ss.str();
}

// A private directory for the files of one test.
class TempDir {
public:
	TempDir()
	{
		// mkdtemp writes the final name over the X characters, so the template has to be a
		// writable array. path_ copies the text before the array goes out of scope.
		char templ[] = "/tmp/vr-rule-test-XXXXXX";
		path_ = ::mkdtemp(templ);
	}
	// remove_all deletes a symbolic link itself and not what it points to, so a test may leave
	// links in the directory.
	~TempDir() { std::filesystem::remove_all(path_); }
	std::string file(const std::string &name, const std::string &content) const
	{
		const std::string p = path_ + "/" + name;
		// The temporary stream closes at the end of the statement, so the content is on disk
		// before the caller passes the path on.
		std::ofstream(p) << content;
		return p;
	}
	std::string path(const std::string &name) const { return path_ + "/" + name; }

private:
	std::string path_;
};

// Each test gets its own fake card, temporary directory and open device. rh stays null until a
// test calls take_slot() or attaches by itself and sets it; tests that need the handler earlier
// reach it through rules.rh().
class RuleHandlerTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_TRUE(card.ok()) << card.error();
		ASSERT_EQ(device_open(const_cast<char *>("tovfake0"), &dh), 1);
		// The log writer appends the date straight to this prefix. Pointing it into the temporary
		// directory keeps the tests out of the real log and lets log_today() find what they wrote.
		vr::rule::set_rule_log_prefix(tmp.path("filtercard.log"));
	}
	void TearDown() override
	{
		vr::rule::set_rule_log_prefix("/var/tovcard/filtercard.log");
		// Detaching a null handler prints an error and returns -1, so tests that never took a
		// slot, or already gave it back, skip it. The detach comes before the close because the
		// slot refers to the device's mapping.
		if (dh.rule_hdlr != nullptr)
			rule_dettach_handler(&dh);
		device_close(&dh);
	}
	// A slot without the attach's wait (see RuleCard::take_slot).
	void take_slot()
	{
		rules.take_slot(dh);
		rh = dh.rule_hdlr;
	}
	// Returns what rule_add() gives, which is the slot number on success. A line that does not
	// parse gives -100, so a mistyped line fails the callers' check for a result of at least 0.
	// The copy is needed because str2rule() takes a writable string.
	int add(const char *line)
	{
		rule_ext r {};
		std::string l = line;
		if (str2rule(l.data(), &r) != 1)
			return -100;
		return rule_add(rh, &r, 0);
	}
	// Looks the rule up by its match fields; the rule id plays no part. A line that does not parse
	// also gives false, so a line used with EXPECT_FALSE has to be well formed for the check to
	// mean something.
	bool stored(const char *line)
	{
		rule_ext r {};
		std::string l = line;
		if (str2rule(l.data(), &r) != 1)
			return false;
		return vr::rule::find_rule(rh, r) >= 0;
	}
	// Builds the name the log writer uses: the prefix, then year-month-day in local time. tm_year
	// counts from 1900 and tm_mon from 0, hence the additions.
	std::string log_today() const
	{
		std::time_t now = std::time(nullptr);
		struct tm tm;
		localtime_r(&now, &tm);
		char date[48];
		std::snprintf(date, sizeof(date), "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
		return slurp(tmp.path("filtercard.log") + date);
	}

	// The order of these members matters: rules is built on card, so card has to be constructed
	// first and is destroyed after it.
	FakeCard card;
	RuleCard rules {card};
	TempDir tmp;
	dev_handler dh {};
	rule_handler *rh = nullptr;
};

// ---- mapping and slots ---------------------------------------------------

TEST(RuleMap, FailuresAreReportedWithTheirMessages)
{
	FakeCard card;
	ASSERT_TRUE(card.ok());
	char dev[] = "tovfake0";
	// No answer has been set for the rule request yet, so the request succeeds but brings back no
	// address.
	std::string out = capture_stdout([&] { EXPECT_EQ(rule_map_mem(dev), nullptr); });
	EXPECT_EQ(out, "Error: rule_map_mem(), ioctl return physical addr NULL\n");
	card.set_answer(VR_CMD_RULE, 0, 0x400000, 0);  // an address but no size
	out = capture_stdout([&] { EXPECT_EQ(rule_map_mem(dev), nullptr); });
	EXPECT_EQ(out, "Error: rule_map_mem(), ioctl return physical addr NULL\n");
	// Now the request itself fails, which has a message of its own that names the device.
	card.fail_requests(EOPNOTSUPP);
	out = capture_stdout([&] { EXPECT_EQ(rule_map_mem(dev), nullptr); });
	EXPECT_EQ(out,
		  "Error: rule_map_mem(), ioctl failed! \n<Please make sure device tovfake0 is the right device>\n");

	dev_handler dh {};
	// Failing is switched off so that device_open() can succeed. The rule answer set above, an
	// address without a size, still stands and makes the attach below fail in the mapping step.
	card.fail_requests(0);
	ASSERT_EQ(device_open(dev, &dh), 1);
	// Both layers report: the mapping prints its line, then the attach adds its own, which begins
	// with a newline. That accounts for the blank line in the expected text.
	out = capture_stdout([&] { EXPECT_EQ(rule_attach_handler(&dh), -1); });
	EXPECT_EQ(out, "Error: rule_map_mem(), ioctl return physical addr NULL\n\nError: map rule handler failed!\n");
	dev_handler closed {};
	// A device that was never opened and a null pointer give the same message. The last call has
	// an open device without a rule handler, which is told apart by a different message.
	out = capture_stdout([&] {
		EXPECT_EQ(rule_attach_handler(&closed), -1);
		EXPECT_EQ(rule_attach_handler(nullptr), -1);
		EXPECT_EQ(rule_dettach_handler(&closed), -1);
		EXPECT_EQ(rule_dettach_handler(&dh), -1);
	});
	EXPECT_EQ(out,
		  "### Error: dev handler invalid! ###\n### Error: dev handler invalid! ###\n"
		  "### Error: dev handler invalid! ###\n### Error: detach NULL rule handler pointer! ###\n");
	device_close(&dh);
}

TEST_F(RuleHandlerTest, TheOnlyLiveProcessInitialisesTheHandler)
{
	// What an earlier process left: a rule in both tables, settings, a
	// request, queue positions.
	take_slot();
	// Type 3 on the line is index 2 in the per-type arrays, so the settings and the counter
	// changed below belong to this rule's type.
	ASSERT_GE(add("3;1;1;0;2;6;10.1.2.3;0;0;80;"), 0);
	rh->rule_log_level = 3;
	rh->rule_prior[2] = 4;
	rh->rule_ttl[2] = 9;
	rh->max_rule_num = 12;
	rh->load_rule_flag = 1;
	std::strcpy(rh->load_file_path, "/x");
	rh->app_pids[0] = 0;
	rh->rule_add_count[2] = 5;
	rule_dettach_handler(&dh);
	// The queue positions are byte offsets and an entry is 32 bytes, so this is entry 7. A fresh
	// handler has to start reading here; starting at 0 would take old entries for new ones.
	card.set_reg32(VR_REG_RULE_RIR_WRITE_PTR, 7 * 32);

	rules.rh()->app_num = 1;  // the watchdog counts this process alone
	const int slot = rule_attach_handler(&dh);
	ASSERT_EQ(slot, 0);
	rh = dh.rule_hdlr;
	EXPECT_EQ(rh->app_pids[0], ::getpid());
	EXPECT_EQ(rh->hw_vaddr[0], dh.hw_vaddr);
	// Both table pointers are fixed offsets into this process's own mapping, which is why they are
	// kept per slot beside the pid.
	EXPECT_EQ(rh->hw_hash_rules[0], static_cast<char *>(dh.hw_vaddr) + 0x4000000);
	EXPECT_EQ(rh->hw_transtable[0], static_cast<char *>(dh.hw_vaddr) + 0x200000);
	EXPECT_EQ(rh->total_rule_count, 0);
	EXPECT_FALSE(stored("3;1;1;0;2;6;10.1.2.3;0;0;80;"));
	// The rule was added to an empty table, so it lay in its home slot, the hash of its addresses
	// and ports. That slot has to be free on the card too, not just in the handler's own table.
	const int h = hash_tuple4_rule(ip(10, 1, 2, 3), 0, 0, 80);
	EXPECT_TRUE(rules.card_free(h));
	EXPECT_EQ(rh->rule_add_count[2], 0u);
	EXPECT_EQ(rh->max_rule_num, 250000);
	EXPECT_EQ(rh->rule_log_level, 0);
	// The defaults for all sixteen types: priority 16, lifetime 0, which means no expiry, and -1
	// as the head of an empty list.
	for (int t = 0; t < 16; t++) {
		EXPECT_EQ(rh->rule_prior[t], 16);
		EXPECT_EQ(rh->rule_ttl[t], 0u);
		EXPECT_EQ(rh->rule_list_head[t], -1);
	}
	EXPECT_EQ(rh->load_rule_flag, 0);
	EXPECT_STREQ(rh->load_file_path, "");
	// The handler's clock is compared with a tolerance of five seconds, since the attach takes
	// time of its own.
	EXPECT_LE(std::abs(static_cast<long>(rh->cur_time) - static_cast<long>(std::time(nullptr))), 5);
	EXPECT_EQ(rh->rir_read_ptr, 7 * 32);
	EXPECT_EQ(rh->rir_write_ptr, 7 * 32);
	EXPECT_EQ(rh->hw_rir_write_ptr,
		  reinterpret_cast<__u32 *>(static_cast<char *>(dh.hw_vaddr) + VR_REG_RULE_RIR_WRITE_PTR));
	// A result of 0 means the mutex is usable and nobody holds it after the attach. It has to be
	// released again, or later calls that lock it would block.
	EXPECT_EQ(pthread_mutex_trylock(&rh->mutex), 0);
	pthread_mutex_unlock(&rh->mutex);

	// Attaching again gives the same slot and initialises nothing.
	rh->max_rule_num = 77;
	// The value 77 differs from the default of 250000, so a second initialisation would show up
	// here.
	EXPECT_EQ(rule_attach_handler(&dh), 0);
	EXPECT_EQ(rh->max_rule_num, 77);

	// The detach clears both the caller's pointer and the pid in the slot. TearDown then sees the
	// null pointer and does not detach again.
	EXPECT_EQ(rule_dettach_handler(&dh), 1);
	EXPECT_EQ(dh.rule_hdlr, nullptr);
	EXPECT_EQ(rules.rh()->app_pids[0], 0);
}

TEST_F(RuleHandlerTest, WithAServingApplicationAliveNothingIsInitialised)
{
	// No slot is taken yet, so the test prepares the shared handler through the card's side.
	rule_handler *card_rh = rules.rh();
	card_rh->app_pids[0] = 1;  // the serving application (init is alive)
	card_rh->app_num = 2;
	card_rh->max_rule_num = 1234;
	card_rh->total_rule_count = 3;
	// Slot 0 is occupied, so the attach takes the next free one and returns its index, 1. The
	// limit and the rule count set above have to survive, because the running application still
	// uses them.
	EXPECT_EQ(rule_attach_handler(&dh), 1);
	EXPECT_EQ(card_rh->max_rule_num, 1234);
	EXPECT_EQ(card_rh->total_rule_count, 3);
	EXPECT_EQ(card_rh->app_pids[1], ::getpid());
	EXPECT_EQ(card_rh->hw_vaddr[0], nullptr);  // the other slot is not touched
}

TEST_F(RuleHandlerTest, ANinthProcessIsRefused)
{
	rule_handler *card_rh = rules.rh();
	// The handler has eight slots and a nonzero pid marks one as taken. The same values are
	// checked after the attach, because a refusal must not overwrite another process's slot.
	for (int i = 0; i < 8; i++)
		card_rh->app_pids[i] = 100000 + i;
	std::string out = capture_stdout([&] { EXPECT_EQ(rule_attach_handler(&dh), -1); });
	EXPECT_EQ(out, "\nError: too many applications attached to rule handler!\n");
	for (int i = 0; i < 8; i++)
		EXPECT_EQ(card_rh->app_pids[i], 100000 + i);
}

// ---- requests --------------------------------------------------------------

TEST_F(RuleHandlerTest, RequestsAreServedDumpThenClearThenLoad)
{
	take_slot();
	ASSERT_GE(add("1;11;0;0;0;6;10.0.0.1;0;0;80;"), 0);
	const std::string dump = tmp.path("dump");
	const std::string load = tmp.file("rules", "2;22;0;0;0;6;10.0.0.2;0;0;80;\n");
	std::strcpy(rh->dump_file_path, dump.c_str());
	// In a request 0 means none, 1 to 16 name a type and 17 means all types. The dump and clear
	// functions take one less, so 17 reaches them as 16.
	rh->dump_rule_type = 17;
	rh->clear_rule_type = 17;
	std::strcpy(rh->load_file_path, load.c_str());
	rh->load_rule_flag = 1;
	// One call serves all three requests, and the checks below pin the order. Clearing before the
	// dump would leave the dump empty, and clearing after the load would remove the new rule 2;22.
	rule_mng(rh, 0);
	EXPECT_EQ(slurp(dump), "1;11;0;0;0;6;10.0.0.1;0;0;80;\n");
	EXPECT_FALSE(stored("1;11;0;0;0;6;10.0.0.1;0;0;80;"));
	EXPECT_TRUE(stored("2;22;0;0;0;6;10.0.0.2;0;0;80;"));
	EXPECT_EQ(rh->dump_rule_type, 0);
	EXPECT_EQ(rh->clear_rule_type, 0);
	EXPECT_EQ(rh->load_rule_flag, 0);

	// A type request: 1..16 is the type, the operations take it minus one.
	rh->clear_rule_type = 2;
	// The request value 2 is type 2, index 1, the type of the rule just loaded, so the table ends
	// up empty.
	rule_mng(rh, 0);
	EXPECT_EQ(rh->total_rule_count, 0);
}

TEST_F(RuleHandlerTest, ARequestPathWithoutItsEndIsCutInsideItsField)
{
	take_slot();
	ASSERT_GE(add("1;11;0;0;0;6;10.0.0.1;0;0;80;"), 0);
	// 128 characters and no terminator: the path ends at 127.
	std::string path = tmp.path("");
	// The path is padded to exactly 128 characters, the size of the field, so the copy below
	// leaves no terminating zero in it.
	path += std::string(128 - path.size(), 'd');
	std::memcpy(rh->dump_file_path, path.data(), 128);
	// None of the four bytes is zero, so a read running past the path field would not stop at its
	// end and the dump would go to a longer name. Being nonzero, the value also counts as a load
	// request.
	rh->load_rule_flag = 0x01010101;  // right behind the path
	rh->dump_rule_type = 17;
	std::string out = capture_stdout([&] { rule_mng(rh, 0); });
	EXPECT_EQ(slurp(path.substr(0, 127)), "1;11;0;0;0;6;10.0.0.1;0;0;80;\n");
	EXPECT_EQ(out, "\nERROR: can't open config file \n");  // the load request, empty path
	EXPECT_EQ(rh->dump_rule_type, 0);
}

// ---- rule files and dumps ------------------------------------------------

TEST_F(RuleHandlerTest, LoadSkipsBadLinesAndLogsThemAboveLevelZero)
{
	take_slot();
	rh->rule_log_level = 1;
	// The file mixes comments, blank lines, a bad port and a last line without a newline. The bad
	// line must not end the load, and the unterminated last line must still count, which gives
	// three rules.
	const std::string file = tmp.file("rules",
					  "# a rule file\n"
					  "\n"
					  "1;1;1;0;0;6;10.0.0.1;0;0;80;  # web\n"
					  "1;2;1;0;0;6;10.0.0.2;0;0;x;\n"
					  "   \t\n"
					  "2;3;0;0;1;17;10.0.0.3;10.0.0.4;53;0;\n"
					  "1;4;1;0;0;6;10.0.0.5;0;0;22;");
	std::string out = capture_stdout([&] { EXPECT_EQ(rule_load(rh, const_cast<char *>(file.c_str()), 0), 3); });
	// The line is echoed with its own newline and the message adds another, hence two at the end.
	EXPECT_EQ(out, "\nError: Illegal rule! --> 1;2;1;0;0;6;10.0.0.2;0;0;x;\n\n");
	EXPECT_TRUE(stored("1;1;1;0;0;6;10.0.0.1;0;0;80;"));
	EXPECT_TRUE(stored("2;3;0;0;1;17;10.0.0.3;10.0.0.4;53;0;"));
	EXPECT_TRUE(stored("1;4;1;0;0;6;10.0.0.5;0;0;22;"));
	// Index 0 is type 1: rules 1;1 and 1;4 were added, while 1;2 was refused and is not counted.
	EXPECT_EQ(rh->rule_add_count[0], 2u);
	const std::string log = log_today();
	EXPECT_NE(log.find(", ERROR: invalid rule string ->> 1;2;1;0;0;6;10.0.0.2;0;0;x;\n"), std::string::npos) << log;

	rh->rule_log_level = 0;
	std::string missing = tmp.path("none");
	// A file that cannot be opened gives -1, which callers can tell from 0, a file that added no
	// rules.
	out = capture_stdout([&] { EXPECT_EQ(rule_load(rh, missing.data(), 0), -1); });
	EXPECT_EQ(out, "\nERROR: can't open config file " + missing + "\n");
}

TEST_F(RuleHandlerTest, ALoadStopsAtARuleTheTableRefuses)
{
	take_slot();
	// The larger priority number wins here: type 1 has 10 and type 2 has 4, so a type 2 rule
	// cannot replace a type 1 rule with the same addresses and ports.
	rh->rule_prior[0] = 10;
	rh->rule_prior[1] = 4;
	ASSERT_GE(add("1;9;0;0;0;6;10.0.0.5;0;0;80;"), 0);
	const std::string file = tmp.file("rules",
					  "2;1;0;0;0;6;10.0.0.1;0;0;80;\n"
					  "2;2;0;0;0;6;10.0.0.2;0;0;80;\n"
					  "2;3;0;0;0;6;10.0.0.3;0;0;80;\n"
					  "2;4;0;0;0;6;10.0.0.4;0;0;80;\n"
					  "2;5;0;0;0;6;10.0.0.5;0;0;80;\n"
					  "2;6;0;0;0;6;10.0.0.6;0;0;80;\n");
	// The fifth line matches the stored type 1 rule and is refused, which ends the load with -2.
	// The four rules before it stay in the table and the sixth line is not added.
	EXPECT_EQ(rule_load(rh, const_cast<char *>(file.c_str()), 0), -2);
	EXPECT_EQ(rh->rule_count[1], 4);
	EXPECT_FALSE(stored("2;6;0;0;0;6;10.0.0.6;0;0;80;"));
}

TEST_F(RuleHandlerTest, ALongLineIsNeverReadAsRulesOfItsPieces)
{
	take_slot();
	// Two rules on one 300-character line: refused as one illegal line.
	const std::string two = "1;1;0;0;0;6;10.0.0.1;0;0;80;" + std::string(240, ' ') + "1;2;0;0;0;6;10.0.0.2;0;0;80;";
	// Each end of the long line is a valid rule by itself. Reading the line in fixed pieces could
	// therefore add rules nobody wrote, so it has to be refused whole, and reading must resume at
	// the next line.
	const std::string file = tmp.file("rules", two + "\n1;3;0;0;0;6;10.0.0.3;0;0;80;\n");
	std::string out = capture_stdout([&] { EXPECT_EQ(rule_load(rh, const_cast<char *>(file.c_str()), 0), 1); });
	EXPECT_EQ(out, "\nError: Illegal rule! --> " + two + "\n\n");
	EXPECT_FALSE(stored("1;1;0;0;0;6;10.0.0.1;0;0;80;"));
	EXPECT_FALSE(stored("1;2;0;0;0;6;10.0.0.2;0;0;80;"));
	EXPECT_TRUE(stored("1;3;0;0;0;6;10.0.0.3;0;0;80;"));
}

TEST_F(RuleHandlerTest, DumpsListATypeOldestFirstAndAllInSlotOrder)
{
	take_slot();
	const char *lines[] = {"3;1;0;0;0;6;10.0.0.1;0;0;80;", "4;2;0;0;0;6;10.0.0.2;0;0;80;",
			       "3;3;0;1;2;0;10.0.0.3;10.0.0.9;5;6;", "3;4;0;0;0;17;10.0.0.4;0;0;53;"};
	std::vector<std::pair<int, std::string>> by_slot;
	for (const char *l : lines) {
		// The slot depends on the hash, so it is recorded here and sorted later to predict the
		// order of the full dump.
		const int at = add(l);
		ASSERT_GE(at, 0);
		by_slot.emplace_back(at, l);
	}
	const std::string out = tmp.path("out");
	// Index 2 is type 3. Its rules come out in the order they were added, with the type 4 rule
	// left out.
	EXPECT_EQ(rule_dump(rh, 2, const_cast<char *>(out.c_str())), 1);
	EXPECT_EQ(slurp(out), std::string(lines[0]) + "\n" + lines[2] + "\n" + lines[3] + "\n");
	// Index 16 stands for all types and walks the table by slot number, not by age.
	EXPECT_EQ(rule_dump(rh, 16, const_cast<char *>(out.c_str())), 1);
	std::sort(by_slot.begin(), by_slot.end());
	std::string all;
	for (auto &[slot, l] : by_slot)
		all += l + "\n";
	EXPECT_EQ(slurp(out), all);

	// The dump loads again into the same rules.
	rule_clear(rh, 16, 0);
	// The lines are already in the normalised order in which rules are stored, so the dumped text
	// matches them exactly and loading it gives the same four rules.
	EXPECT_EQ(rule_load(rh, const_cast<char *>(out.c_str()), 0), 4);
	for (const char *l : lines)
		EXPECT_TRUE(stored(l)) << l;

	std::string o;
	// 17 is valid in a request but not here, where 16 is the highest value. The earlier dump in
	// this file is gone even though the call fails.
	o = capture_stdout([&] { EXPECT_EQ(rule_dump(rh, 17, const_cast<char *>(out.c_str())), -1); });
	EXPECT_EQ(o, "Error : dump rule type error!\n");
	EXPECT_EQ(slurp(out), "");
	const std::string bad = tmp.path("no/such/dir");
	o = capture_stdout([&] { EXPECT_EQ(rule_dump(rh, 1, const_cast<char *>(bad.c_str())), -1); });
	EXPECT_EQ(o, "Can't open configfile " + bad);
}

TEST_F(RuleHandlerTest, ADumpDoesNotFollowALinkInItsPlace)
{
	take_slot();
	ASSERT_GE(add("3;1;0;0;0;6;10.0.0.1;0;0;80;"), 0);
	const std::string victim = tmp.file("victim", "keep me\n");
	const std::string link = tmp.path("dump");
	ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
	// An existing regular file is overwritten by a dump, but a link is refused with the message
	// for a file that cannot be opened. The target keeps its content, so it was not truncated
	// either.
	std::string o = capture_stdout([&] { EXPECT_EQ(rule_dump(rh, 16, const_cast<char *>(link.c_str())), -1); });
	EXPECT_EQ(o, "Can't open configfile " + link);
	EXPECT_EQ(slurp(victim), "keep me\n");
}

// ---- the rule log ----------------------------------------------------------

TEST_F(RuleHandlerTest, TableWarningsGoToTheDatedLogAboveLevelOne)
{
	take_slot();
	rh->rule_log_level = 1;
	ASSERT_GE(add("1;1;0;0;0;6;10.0.0.1;0;0;80;"), 0);
	ASSERT_GE(add("1;2;0;0;0;6;10.0.0.1;0;0;80;"), 0);  // replaces: level 1 logs nothing
	EXPECT_EQ(log_today(), "");
	rh->rule_log_level = 2;
	rh->rule_prior[1] = 16;
	// Both types have priority 16, and an equal priority still replaces the stored rule. The same
	// replacement at level 1 left the log empty, so it is the level that decides.
	ASSERT_GE(add("2;3;0;0;0;6;10.0.0.1;0;0;80;"), 0);
	const std::string log = log_today();
	// "<ctime text>, <message>\n": the message ends with its own newline.
	const std::string msg = ", WARNING: same rule found, add rule prior [16], replace rule prior [16] ...\n\n";
	// The ctime text without its newline is 24 characters long, so the message starts at offset
	// 24.
	ASSERT_GE(log.size(), 24 + msg.size());
	EXPECT_EQ(log.substr(24), msg);
	EXPECT_EQ(log[3], ' ');  // "Thu Jun 13 ..."

	char text[] = "x";
	write_rule_log(text);
	// Skips the earlier log text and the 24 characters of the new time stamp. write_rule_log()
	// itself adds one newline, which is why a message that brings its own ends in two.
	EXPECT_EQ(log_today().substr(log.size() + 24), ", x\n");
}

// ---- expiry ------------------------------------------------------------------

TEST_F(RuleHandlerTest, ExpiryDeletesOldestFirstAndStopsAtTheFirstLiveRule)
{
	take_slot();
	const __u32 now = static_cast<__u32>(std::time(nullptr));
	rh->rule_ttl[1] = 10;
	// A rule's expiry time is the handler's clock at the add plus the lifetime of its type, so
	// moving cur_time back and forth creates old and new rules without waiting.
	rh->cur_time = now - 20;
	ASSERT_GE(add("2;1;0;0;0;6;10.0.0.1;0;0;80;"), 0);  // ttd now - 10
	rh->cur_time = now + 100;
	ASSERT_GE(add("2;2;0;0;0;6;10.0.0.2;0;0;80;"), 0);  // ttd now + 110
	rh->cur_time = now - 20;
	ASSERT_GE(add("2;3;0;0;0;6;10.0.0.3;0;0;80;"), 0);  // expired, but newer than a live one
	rh->cur_time = now - 1000;
	ASSERT_GE(add("3;4;0;0;0;6;10.0.0.4;0;0;80;"), 0);  // lifetime 0: never
	// The pass first sets cur_time to the real time. It then walks a type's list from the oldest
	// rule and stops at the first one still alive, so rule 2;3 stays behind 2;2 although its own
	// time is over.
	rule_ttl(rh, 0);
	EXPECT_GE(rh->cur_time, now);
	EXPECT_FALSE(stored("2;1;0;0;0;6;10.0.0.1;0;0;80;"));
	EXPECT_TRUE(stored("2;2;0;0;0;6;10.0.0.2;0;0;80;"));
	EXPECT_TRUE(stored("2;3;0;0;0;6;10.0.0.3;0;0;80;"));
	EXPECT_TRUE(stored("3;4;0;0;0;6;10.0.0.4;0;0;80;"));
	EXPECT_EQ(rh->rule_del_count[1], 1u);

	// Giving type 3 a lifetime later expires its old rules at the next pass.
	rh->rule_ttl[2] = 5;
	// The type 3 rule was added at now - 1000, so once its type has a lifetime, this pass finds it
	// long expired.
	rule_ttl(rh, 0);
	EXPECT_FALSE(stored("3;4;0;0;0;6;10.0.0.4;0;0;80;"));
}

// ---- the card's invalidation queue ---------------------------------------

class RuleRirTest : public RuleHandlerTest {
protected:
	// The base part has to come first: it opens the device that take_slot() needs.
	void SetUp() override
	{
		RuleHandlerTest::SetUp();
		take_slot();
	}
	// The card's side: an entry and its write position.
	void post(int e, unsigned info, unsigned proto, uint32_t sip, uint16_t sport, uint32_t dip, uint16_t dport)
	{
		// Fills one queue entry as the card would, with addresses and ports in host order. The
		// flag marks the entry as filled, and rule_rir() clears it once the entry is served.
		rule_invalid_request &q = rules.rh()->rir[e];
		q.sip = sip;
		q.dip = dip;
		q.sport = sport;
		q.dport = dport;
		q.proto = static_cast<__u8>(proto);
		q.rule_info = static_cast<__u8>(info);
		q.flag = 1;
	}
	// The position is one past the last written entry, in bytes: after entry 0 it is 1 * 32.
	void card_write_pos(int e) { card.set_reg32(VR_REG_RULE_RIR_WRITE_PTR, static_cast<uint32_t>(e * 32)); }
};

TEST_F(RuleRirTest, EntriesNameTheRuleByTheirBits)
{
	ASSERT_GE(add("1;1;0;0;0;6;10.0.0.1;0;1234;80;"), 0);    // (10.0.0.1:1234) - (any:80)
	ASSERT_GE(add("1;2;0;0;0;6;10.0.0.1;0;1234;0;"), 0);     // (10.0.0.1:1234) - (any:any)
	ASSERT_GE(add("1;3;0;0;0;0;10.0.0.7;10.0.0.8;0;0;"), 0);  // any protocol
	ASSERT_GE(add("1;4;0;0;0;17;10.0.0.9;0;53;0;"), 0);
	post(0, 0x88, 6, ip(10, 0, 0, 2), 80, ip(10, 0, 0, 1), 1234);
	card_write_pos(1);
	rule_rir(&dh, 0);
	EXPECT_FALSE(stored("1;1;0;0;0;6;10.0.0.1;0;1234;80;"));
	EXPECT_TRUE(stored("1;2;0;0;0;6;10.0.0.1;0;1234;0;"));
	EXPECT_EQ(rules.rh()->rir[0].flag, 0u);
	EXPECT_EQ(rh->rir_read_ptr, 32);

	post(1, 0x28, 6, ip(10, 0, 0, 1), 1234, ip(10, 0, 0, 2), 80);
	// Unlike the other entries here, this one lacks bit 0x08. It removes the rule for any protocol
	// although the packet's protocol is 6, and the ports 1 and 2 are ignored.
	post(2, 0x40 | 0x30, 6, ip(10, 0, 0, 7), 1, ip(10, 0, 0, 8), 2);
	post(3, 0x08 | 0x20, 17, ip(10, 0, 0, 9), 53, ip(10, 0, 0, 3), 999);
	post(4, 0x28, 6, ip(10, 0, 0, 200), 1, ip(10, 0, 0, 3), 2);  // no such rule: dropped
	card_write_pos(5);
	rule_rir(&dh, 0);
	EXPECT_FALSE(stored("1;2;0;0;0;6;10.0.0.1;0;1234;0;"));
	EXPECT_FALSE(stored("1;3;0;0;0;0;10.0.0.7;10.0.0.8;0;0;"));
	EXPECT_FALSE(stored("1;4;0;0;0;17;10.0.0.9;0;53;0;"));
	EXPECT_EQ(rh->total_rule_count, 0);
	EXPECT_EQ(rh->rir_read_ptr, 5 * 32);
	for (int e = 1; e <= 4; e++)
		EXPECT_EQ(rules.rh()->rir[e].flag, 0u);
}

TEST_F(RuleRirTest, OneRunPerCallEmptyEntriesSkippedAndTheQueueWraps)
{
	for (int k = 0; k < 5; k++) {
		const std::string l = "1;" + std::to_string(k) + ";0;0;0;6;10.0.1." + std::to_string(k + 1) + ";0;0;80;";
		ASSERT_GE(add(l.c_str()), 0);
	}
	// Looks for id 0 whatever id the rule was added with, which works because the lookup ignores
	// ids.
	auto gone = [&](int k) {
		const std::string l = "1;0;0;0;0;6;10.0.1." + std::to_string(k + 1) + ";0;0;80;";
		return !stored(l.c_str());
	};
	// The queue has 4096 entries, so 4094 is two before the end, and the run posted below has to
	// continue at entry 0.
	rh->rir_read_ptr = rh->rir_write_ptr = 4094 * 32;
	post(4094, 0x08 | 0x10, 6, ip(10, 0, 1, 1), 5, ip(1, 1, 1, 1), 80);
	post(4095, 0x18, 6, ip(10, 0, 1, 2), 5, ip(1, 1, 1, 1), 80);
	post(0, 0x18, 6, ip(10, 0, 1, 3), 5, ip(1, 1, 1, 1), 80);
	// entry 1 empty
	post(2, 0x18, 6, ip(10, 0, 1, 4), 5, ip(1, 1, 1, 1), 80);
	card_write_pos(3);
	// Serves 4094, 4095 and 0 as one run and stops at entry 1, whose flag is not set. The read
	// position becomes 1 * 32, short of the write position 3 * 32.
	rule_rir(&dh, 0);
	EXPECT_TRUE(gone(0) && gone(1) && gone(2));
	EXPECT_FALSE(gone(3));
	EXPECT_EQ(rh->rir_read_ptr, 32);
	rule_rir(&dh, 0);  // skips the empty entry 1
	EXPECT_TRUE(gone(3));
	EXPECT_EQ(rh->rir_read_ptr, 3 * 32);
	rule_rir(&dh, 0);  // nothing new
	EXPECT_EQ(rh->rir_read_ptr, 3 * 32);
	EXPECT_FALSE(gone(4));
}

TEST_F(RuleRirTest, ABadPositionGivesAnErrorNotAWriteOutsideTheQueue)
{
	ASSERT_GE(add("1;1;0;0;0;6;10.0.0.1;0;0;80;"), 0);
	// The last valid position is 4095 * 32 = 131040, so this is the first one past the queue.
	card.set_reg32(VR_REG_RULE_RIR_WRITE_PTR, 4096 * 32);
	std::string out = capture_stdout([&] { rule_rir(&dh, 0); });
	EXPECT_EQ(out, "\nError: rule handler corrupted, rule invalidation write position 131072 out of range!\n");
	// This one lies inside the queue but is no multiple of 32, so it would point into the middle
	// of an entry.
	card.set_reg32(VR_REG_RULE_RIR_WRITE_PTR, 33);
	out = capture_stdout([&] { rule_rir(&dh, 0); });
	EXPECT_EQ(out, "\nError: rule handler corrupted, rule invalidation write position 33 out of range!\n");
	EXPECT_EQ(rh->rir_write_ptr, 0);

	// The register still holds 33, yet just the read position is reported: it is checked first,
	// and the call ends there after resetting it to 0.
	rh->rir_read_ptr = -64;
	out = capture_stdout([&] { rule_rir(&dh, 0); });
	EXPECT_EQ(out, "\nError: rule handler corrupted, rule invalidation position -64 out of range!\n");
	EXPECT_EQ(rh->rir_read_ptr, 0);
	// From there the queue works again.
	post(0, 0x18, 6, ip(10, 0, 0, 1), 7, ip(1, 1, 1, 1), 80);
	card_write_pos(1);
	rule_rir(&dh, 0);
	EXPECT_FALSE(stored("1;1;0;0;0;6;10.0.0.1;0;0;80;"));
}

// ---- small settings ------------------------------------------------------

TEST_F(RuleHandlerTest, LifetimeAndPriorityFile)
{
	take_slot();
	// Covers both limits of each range, blanks around fields and two incomplete lines. The bad
	// lines are skipped one by one, so the valid ones after them still take effect and the call
	// returns 1.
	const std::string file = tmp.file("ttl",
					  "# type;prior;ttl;\n"
					  "3;5;60;\n"
					  "3;20;70;\n"
					  "17;5;60;\n"
					  "0;5;60;\n"
					  "1;0;9;\n"
					  "2 ; 7 ; 30 ;  # blanks\n"
					  "4;x;5;\n"
					  "1;1;\n"
					  "16;16;0;\n");
	std::string out;
	out = capture_stdout([&] { EXPECT_EQ(rule_config_ttlprior(rh, const_cast<char *>(file.c_str())), 1); });
	EXPECT_EQ(out,
		  "Error: in  <3;20;70;> rule prior must be 1~16\n"
		  "Error: in  <17;5;60;> rule type must be 1~16\n"
		  "Error: in  <0;5;60;> rule type must be 1~16\n"
		  "Error: in  <1;0;9;> rule prior must be 1~16\n"
		  "Error: in  <4;x;5;> need type;prior;ttl;\n");
	EXPECT_EQ(rh->rule_prior[2], 5);
	EXPECT_EQ(rh->rule_ttl[2], 60u);
	EXPECT_EQ(rh->rule_prior[1], 7);
	EXPECT_EQ(rh->rule_ttl[1], 30u);
	EXPECT_EQ(rh->rule_prior[0], 16);
	EXPECT_EQ(rh->rule_ttl[0], 0u);
	EXPECT_EQ(rh->rule_prior[3], 16);
	EXPECT_EQ(rh->rule_prior[15], 16);

	std::string missing = tmp.path("none");
	out = capture_stdout([&] { EXPECT_EQ(rule_config_ttlprior(rh, missing.data()), -1); });
	EXPECT_EQ(out, "\nError: open rule ttl and prior config file " + missing + " failed!\n");
}

TEST_F(RuleHandlerTest, ALimitThatWouldLetTheTableFillIsRefused)
{
	take_slot();
	rule_config_maxnum(rh, 1000);
	EXPECT_EQ(rh->max_rule_num, 1000);
	// A slot number has 20 bits, so the table has 1048576 slots, and a limit of that size could
	// fill it. 1048575 keeps one slot free and is accepted; after a refusal the old limit of 1000
	// still holds.
	std::string out = capture_stdout([&] { rule_config_maxnum(rh, 1048576); });
	EXPECT_EQ(out, "\nError: max rule num 1048576 is invalid, must be less than 1048576!\n");
	EXPECT_EQ(rh->max_rule_num, 1000);
	rule_config_maxnum(rh, 1048575);
	EXPECT_EQ(rh->max_rule_num, 1048575);
	rule_config_log_level(rh, 2);
	EXPECT_EQ(rh->rule_log_level, 2);
}

}  // namespace
