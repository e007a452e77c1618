/*
 * Runs the card on its own thread, next to one thread for each traffic source and the module's
 * thread, which enters through the register hooks. Sources deliver frames to the receive pipeline
 * while their port is enabled; the card thread polls registers and engines, then sends ring frames
 * and engine-queued frames to the port's sinks. A store the hooks did not report is found by
 * polling, and kick() cuts the card's sleep short. Start the card before expecting traffic;
 * stopping ends the sources first, then the card thread, then flushes the pipeline.
 */
#include "card_model.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

#include "card_wake.h"

namespace vr::sim::card {
namespace {

// With nothing to do the card thread polls again at once kSpinPolls times,
// then yields the core between kYieldPolls more, then sleeps between polls
// (CardConfig::idle_sleep_first, doubling up to idle_sleep_longest).
// Traffic or a register change starts it over.
constexpr int kSpinPolls = 32;
constexpr int kYieldPolls = 16;

bool valid_port(int port) { return port >= 0 && port < VR_PORTS; }

// Matches offset 0x10 within each 0x20-byte transmit slot: 0x30 past the first slot's start
// matches, 0x20 does not.
bool is_tx_write_ptr(uint64_t off)
{
	return off >= VR_REG_TX_SLOT(0, 0) && off < VR_REG_TX_SLOT(VR_MAX_STREAMS, 0) &&
	       (off - VR_REG_TX_SLOT(0, 0)) % 0x20 == 0x10;
}

// What a port sends comes back in on it.
class LoopbackSink final : public Sink {
public:
	explicit LoopbackSink(CardModel &card) : card_(card) {}
	void send(int port, const uint8_t *frame, uint32_t len) override
	{
		// The frame re-enters on the card thread, inside the transmit pass that sent it, so no
		// lock that the receive path may need can be held during a send.
		FrameView f {frame, len};
		card_.receive(port, &f, 1);
	}
	void flush() override { card_.receive_idle(); }

private:
	CardModel &card_;
};

}  // namespace

// One source on its own thread, and the port as that source sees it.
class CardModel::SourceRunner final : public PortInput {
public:
	SourceRunner(CardModel &card, int port, std::unique_ptr<Source> source)
		: card_(card), port_(port), source_(std::move(source)),
		  stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
	{
	}
	~SourceRunner() override
	{
		// The thread is joined before the descriptor closes, because the source may still be
		// waiting on it.
		stop();
		if (stop_fd_ >= 0)
			::close(stop_fd_);
	}

	void start()
	{
		// A second call does nothing, and a source that has run to its end is not started again.
		if (!thread_.joinable() && !finished_)
			thread_ = std::thread([this] {
				const std::string name = "vr-port" + std::to_string(port_);
				::pthread_setname_np(::pthread_self(), name.c_str());
				source_->run(*this);
				// This comes before finished_ is set, so whoever sees the source finished knows
				// its last receive_idle() is over.
				card_.receive_idle();
				finished_ = true;
			});
	}
	void stop()
	{
		{
			// Setting the flag under the mutex keeps a waiter from testing it, missing the
			// notification and then sleeping on.
			std::lock_guard<std::mutex> g(card_.ports_mutex_);
			stop_ = true;
		}
		card_.ports_cv_.notify_all();
		// The condition variable wakes a source waiting for its port or the clock; the eventfd
		// wakes one blocked in a poll on descriptors.
		uint64_t one = 1;
		if (stop_fd_ >= 0 && ::write(stop_fd_, &one, sizeof(one)) < 0) {
			// The counter is already non-zero: the descriptor is readable.
		}
		if (thread_.joinable())
			thread_.join();
	}
	bool finished() const { return finished_; }
	// The source's error is read only once its thread has set finished_, so the two never touch it
	// together.
	std::string error() const { return finished_ ? source_->error() : std::string(); }

