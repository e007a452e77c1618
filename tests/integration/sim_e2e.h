// Helpers of the end-to-end tests of the programs: waiting on conditions,
// reading captures with tcpdump and tshark (never with our own code), and
// the test process as a reader or sender on the machine's card.
#ifndef VR_TEST_SIM_E2E_H
#define VR_TEST_SIM_E2E_H

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common_utils.h"
#include "program.h"
#include "reg_access.h"
#include "rx_utils.h"
#include "sim_machine.h"
#include "tx_utils.h"

namespace vr::test::e2e {

using namespace std::chrono_literals;
using Frame = std::vector<uint8_t>;

// Waits until cond holds, up to limit.
template <typename Cond>
bool wait_until(Cond cond, std::chrono::milliseconds limit = 20s)
{
	const auto end = std::chrono::steady_clock::now() + limit;
	while (!cond()) {
		if (std::chrono::steady_clock::now() > end)
			return false;
		std::this_thread::sleep_for(1ms);
	}
	return true;
}

inline bool has(const std::string &text, const std::string &part)
{
	return text.find(part) != std::string::npos;
}

// Runs a program of the build (e.g. "sbin/rxdump") with its arguments.
inline ProgramResult run(const std::string &prog, std::vector<std::string> args)
{
	args.insert(args.begin(), bin(prog));
	return run_program(args);
}

// What `tcpdump -t -xx` printed, one string per frame (its summary line and
// its hex dump).
inline std::vector<std::string> split_frames(const std::string &tcpdump_out)
{
	std::vector<std::string> frames;
	std::istringstream in(tcpdump_out);
	for (std::string line; std::getline(in, line);) {
		if (line.empty())
			continue;
		if (line[0] != '\t' || frames.empty())
			frames.emplace_back();
		frames.back() += line + "\n";
	}
	return frames;
}

// The frames tcpdump reads from a capture, one string each (its summary
// line and its hex dump), without timestamps; filter is a BPF expression.
inline std::vector<std::string> tcpdump_frames(const std::string &file, const std::string &filter = "")
{
	std::vector<std::string> argv = {"/usr/bin/tcpdump", "-n", "-S", "-t", "-xx", "-r", file};
	if (!filter.empty())
		argv.push_back(filter);
	const ProgramResult r = run_program(argv);
	EXPECT_EQ(r.status, 0) << file << ": " << r.err;
	return split_frames(r.out);
}

// One line per packet of `tshark -T fields` with the given fields.
inline std::vector<std::string> tshark_fields(const std::string &file, const std::vector<std::string> &fields)
{
	std::vector<std::string> argv = {"/usr/bin/tshark", "-n", "-r", file, "-T", "fields"};
	for (const std::string &f : fields)
		argv.insert(argv.end(), {"-e", f});
	const ProgramResult r = run_program(argv);
	EXPECT_EQ(r.status, 0) << file << ": " << r.err;
	std::vector<std::string> lines;
	std::istringstream in(r.out);
	for (std::string line; std::getline(in, line);)
		lines.push_back(line);
	return lines;
}

// A machine with its card's interface up and the test process's handle on
// the card; every slot the test took is given back at the end.
class SimCard : public ::testing::Test {
protected:
	void start(std::vector<std::string> args)
	{
		args.push_back("--up");
		machine = std::make_unique<SimMachine>(args);
		ASSERT_TRUE(machine->ok()) << machine->start_result().err;
		ASSERT_EQ(device_open(const_cast<char *>("tov0"), &dh), 1);
	}
	void TearDown() override
	{
		for (int sid = 0; sid < VR_MAX_STREAMS; sid++) {
			if (dh.rx[sid] != nullptr)
				rx_detach_stream(&dh, sid);
			if (dh.tx[sid] != nullptr)
				tx_detach_stream(&dh, sid);
		}
		device_close(&dh);
		machine.reset();
	}
	std::string tmp(const std::string &what) const { return machine->run_dir() + "/" + what; }
	void *hw() const { return dh.hw_vaddr; }
	uint64_t reg64(uint64_t off) const { return vr::reg64(dh.hw_vaddr, off); }
	uint32_t reg32(uint64_t off) const { return vr::reg32(dh.hw_vaddr, off); }

	// Plays a pcap file into a port and waits until the port has counted
	// `expect` received frames in all (bad ones included).
	void replay(int port, const std::string &file, uint64_t expect, const std::string &keys = "")
	{
		const ProgramResult r = machine->sim({"port", std::to_string(port) + ":replay:" + file + keys});
		ASSERT_EQ(r.status, 0) << r.err;
		EXPECT_TRUE(wait_until([&] {
			return reg64(VR_REG_PORT_RX_PKTS(port)) + reg64(VR_REG_PORT_RX_ERRORS(port)) +
				       reg64(VR_REG_PORT_RX_DROPPED(port)) >=
			       expect;
		})) << "port " << port << " counted " << reg64(VR_REG_PORT_RX_PKTS(port));
	}

	// The test process as the privileged reader of stream sid.
	int attach_privileged(int sid)
	{
		const int slot = rx_attach_stream(&dh, sid);
		EXPECT_GE(slot, 0);
		if (slot < 0)
			return slot;
		rx_config_app_valid_buf_size(&dh.rx[sid]->app_entries[slot], 1);
		rx_config_privapp_stat(dh.rx[sid], 1);
		rx_config_privapp_readp(&dh, sid, slot);
		return slot;
	}

	// Slots of stream sid that some process owns (the stream mapped here).
	int owned_rx_slots(int sid) { return owned(dh.rx[sid], rx_map_mem, sid); }
	int owned_tx_slots(int sid) { return owned(dh.tx[sid], tx_map_mem, sid); }

	std::unique_ptr<SimMachine> machine;
	dev_handler dh {};

private:
	template <typename Stream>
	int owned(Stream *&stream, void *(*map)(char *, int), int sid)
	{
		if (stream == nullptr)
			stream = static_cast<Stream *>(map(dh.dev_name, sid));
		int n = 0;
		for (const auto &app : stream->app_entries)
			n += app.pid != 0;
		return n;
	}
};

}  // namespace vr::test::e2e

#endif  // VR_TEST_SIM_E2E_H
