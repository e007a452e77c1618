// txreplay's reading of a file: the records the check keeps in memory are
// the ones a pass over the file reads again (headers, bytes, skipped
// records, order), a file too large to keep is read again each pass, and a
// kept file is sent as it was checked even if it changes afterwards.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "txreplay_file.h"

namespace {

using vr::txreplay::FileInfo;
using vr::txreplay::Kept;
using vr::txreplay::Pass;

struct Rec {
	uint32_t sec, usec;
	std::vector<uint8_t> bytes;
	uint32_t len;  // on the wire; bytes.size() is the captured part
};

Rec frame(uint32_t sec, size_t size, uint8_t fill)
{
	std::vector<uint8_t> b(size);
	for (size_t i = 0; i < size; i++)
		b[i] = static_cast<uint8_t>(fill + i);
	return {sec, sec * 7 % 1000000, b, static_cast<uint32_t>(size)};
}

// A little-endian pcap file of link type Ethernet, microsecond stamps.
void write_file(const std::string &path, const std::vector<Rec> &recs)
{
	FILE *f = std::fopen(path.c_str(), "wb");
	ASSERT_NE(f, nullptr);
	const uint32_t head[6] = {0xA1B2C3D4u, 2u | 4u << 16, 0, 0, 65535, 1};
	std::fwrite(head, sizeof(head), 1, f);
	for (const Rec &r : recs) {
		const uint32_t h[4] = {r.sec, r.usec, static_cast<uint32_t>(r.bytes.size()), r.len};
		std::fwrite(h, sizeof(h), 1, f);
		if (!r.bytes.empty())
			std::fwrite(r.bytes.data(), 1, r.bytes.size(), f);
	}
	std::fclose(f);
}

struct Seen {
	long sec, frac;
	uint32_t caplen, len;
	std::vector<uint8_t> bytes;  // only for records that are sent
	bool operator==(const Seen &) const = default;
};

std::vector<Seen> read_pass(const std::string &path, const Kept *kept)
{
	Pass pass(path.c_str(), kept);
	EXPECT_TRUE(pass.ok());
	std::vector<Seen> out;
	const pcap_pkthdr *h;
	const u_char *data;
	while (pass.next(&h, &data)) {
		Seen s {h->ts.tv_sec, h->ts.tv_usec, h->caplen, h->len, {}};
		if (vr::txreplay::skip_of(h) == vr::txreplay::Skip::none)
			s.bytes.assign(data, data + h->caplen);
		out.push_back(std::move(s));
	}
	return out;
}

class TxreplayFile : public ::testing::Test {
protected:
	void SetUp() override
	{
		char templ[] = "/tmp/vr-txreplay-file-XXXXXX";
		ASSERT_NE(::mkdtemp(templ), nullptr);
		dir_ = templ;
	}
	void TearDown() override
	{
		::unlink(path().c_str());
		::rmdir(dir_.c_str());
	}
	std::string path() const { return dir_ + "/in.pcap"; }

	// Frames of several sizes, an empty record, one shorter than an
	// Ethernet header and one cut short by the snap length between them.
	std::vector<Rec> mixed() const
	{
		Rec cut = frame(5, 100, 0x50);
		cut.len = 300;
		return {frame(1, 60, 0x10), frame(2, 1514, 0x20), {3, 0, {}, 0}, frame(4, 10, 0x40),
			cut,                frame(6, 4062, 0x60), frame(7, 64, 0x70)};
	}

private:
	std::string dir_;
};

TEST_F(TxreplayFile, KeptRecordsAreWhatAPassOverTheFileReads)
{
	write_file(path(), mixed());
	const std::vector<Seen> streamed = read_pass(path(), nullptr);
	ASSERT_EQ(streamed.size(), 7u);
	size_t whole_size = 0;
	for (const Seen &s : streamed)
		whole_size += sizeof(Kept::Record) + s.bytes.size();

	struct Case {
		const char *what;
		size_t keep_max;
		bool whole;
	};
	for (const Case c : {Case {"room to spare", vr::txreplay::kKeepMax, true},
			     Case {"exactly enough room", whole_size, true},
			     Case {"one byte short", whole_size - 1, false},
			     Case {"no room", 0, false}}) {
		SCOPED_TRACE(c.what);
		FileInfo info;
		Kept kept;
		ASSERT_TRUE(vr::txreplay::check_file(path().c_str(), &info, &kept, c.keep_max));
		EXPECT_EQ(info.packets, 4u);
		EXPECT_EQ(info.skipped.total(), 3u);
		EXPECT_EQ(kept.whole, c.whole);
		if (!c.whole) {
			EXPECT_TRUE(kept.records.empty() && kept.bytes.empty());
		}
		// Twice: every pass over what was kept starts at the first record.
		EXPECT_EQ(read_pass(path(), &kept), streamed);
		EXPECT_EQ(read_pass(path(), &kept), streamed);
	}
}

TEST_F(TxreplayFile, AKeptFileIsSentAsItWasChecked)
{
	write_file(path(), mixed());
	FileInfo info;
	Kept kept;
	ASSERT_TRUE(vr::txreplay::check_file(path().c_str(), &info, &kept));
	ASSERT_TRUE(kept.whole);
	const std::vector<Seen> checked = read_pass(path(), nullptr);

	// Replaced after the check by a frame longer than a send record holds.
	write_file(path(), {frame(1, 5000, 0)});
	EXPECT_EQ(read_pass(path(), &kept), checked);
}

TEST_F(TxreplayFile, ARefusedFileKeepsNothing)
{
	std::vector<Rec> recs = mixed();
	recs.push_back(frame(8, 4063, 0x80));  // one byte more than a record holds
	write_file(path(), recs);
	FileInfo info;
	Kept kept;
	EXPECT_FALSE(vr::txreplay::check_file(path().c_str(), &info, &kept));
	EXPECT_FALSE(kept.whole);
	EXPECT_TRUE(kept.records.empty() && kept.bytes.empty());
}

}  // namespace