	int port() const override { return port_; }
	bool stopping() const override { return stop_; }
	bool wait_enabled() override
	{
		std::unique_lock<std::mutex> lk(card_.ports_mutex_);
		card_.ports_cv_.wait(lk, [this] { return stop_ || (card_.enabled_ & (1u << port_)) != 0; });
		return !stop_;
	}
	void deliver(const FrameView *frames, size_t n) override { card_.receive(port_, frames, n); }
	void idle() override { card_.receive_idle(); }
	bool sleep_until(Clock::time_point t) override
	{
		idle();
		std::unique_lock<std::mutex> lk(card_.ports_mutex_);
		// A port change also signals this variable, but the predicate tests only stop_, so the
		// sleep goes on to its time.
		card_.ports_cv_.wait_until(lk, t, [this] { return stop_.load(); });
		return !stop_;
	}
	int stop_fd() const override { return stop_fd_; }

private:
	CardModel &card_;
	int port_;
	std::unique_ptr<Source> source_;
	int stop_fd_;
	std::thread thread_;
	std::atomic<bool> stop_ {false};
	std::atomic<bool> finished_ {false};
};

// The parameter has been moved from once config_ is built, so the later members read config_
// instead and it must be declared before them.
CardModel::CardModel(PhysMem &mem, uint64_t bar_phys, CardConfig config)
	: mem_(mem), bar_(mem.ptr(bar_phys)), config_(std::move(config)), flash_(config_), iic_(config_),
	  engine_ctx_(HostMemory(static_cast<uint8_t *>(mem.ptr(0)), mem.ram_size()), bar_,
		      [this](int port, const uint8_t *frame, uint32_t len) { queue_transmit(port, frame, len); },
		      [this] { kick(); }),
	  rx_(mem, bar_, config_.publish_batch), tx_(mem, bar_), link_down_(config_.link_down),
	  asleep_(card_sleep_word(bar_.base()))
{
	// The MAC and the power-on register values are in place before any engine is created.
	rx_.set_mac(config_.mac());
	power_on();
	install_engines();
}

CardModel::~CardModel() { stop(); }

void CardModel::power_on()
{
	bar_.w64(VR_REG_IDENTITY, config_.identity);
	bar_.w64(VR_REG_CAPABILITY, config_.capability);
	bar_.w32(VR_REG_LINK, link_down_.load());
	bar_.w32(VR_REG_MAC_CTRL, 0);
	bar_.w64(VR_REG_IPV4_HASH_BITMAP, config_.ipv4_hash_bitmap);
	bar_.w64(VR_REG_IPV6_HASH_BITMAP, config_.ipv6_hash_bitmap);
	bar_.w32(VR_REG_RESET, 0);
	bar_.w32(VR_REG_CARD_ASLEEP, 0);
	bar_.w64(VR_REG_IIC_LOCK, 0);
	bar_.w64(VR_REG_IIC_RESULT, 0);
	bar_.w32(VR_REG_FLASH_RESP, 0);
	for (int sid = 0; sid < VR_MAX_STREAMS; sid++) {
		for (int slot = 0; slot < VR_RX_APP_SLOTS; slot++)
			bar_.w32(VR_REG_RX_READ_PTR(sid, slot), VR_RX_SLOT_UNUSED);
		bar_.w64(VR_REG_RX_PRIV_SLOT(sid), kNoPrivilegedSlot);
	}
	// Taking the register as it stands keeps the first poll from treating it as a change.
	last_base_time_ = bar_.r64(VR_REG_BASE_TIME);
}

void CardModel::install_engines()
{
	for (const EngineRegistration *r : config_.engines)
		if (r != nullptr && r->create != nullptr && (config_.capability & r->capability) != 0)
			rx_.install_engine(r->place, r->create(engine_ctx_), r);
}

void CardModel::start()
{
	{
		std::lock_guard<std::mutex> g(card_mutex_);
		if (running_)
			return;
		running_ = true;
	}
	thread_ = std::thread([this] { card_loop(); });
	std::lock_guard<std::mutex> g(sources_mutex_);
	for (auto &port_sources : sources_)
		for (auto &s : port_sources)
			s->start();
}

void CardModel::stop()
{
	{
		// Sources end first, even on a card that was never started, so they deliver nothing after
		// the final flush.
		std::lock_guard<std::mutex> g(sources_mutex_);
		for (auto &port_sources : sources_)
			for (auto &s : port_sources)
				s->stop();
	}
	{
		std::lock_guard<std::mutex> g(card_mutex_);
		if (!running_)
			return;
		running_ = false;
	}
	// Without the wake-up the join could wait out the card thread's longest sleep.
	kick();
	thread_.join();
	rx_.flush();
}

void CardModel::attach_source(int port, std::unique_ptr<Source> source)
{
	if (!valid_port(port) || source == nullptr)
		return;
	auto runner = std::make_unique<SourceRunner>(*this, port, std::move(source));
	bool running;
	{
		std::lock_guard<std::mutex> g(card_mutex_);
		running = running_;
	}
	std::lock_guard<std::mutex> g(sources_mutex_);
	if (running)
		runner->start();
	sources_[port].push_back(std::move(runner));
}

void CardModel::attach_sink(int port, std::shared_ptr<Sink> sink)
{
	if (!valid_port(port) || sink == nullptr)
		return;
	std::lock_guard<std::mutex> g(sinks_mutex_);
	sinks_[port].push_back(std::move(sink));
}

void CardModel::attach_loopback(int port) { attach_sink(port, std::make_shared<LoopbackSink>(*this)); }

void CardModel::detach_port(int port)
{
	if (!valid_port(port))
		return;
	std::vector<std::unique_ptr<SourceRunner>> gone;
	{
		std::lock_guard<std::mutex> g(sources_mutex_);
		// The runners leave the list under the lock but are joined outside it, so queries about
		// sources need not wait for a slow one.
		gone.swap(sources_[port]);
	}
	gone.clear();   // stops and joins each source
	std::lock_guard<std::mutex> g(sinks_mutex_);
	// A transmit pass under way has its own copies of the sinks and may still send to them until
	// it ends.
	sinks_[port].clear();
}

bool CardModel::sources_finished(int port) const
{
	if (!valid_port(port))
		return true;
	std::lock_guard<std::mutex> g(sources_mutex_);
	// A port without sources counts as finished.
	return std::all_of(sources_[port].begin(), sources_[port].end(),
			   [](const auto &s) { return s->finished(); });
}

bool CardModel::has_sources(int port) const
{
	if (!valid_port(port))
		return false;
	std::lock_guard<std::mutex> g(sources_mutex_);
	return !sources_[port].empty();
}

std::vector<std::string> CardModel::source_errors(int port) const
{
	std::vector<std::string> errors;
	if (!valid_port(port))
		return errors;
	std::lock_guard<std::mutex> g(sources_mutex_);
	for (const auto &s : sources_[port]) {
		std::string e = s->error();
		if (!e.empty())
			errors.push_back(std::move(e));
	}
	return errors;
}

void CardModel::set_link(int port, bool up)
{
	if (!valid_port(port))
		return;
	uint32_t bit = 1u << port;
	// The atomic operations return the old value, so the change is applied again to get the new
	// one: with 0b0110 down, raising port 1 returns 0b0110 and stores 0b0100.
	uint32_t v = up ? link_down_.fetch_and(~bit) & ~bit : link_down_.fetch_or(bit) | bit;
	bar_.w32(VR_REG_LINK, v);
}

void CardModel::receive(int port, const FrameView *frames, size_t n)
{
	if (valid_port(port) && (enabled_.load(std::memory_order_relaxed) & (1u << port)) != 0)
		rx_.receive(port, frames, n);
}

void CardModel::queue_transmit(int port, const uint8_t *frame, uint32_t len)
{
	{
		std::lock_guard<std::mutex> g(queue_mutex_);
		// The frame is copied, so the caller may reuse its buffer at once; the card thread sends
		// the copy in a later pass.
		queued_.emplace_back(port, std::vector<uint8_t>(frame, frame + len));
	}
	kick();
}

void CardModel::before_read(uint64_t off, unsigned)
{
	// These registers are stored afresh before the read, so the module gets the model's value
	// whatever was written over them.
	switch (off) {
	case VR_REG_IIC_LOCK:
	case VR_REG_IIC_RESULT:
		iic_.before_read(bar_, off);
		break;
	case VR_REG_LINK:
		bar_.w32(VR_REG_LINK, link_down_.load());
		break;
	case VR_REG_IDENTITY:
		bar_.w64(VR_REG_IDENTITY, config_.identity);
		break;
	case VR_REG_CAPABILITY:
		bar_.w64(VR_REG_CAPABILITY, config_.capability);
		break;
	default:
		break;
	}
}

void CardModel::after_write(uint64_t off, unsigned, uint64_t value)
{
	switch (off) {
	case VR_REG_MAC_CTRL:
		ports_changed(static_cast<uint32_t>(value));
		break;
	case VR_REG_BASE_TIME:
		base_time_changed(value);
		break;
	case VR_REG_RESET:
		reset(static_cast<uint32_t>(value));
		break;
	case VR_REG_LINK_RETRAIN:
		link_retrain();
		break;
	case VR_REG_FLASH_CTRL:
		flash_.access(bar_, static_cast<uint32_t>(value));
		break;
	case VR_REG_IIC_CMD:
		iic_.command(bar_, value);
		break;
	case VR_REG_TX_CTRL:
		kick();
		break;
	default:
		if (is_tx_write_ptr(off)) {
			// The card's own, stored for each frame the module sends.
			kick();
			return;
		}
		break;
	}
	rx_.module_write(off);
}

void CardModel::ports_changed(uint32_t mac_ctrl)
{
	{
		// The mask changes under the mutex that wait_enabled() waits with, so a source cannot miss
		// its port being enabled.
		std::lock_guard<std::mutex> g(ports_mutex_);
		enabled_ = mac_ctrl & VR_MAC_PORTS_MASK;
	}
	ports_cv_.notify_all();
}

void CardModel::base_time_changed(uint64_t value)
{
	// Remembering the value keeps the next poll from applying the same change again.
	last_base_time_ = value;
	rx_.set_base_time(value);
}

void CardModel::reset(uint32_t flags)
{
	rx_.reset(flags);
	if (flags & VR_RESET_DATAPATH)
		tx_.reset();
	if (flags & VR_RESET_COUNTERS) {
		for (int p = 0; p < VR_PORTS; p++) {
			tx_pkts_[p] = 0;
			tx_bytes_[p] = 0;
			bar_.w64(VR_REG_PORT_TX_PKTS(p), 0);
			bar_.w64(VR_REG_PORT_TX_BYTES(p), 0);
		}
	}
	// Cleared last, so a reader waiting for 0 does not go on before the work is done.
	bar_.w32(VR_REG_RESET, 0);
}

void CardModel::link_retrain()
{
	retrains_++;
	bar_.w64(VR_REG_LINK_RETRAIN, 0);
	if (config_.on_link_retrain)
		config_.on_link_retrain();
}

void CardModel::poll_registers()
{
	// The comparison is with the values last acted on, so a store already handled by after_write()
	// is normally not handled twice.
	uint32_t mac_ctrl = bar_.r32(VR_REG_MAC_CTRL);
	if ((mac_ctrl & VR_MAC_PORTS_MASK) != enabled_.load())
		ports_changed(mac_ctrl);
	uint64_t base = bar_.r64(VR_REG_BASE_TIME);
	if (base != last_base_time_.load())
		base_time_changed(base);
	if (uint32_t flags = bar_.r32(VR_REG_RESET); flags != 0)
		reset(flags);
	if (bar_.r64(VR_REG_LINK_RETRAIN) != 0)
		link_retrain();
}

void CardModel::emit(int port, const uint8_t *frame, uint32_t len)
{
	// Frames for a disabled port are dropped without being counted.
	if ((enabled_.load(std::memory_order_relaxed) & (1u << port)) == 0)
		return;
	for (auto &sink : pass_sinks_[port])
		sink->send(port, frame, len);
	pass_pkts_[port]++;
	pass_bytes_[port] += len;
}

size_t CardModel::transmit_pass()
{
	{
		std::lock_guard<std::mutex> g(sinks_mutex_);
		// Sinks are called from this copy without the lock, so a slow sink does not block
		// attaching or detaching.
		pass_sinks_ = sinks_;
	}
	size_t sent = tx_.pass([this](int port, const uint8_t *f, uint32_t len) { emit(port, f, len); });
	std::vector<std::pair<int, std::vector<uint8_t>>> queued;
	{
		std::lock_guard<std::mutex> g(queue_mutex_);
		// The queue is emptied before sending, because a looped-back frame can make an engine
		// queue another, which takes this mutex again. That frame waits for the next pass.
		queued.swap(queued_);
	}
	for (auto &[port, frame] : queued)
		if (valid_port(port))
			emit(port, frame.data(), static_cast<uint32_t>(frame.size()));
	// Dropped frames count here too, which keeps the card loop polling at full speed.
	sent += queued.size();
	for (int p = 0; p < VR_PORTS; p++) {
		if (pass_pkts_[p] == 0)
			continue;
		for (auto &sink : pass_sinks_[p])
			sink->flush();
		// Totals are published once per pass: frames of 60, 60 and 100 bytes add 3 and 220 with
		// one store to each register.
		tx_pkts_[p].fetch_add(pass_pkts_[p], std::memory_order_relaxed);
		tx_bytes_[p].fetch_add(pass_bytes_[p], std::memory_order_relaxed);
		pass_pkts_[p] = pass_bytes_[p] = 0;
		bar_.w64(VR_REG_PORT_TX_PKTS(p), tx_pkts_[p].load());
		bar_.w64(VR_REG_PORT_TX_BYTES(p), tx_bytes_[p].load());
	}
	// Releasing the copies lets a detached sink be destroyed between passes.
	for (auto &v : pass_sinks_)
		v.clear();
	return sent;
}

void CardModel::kick()
{
	// The flag is set before the wake-up, so a card thread that was not asleep still polls again.
	kicked_.store(true);
	card_wake(asleep_);
}

void CardModel::card_loop()
{
	::pthread_setname_np(::pthread_self(), "vr-card");
	// Doubling zero would never lengthen the sleep, hence the minimum of one microsecond.
	const auto first = std::max(config_.idle_sleep_first, std::chrono::microseconds(1));
	const auto longest = std::max(config_.idle_sleep_longest, first);
	auto wait = first;
	int idle_polls = 0;
	for (;;) {
		// Before a poll that may end in a sleep the card says it sleeps:
		// a store the poll misses finds the word set and wakes it.
		const bool may_sleep = idle_polls >= kSpinPolls + kYieldPolls;
		// The store needs this strong order: if the poll's loads could pass it, the card could
		// miss a new value while its writer saw the card awake.
		if (may_sleep)
			__atomic_store_n(asleep_, 1u, __ATOMIC_SEQ_CST);
		poll_registers();
		bool busy = rx_.card_poll();
		size_t sent = transmit_pass();
		if (!running_.load())
			break;
		// When frames were sent the flag is not consumed, which costs at most an extra round
		// later.
		if (sent != 0 || kicked_.exchange(false) || busy) {
			if (may_sleep)
				__atomic_store_n(asleep_, 0u, __ATOMIC_RELAXED);
			wait = first;
			idle_polls = 0;
			if (busy && sent == 0) {
				// An engine waits on a process: let it run.
				std::this_thread::yield();
			}
			continue;
		}
		if (!may_sleep) {
			// Polls 1 to 32 pause and 33 to 48 yield; the next one announces the sleep first.
			if (++idle_polls <= kSpinPolls)
				__builtin_ia32_pause();
			else
				std::this_thread::yield();
			continue;
		}
		sleeps_.fetch_add(1, std::memory_order_relaxed);
		card_sleep(asleep_, wait);
		__atomic_store_n(asleep_, 0u, __ATOMIC_RELAXED);
		// With the defaults the sleeps run 20, 40, 80 and so on to 5120, then stay at 8000
		// microseconds.
		wait = std::min(wait * 2, longest);
	}
	// The loop can end with the word still set, so it is cleared here.
	__atomic_store_n(asleep_, 0u, __ATOMIC_RELAXED);
}

}  // namespace vr::sim::card
