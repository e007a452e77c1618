// The model of one card, behind its 128 MiB register window in the
// machine's physical memory.  See docs/card-model.md for every choice it
// makes where the system leaves behaviour to the card.
//
// Use (the virtual machine, or a test playing the module):
//
//   CardModel card(mem, mem.bar_phys(0), config);   // power-on register values
//   card.attach_source(0, std::move(replay));        // ports: sources and sinks
//   card.attach_sink(0, capture);
//   card.start();                                    // card thread + source threads
//   ... the module's register accesses go through before_read/after_write ...
//   card.stop();                                     // joins every thread
//
// Engines: the card installs one engine for each registration of
// CardConfig::engines (the card's own four by default) whose capability bit
// is set in CardConfig::capability (engine.h).
//
// Threads: one producer thread per attached source, and one card thread
// that drains the transmit slots, watches the registers user-space
// processes write (port enables, base time, reset, link retrain, the
// engines' watched registers), ticks the engines and publishes receive
// positions that a quiet source left pending.  Idle, the card thread
// spins, then yields, then sleeps between polls (at most 16 ms); while an
// engine is busy it does not sleep.  While it sleeps, register 0x100F00
// says so, and a process's wake there (card_wake.h) ends the sleep.
#ifndef VR_SIM_CARD_CARD_MODEL_H
#define VR_SIM_CARD_CARD_MODEL_H

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bar.h"
#include "card_config.h"
#include "card_devices.h"
#include "device_model.h"
#include "engine.h"
#include "phys_mem.h"
#include "port.h"
#include "rx_pipeline.h"
#include "tx_drain.h"

namespace vr::sim::card {

class CardModel final : public DeviceModel {
public:
	// Writes the card's power-on register values into the window at
	// bar_phys.  The memory must outlive the model.
	CardModel(PhysMem &mem, uint64_t bar_phys, CardConfig config = {});
	~CardModel() override;
	CardModel(const CardModel &) = delete;
	CardModel &operator=(const CardModel &) = delete;

	// Starts the card thread and every attached source; stop() joins them
	// all and publishes what is pending.  Both are idempotent.
	void start();
	void stop();

	// ---- ports (0..3) --------------------------------------------------
	// A source starts at once when the card runs, else at start().
	void attach_source(int port, std::unique_ptr<Source> source);
	void attach_sink(int port, std::shared_ptr<Sink> sink);
	// What the port sends comes back in on the same port.
	void attach_loopback(int port);
	// Stops the port's sources and drops its sinks.
	void detach_port(int port);
	// True when every source attached to the port has ended.
	bool sources_finished(int port) const;
	// True when the port has a source (ended or not).
	bool has_sources(int port) const;
	// The errors of the port's ended sources.
	std::vector<std::string> source_errors(int port) const;
	// Link state shown in register 0x8 (bit set = link down).
	void set_link(int port, bool up);

	// Frames arriving on a port, as a source delivers them (lost while the
	// port is off), and the end of a burst.
	void receive(int port, const FrameView *frames, size_t n);
	void receive_idle() { rx_.flush(); }
	// A frame an engine emits; sent on the port from the card thread.
	void queue_transmit(int port, const uint8_t *frame, uint32_t len);

	// ---- engines (engine.h) -------------------------------------------------
	// Puts an engine of the caller's in its place (null empties it),
	// replacing the one the capability word installed.
	void set_engine(EngineSlot place, std::shared_ptr<Engine> engine)
	{
		rx_.install_engine(place, std::move(engine), nullptr);
	}
	// The engine in a place and the registration it came from (null for
	// none, or for one set_engine put there).
	Engine *engine(EngineSlot place) { return rx_.engine(place); }
	const EngineRegistration *engine_registration(EngineSlot place) { return rx_.engine_registration(place); }
	// What the card gives its engines, for an engine made by the caller.
	EngineContext &engine_context() { return engine_ctx_; }

	// ---- what the card shows -----------------------------------------
	const CardConfig &config() const { return config_; }
	std::array<uint8_t, 6> mac() const { return config_.mac(); }
	uint16_t flash_read_config() const { return flash_.read_config(); }
	uint8_t iic_register(int bus, int dev, int reg) const { return iic_.reg(bus, dev, reg); }
	std::vector<IicOp> iic_log() const { return iic_.log(); }
	unsigned link_retrain_requests() const { return retrains_.load(); }
	uint64_t tx_bad_records() const { return tx_.bad_records(); }
	// How many times the card thread has gone to sleep between polls.
	uint64_t card_thread_sleeps() const { return sleeps_.load(std::memory_order_relaxed); }
	Bar bar() const { return bar_; }

	// ---- DeviceModel: the module's register accesses --------------------
	void before_read(uint64_t off, unsigned width) override;
	void after_write(uint64_t off, unsigned width, uint64_t value) override;

private:
	class SourceRunner;

	void power_on();
	void install_engines();
	void card_loop();
	void poll_registers();
	void ports_changed(uint32_t mac_ctrl);
	void base_time_changed(uint64_t value);
	void reset(uint32_t flags);
	void link_retrain();
	size_t transmit_pass();
	void emit(int port, const uint8_t *frame, uint32_t len);
	void kick();

	[[maybe_unused]] PhysMem &mem_;  // for the engines
	Bar bar_;
	CardConfig config_;
	FlashDevice flash_;
	IicController iic_;
	EngineContext engine_ctx_;
	RxPipeline rx_;
	TxDrain tx_;

	// Port enables (bits 0-3 of register 0x0) and the sources waiting on them.
	std::atomic<uint32_t> enabled_ {0};
	std::mutex ports_mutex_;
	std::condition_variable ports_cv_;
	std::array<std::vector<std::unique_ptr<SourceRunner>>, VR_PORTS> sources_;
	mutable std::mutex sources_mutex_;

	std::array<std::vector<std::shared_ptr<Sink>>, VR_PORTS> sinks_;
	std::mutex sinks_mutex_;
	// Sinks as the card thread uses them during one transmit pass.
	std::array<std::vector<std::shared_ptr<Sink>>, VR_PORTS> pass_sinks_;
	// Frames and bytes sent in this pass, added to the port counters at
	// its end (one atomic add per port and pass, not per frame).
	std::array<uint64_t, VR_PORTS> pass_pkts_ {}, pass_bytes_ {};

	std::array<std::atomic<uint64_t>, VR_PORTS> tx_pkts_ {}, tx_bytes_ {};
	std::atomic<uint32_t> link_down_;
	std::atomic<uint64_t> last_base_time_ {0};
	std::atomic<unsigned> retrains_ {0};

	std::mutex queue_mutex_;
	std::vector<std::pair<int, std::vector<uint8_t>>> queued_;

	std::thread thread_;
	std::mutex card_mutex_;           // start and stop
	std::atomic<bool> running_ {false};
	std::atomic<bool> kicked_ {false};
	uint32_t *asleep_;                // register 0x100F00: the card thread sleeps
	std::atomic<uint64_t> sleeps_ {0};
};

}  // namespace vr::sim::card

#endif  // VR_SIM_CARD_CARD_MODEL_H
