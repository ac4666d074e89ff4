// FULLFIP2 controller model (first cut: registers, memory and reset).
#include "fipmodel/fullfip2.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace fipmodel {

struct Fullfip2::Impl {
    mutable std::mutex lock;
    std::vector<uint16_t> memory = std::vector<uint16_t>(kMemoryWords, 0);
    Fullfip2Options options;
    Fullfip2Faults faults;
    bool reset_line = false;
    bool started = false;
    uint8_t ustate = 0, uflags = 0, varstate = 0;
    uint16_t size = 0, key = 0, time = 0;
    uint8_t uswitch = 0;

    void reset()
    {
        started = false;
        ustate = uflags = varstate = 0;
        size = key = time = 0;
        uswitch = 0;
    }
};

Fullfip2::Fullfip2(const Fullfip2Options& options) : impl_(std::make_unique<Impl>())
{
    impl_->options = options;
}

Fullfip2::~Fullfip2() = default;

uint32_t Fullfip2::read(uint64_t offset, unsigned /*width*/)
{
    std::lock_guard<std::mutex> g(impl_->lock);
    switch (offset & 0xFF) {
    case kRegUcom: return impl_->ustate;
    case kRegUswitch: return impl_->uflags;
    case kRegKeyHigh: return impl_->varstate;
    case kRegKeyLow: return impl_->size & 0xFF;
    case kRegTimeHigh: return impl_->size >> 8;
    default: return 0;
    }
}

void Fullfip2::write(uint64_t offset, unsigned /*width*/, uint32_t value)
{
    std::lock_guard<std::mutex> g(impl_->lock);
    uint8_t v = static_cast<uint8_t>(value);
    switch (offset & 0xFF) {
    case kRegUswitch: impl_->uswitch = v; break;
    case kRegKeyHigh: impl_->key = static_cast<uint16_t>((impl_->key & 0x00FF) | (v << 8)); break;
    case kRegKeyLow: impl_->key = static_cast<uint16_t>((impl_->key & 0xFF00) | v); break;
    case kRegTimeHigh: impl_->time = static_cast<uint16_t>((impl_->time & 0x00FF) | (v << 8)); break;
    case kRegTimeLow: impl_->time = static_cast<uint16_t>((impl_->time & 0xFF00) | v); break;
    default: break;
    }
}

void Fullfip2::set_reset_line(bool active)
{
    std::lock_guard<std::mutex> g(impl_->lock);
    if (impl_->reset_line && !active)
        impl_->reset();
    impl_->reset_line = active;
}

bool Fullfip2::reset_line() const
{
    std::lock_guard<std::mutex> g(impl_->lock);
    return impl_->reset_line;
}

uint16_t Fullfip2::memory_word(uint32_t address) const
{
    std::lock_guard<std::mutex> g(impl_->lock);
    return address < kMemoryWords ? impl_->memory[address] : 0;
}

void Fullfip2::set_memory_word(uint32_t address, uint16_t value)
{
    std::lock_guard<std::mutex> g(impl_->lock);
    if (address < kMemoryWords)
        impl_->memory[address] = value;
}

bool Fullfip2::started() const
{
    std::lock_guard<std::mutex> g(impl_->lock);
    return impl_->started;
}

int Fullfip2::station() const { return -1; }

uint16_t Fullfip2::ba_status() const { return 0; }

void Fullfip2::set_faults(const Fullfip2Faults& faults)
{
    std::lock_guard<std::mutex> g(impl_->lock);
    impl_->faults = faults;
}

Fullfip2Faults Fullfip2::faults() const
{
    std::lock_guard<std::mutex> g(impl_->lock);
    return impl_->faults;
}

std::unique_ptr<Fullfip2> make_fullfip2(const Fullfip2Options& options)
{
    return std::make_unique<Fullfip2>(options);
}

Fullfip2Options fullfip2_options_from_environment()
{
    return {};
}

} // namespace fipmodel
