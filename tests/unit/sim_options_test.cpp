// What virelan-sim start is given: port specs (quoting, the caller's
// directory), switches with values, and config files it must not take.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "options.h"

namespace {

using vr::sim::MachineOptions;
using vr::sim::PortSpec;

// One spec as typed and what parsing it must give. Empty keys mean that the spec has no key=value
// part.
struct SpecCase {
	const char *text;
	int card, port;
	std::string kind, arg;
	std::map<std::string, std::string> keys;
};

class PortSpecs : public ::testing::TestWithParam<SpecCase> {};

// Reads each spec, writes it out with port_spec_text and reads that again, so the quoting is
// checked in both directions. A name with a comma comes back whole only if the writer quotes or
// escapes it.
TEST_P(PortSpecs, ReadTheFileNameWhateverItHolds)
{
	const SpecCase &c = GetParam();
	PortSpec spec;
	std::string error;
	ASSERT_TRUE(vr::sim::parse_port_spec(c.text, &spec, &error)) << error;
	EXPECT_EQ(spec.card, c.card);
	EXPECT_EQ(spec.port, c.port);
	EXPECT_EQ(spec.kind, c.kind);
	EXPECT_EQ(spec.arg, c.arg);
	EXPECT_EQ(spec.keys, c.keys);
	// The text the command sends to the machine reads back the same.
	PortSpec again;
	ASSERT_TRUE(vr::sim::parse_port_spec(vr::sim::port_spec_text(spec), &again, &error)) << error;
	EXPECT_EQ(again.arg, c.arg);
	EXPECT_EQ(again.keys, c.keys);
	EXPECT_EQ(again.card, c.card);
	EXPECT_EQ(again.port, c.port);
}

// With no dot the card is 0, so "3:capture" is card 0, port 3, while "1.2:capture" is card 1, port
// 2. After the second colon only a bare comma ends the name: "/x:y/z=1.pcap" stays whole, but "a,
// b.pcap" needs its quotes.
INSTANTIATE_TEST_SUITE_P(
	Cases, PortSpecs,
	::testing::Values(
		SpecCase {"0:replay:/tmp/a.pcap,rate=1000", 0, 0, "replay", "/tmp/a.pcap", {{"rate", "1000"}}},
		SpecCase {"1.2:capture:with space.pcap", 1, 2, "capture", "with space.pcap", {}},
		SpecCase {"0:replay:\"a, b.pcap\",loops=2", 0, 0, "replay", "a, b.pcap", {{"loops", "2"}}},
		SpecCase {"0:replay:a\\,b.pcap", 0, 0, "replay", "a,b.pcap", {}},
		SpecCase {"3:capture:\"say \\\"hi\\\" \\\\ bye\"", 0, 3, "capture", "say \"hi\" \\ bye", {}},
		SpecCase {"0:replay:/x:y/z=1.pcap", 0, 0, "replay", "/x:y/z=1.pcap", {}},
		SpecCase {"0:replay:\"line\nbreak\"", 0, 0, "replay", "line\nbreak", {}},
		SpecCase {"2:gen,flows=4,sizes=60:1/1514:1", 0, 2, "gen", "", {{"flows", "4"}, {"sizes", "60:1/1514:1"}}},
		SpecCase {"0:replay:a.pcap,k\\=x=1,\"v\"=\"a,b\"", 0, 0, "replay", "a.pcap", {{"k=x", "1"}, {"v", "a,b"}}},
		SpecCase {"0:loopback", 0, 0, "loopback", "", {}}));

TEST(PortSpecErrors, AreNamed)
{
	// The second text is a fragment looked for in the message. In the third spec the colon is
	// quoted and so separates nothing, which leaves a spec without a kind.
	const std::pair<const char *, const char *> cases[] = {
		{"0:replay:\"open", "a quote that is not closed"},
		{"0:replay:end\\", "a backslash at the end"},
		{"0\":\"loopback", "expected [card.]port:kind[:arg]"},
		{"0:replay", "replay needs a file"},
		{"4:loopback", "port must be 0..3"},
		{"0:teleport", "kind must be"},
	};
	for (const auto &[text, why] : cases) {
		PortSpec spec;
		std::string error;
		EXPECT_FALSE(vr::sim::parse_port_spec(text, &spec, &error)) << text;
		EXPECT_NE(error.find(why), std::string::npos) << text << ": " << error;
	}
}

// A relative file is the caller's: it is made absolute where the command
// runs, before the machine sees it.
TEST(PortSpecFiles, AreResolvedAgainstTheCallersDirectory)
{
	// mkdtemp writes the final name over the X's, so this has to be a writable array.
	char dir[] = "/tmp/vr-options-XXXXXX";
	ASSERT_NE(::mkdtemp(dir), nullptr);
	char *old = ::getcwd(nullptr, 0);
	ASSERT_EQ(::chdir(dir), 0);
	struct Case {
		const char *text;
		std::string arg;
	};
	// Only a relative name of replay or capture gets the directory put in front. An absolute path
	// stays as it is, and so does the argument of live, which is not a file.
	const Case cases[] = {
		{"2:replay:ten.pcap", std::string(dir) + "/ten.pcap"},
		{"2:capture:\"sub/a, b.pcap\"", std::string(dir) + "/sub/a, b.pcap"},
		{"2:replay:/abs/x.pcap", "/abs/x.pcap"},
		{"2:live:veth0", "veth0"},
	};
	for (const Case &c : cases) {
		PortSpec spec;
		std::string error;
		ASSERT_TRUE(vr::sim::parse_port_spec(c.text, &spec, &error)) << error;
		ASSERT_TRUE(vr::sim::resolve_port_file(&spec, &error)) << error;
		EXPECT_EQ(spec.arg, c.arg) << c.text;
		PortSpec sent;
		// Resolving must renew spec.text as well as arg, with quotes where the longer path needs
		// them, since the text is read again here.
		ASSERT_TRUE(vr::sim::parse_port_spec(spec.text, &sent, &error)) << spec.text;
		EXPECT_EQ(sent.arg, c.arg) << spec.text;
	}
	// As --port of start.
	MachineOptions o;
	std::string error;
	// No call to resolve_port_file here: parse_start_args has to resolve the name itself.
	ASSERT_TRUE(vr::sim::parse_start_args({"--port", "0:replay:in.pcap"}, &o, &error)) << error;
	ASSERT_EQ(o.ports.size(), 1u);
	EXPECT_EQ(o.ports[0].arg, std::string(dir) + "/in.pcap");
	// Leaves the directory before it is removed, so that later tests do not run in one that is
	// gone.
	ASSERT_EQ(::chdir(old), 0);
	std::free(old);
	::rmdir(dir);
}

// Switches take a value in a config file or as --key=value: 0 is off.
TEST(Switches, TakeOnAndOffValues)
{
	struct Case {
		std::vector<std::string> args;
		bool quiet, tap;
	};
	// The defaults are quiet off and tap on. The last of two settings wins, and a "no-" switch
	// given an off value turns the thing on: --no-tap=no leaves tap true.
	const Case cases[] = {
		{{}, false, true},
		{{"--quiet"}, true, true},
		{{"--quiet=1"}, true, true},
		{{"--quiet=0"}, false, true},
		{{"--quiet", "--quiet=off"}, false, true},
		{{"--no-tap"}, false, false},
		{{"--no-tap=no"}, false, true},
		{{"--tap=false"}, false, false},
	};
	for (const Case &c : cases) {
		MachineOptions o;
		std::string error;
		ASSERT_TRUE(vr::sim::parse_start_args(c.args, &o, &error)) << error;
		EXPECT_EQ(o.quiet, c.quiet) << testing::PrintToString(c.args);
		EXPECT_EQ(o.tap, c.tap) << testing::PrintToString(c.args);
	}
	MachineOptions o;
	std::string error;
	EXPECT_FALSE(vr::sim::parse_start_args({"--quiet=maybe"}, &o, &error));
	EXPECT_EQ(error, "--quiet: \"maybe\" is not 1, yes, true, on, 0, no, false or off");
}

class ConfigFiles : public ::testing::Test {
protected:
	void SetUp() override { ASSERT_NE(::mkdtemp(dir_), nullptr); }
	void TearDown() override
	{
		::unlink(file().c_str());
		::rmdir(dir_);
	}
	std::string file() const { return std::string(dir_) + "/machine.conf"; }
	// A template until SetUp fills it in. GoogleTest builds a new fixture for each test, so each
	// starts from fresh X's.
	char dir_[32] = "/tmp/vr-options-XXXXXX";
};

TEST_F(ConfigFiles, ASwitchSetToZeroIsOff)
{
	// The unnamed stream is destroyed at the end of this statement, which flushes the file before
	// it is loaded. "no-flash = off" is a double negative and leaves flash_answers true.
	std::ofstream(file()) << "quiet = 0\nup = yes\nno-flash = off\n";
	MachineOptions o;
	std::string error;
	ASSERT_TRUE(vr::sim::load_config_file(file(), &o, &error)) << error;
	EXPECT_FALSE(o.quiet);
	EXPECT_TRUE(o.up);
	EXPECT_TRUE(o.flash_answers);
}

// What is not a file of options is refused at once (a device that never
// ends would be read for ever).
TEST_F(ConfigFiles, OnlyARegularFileOrAPipeOfModestSizeIsRead)
{
	// 1048577 bytes, one more than the 1024 KiB allowed.
	std::ofstream(file()) << std::string((1u << 20) + 1, '#');
	const std::pair<std::string, std::string> cases[] = {
		{"/dev/zero", "config file /dev/zero is not a regular file"},
		{dir_, "config file " + std::string(dir_) + " is not a regular file"},
		{file(), "config file " + file() + " is larger than 1024 KiB"},
		{std::string(dir_) + "/none", "cannot read config file " + std::string(dir_) + "/none: No such file or directory"},
	};
	for (const auto &[path, message] : cases) {
		MachineOptions o;
		std::string error;
		EXPECT_FALSE(vr::sim::parse_start_args({"--config", path}, &o, &error)) << path;
		EXPECT_EQ(error, message);
	}
	// A pipe is a file of options.
	int fds[2];
	ASSERT_EQ(::pipe(fds), 0);
	const std::string text = "cards = 3\n";
	// The ten bytes fit into the pipe, so writing does not block although nobody reads yet. The
	// write end is closed before the load, otherwise the reader would wait for more and never see
	// the end.
	ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
	::close(fds[1]);
	MachineOptions o;
	std::string error;
	EXPECT_TRUE(vr::sim::load_config_file("/proc/self/fd/" + std::to_string(fds[0]), &o, &error)) << error;
	EXPECT_EQ(o.cards, 3);
	::close(fds[0]);
}

}  // namespace
