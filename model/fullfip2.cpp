// FULLFIP2 controller model: the register state machine, the controller memory,
// the command set and the bus arbiter, over the emulated medium of bus.cpp. This
// file holds the chip's life (the model thread it starts and ends) and its
// accessors; fullfip2_impl.h lists the other parts and holds their shared state.
#include "fullfip2_impl.h"

#include <algorithm>
#include <mutex>

namespace fipmodel {

namespace {

// Shared by every controller in the process, and atomic because controllers may be created on
// different threads at once.
std::atomic<uint64_t> g_owner_counter{0};

} // namespace

uint64_t Fullfip2::Impl::next_owner()
{
    // The increment comes before the value is returned, so the first owner is 1 and two callers
    // never get the same number. begin_start hands the number to medium_join with the wanted
    // station.
    return ++g_owner_counter;
}

Fullfip2::Fullfip2(const Fullfip2Options& options) : impl_(std::make_unique<Impl>())
{
    impl_->medium = options.medium ? options.medium : Medium::create_private();
    impl_->wanted_station = options.station;
    impl_->faults = options.faults;
    impl_->flag_delay = std::min(options.flag_delay, kMaxFlagDelay);
    // A depth of 0 becomes 1, so the FIFO always has room for at least one byte.
    impl_->fifo_depth = std::clamp(options.fifo_depth, 1u, kMaxFifoDepth);
    // Started last, since the thread uses the settings above. It sleeps in thread_main until
    // begin_start sets started and notifies cv.
    impl_->thread = std::thread([this] { impl_->thread_main(); });
}

Fullfip2::~Fullfip2()
{
    {
        std::lock_guard<FastLock> g(impl_->lock);
        // Set under the lock so that thread_main either sees it in its loop test or is already
        // waiting when the notification comes; otherwise the wake-up could be lost.
        impl_->quit = true;
        impl_->leave_bus();
    }
    impl_->cv.notify_all();
    // Joined only after the lock is released, because the thread must take the lock again to leave
    // its wait.
    impl_->thread.join();
}

uint64_t Fullfip2::misuse() const
{
    return impl_->misuse_count.load(std::memory_order_relaxed);
}

void Fullfip2::set_reset_line(bool active, bool restart)
{
    std::lock_guard<FastLock> g(impl_->lock);
    // The reset happens on release of the line, not when it is asserted, and only if the caller
    // asks for a restart. Releasing a line that is already inactive does nothing.
    if (impl_->reset_line && !active && restart)
        impl_->reset();
    impl_->reset_line = active;
}

bool Fullfip2::reset_line() const
{
    std::lock_guard<FastLock> g(impl_->lock);
    return impl_->reset_line;
}

uint16_t Fullfip2::memory_word(uint32_t address) const
{
    std::lock_guard<FastLock> g(impl_->lock);
    return impl_->mem(address);
}

void Fullfip2::set_memory_word(uint32_t address, uint16_t value)
{
    std::lock_guard<FastLock> g(impl_->lock);
    // An address beyond the memory is ignored. A valid write is republished, as a memory command's
    // is in complete_input.
    if (address < kMemoryWords) {
        impl_->memory[address] = value;
        impl_->republish(address, 1);
    }
}

bool Fullfip2::started() const
{
    std::lock_guard<FastLock> g(impl_->lock);
    return impl_->started;
}

int Fullfip2::station() const
{
    std::lock_guard<FastLock> g(impl_->lock);
    return impl_->station;
}

uint16_t Fullfip2::ba_status() const
{
    std::lock_guard<FastLock> g(impl_->lock);
    return impl_->ba_status;
}

Fullfip2::CommandState Fullfip2::command_state() const
{
    std::lock_guard<FastLock> g(impl_->lock);
    const Impl& d = *impl_;
    return CommandState{d.medium_validated, d.medium_value, d.noise_management, d.ba_suspended};
}

std::string Fullfip2::report() const
{
    std::lock_guard<FastLock> g(impl_->lock);
    return impl_->report();
}

void Fullfip2::set_report_file(const std::string& path)
{
    std::lock_guard<FastLock> g(impl_->lock);
    impl_->report_file = path;
}

void Fullfip2::set_faults(const Fullfip2Faults& faults)
{
    // A new refuse or corrupt_page switch acts from the next command on, since begin and
    // begin_page read them as a command starts.
    std::lock_guard<FastLock> g(impl_->lock);
    impl_->faults = faults;
}

void Fullfip2::set_tap(Tap tap)
{
    std::lock_guard<FastLock> g(impl_->lock);
    impl_->tapped.store(static_cast<bool>(tap), std::memory_order_release);
    impl_->tap = std::move(tap);
}

Fullfip2Faults Fullfip2::faults() const
{
    std::lock_guard<FastLock> g(impl_->lock);
    return impl_->faults;
}

std::unique_ptr<Fullfip2> make_fullfip2(const Fullfip2Options& options)
{
    return std::make_unique<Fullfip2>(options);
}

} // namespace fipmodel
