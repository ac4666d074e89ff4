// Serial EEPROM of the board model (see fipmodel/eeprom.h).
#include "fipmodel/eeprom.h"

#include "bus.h"

#include <utility>

namespace fipmodel {

// Emulates a serial EEPROM at the level of its lines: the caller drives select, clock and data in
// through set_lines and samples the answer with data_out. Rising clock edges feed a phase machine
// that takes a start bit, a two-bit opcode, then either an address to read from or a string of
// collected bits. Collected instructions run only when select drops, and a change to the words
// starts a busy period that the next selection can poll.
Eeprom::Eeprom(std::vector<uint16_t> words, const EepromOptions& options)
    : words_(std::move(words)), options_(options)
{
    // Addresses are reduced modulo the size, so an empty image becomes 64 erased words.
    if (words_.empty())
        words_.assign(64, 0xFFFF);
}

void Eeprom::set_lines(bool cs, bool sk, bool di)
{
    // Select is handled before the clock, so a call raising both lines already clocks its bit, and
    // one dropping select clocks none.
    if (cs != cs_) {
        if (cs) {
            phase_ = Phase::WaitStart;
        } else {
            if (phase_ == Phase::Collect)
                execute();
            phase_ = Phase::Off;
        }
        cs_ = cs;
    }
    if (sk && !sk_ && cs_)
        clock(di);
    sk_ = sk;
}

void Eeprom::clock(bool di)
{
    const unsigned d = di ? 1u : 0u;
    switch (phase_) {
    case Phase::WaitStart:
        // Leading zeros, and a start bit while busy, are ignored.
        if (di && !busy()) {
            phase_ = Phase::Opcode;
            op_ = 0;
            n_ = 0;
        }
        break;
    case Phase::Opcode:
        op_ = op_ * 2 + d;
        if (++n_ == 2) {
            n_ = 0;
            if (op_ == 2) {
                phase_ = Phase::Addr;
                addr_ = 0;
            } else {
                phase_ = Phase::Collect;
                bits_.clear();
            }
        }
        break;
    case Phase::Addr:
        addr_ = addr_ * 2 + d;
        if (++n_ == address_bits()) {
            addr_ %= size();
            k_ = 0;
            out_ = false;  // the dummy bit in front of the data
            phase_ = Phase::Out;
        }
        break;
    case Phase::Out: {
        // k_ counts bits across words, so a read runs on and wraps at the end: from address 5, k_
        // = 17 gives word 6, bit 14.
        unsigned w = (addr_ + k_ / 16) % size();
        out_ = ((words_[w] >> (15 - k_ % 16)) & 1u) != 0;
        ++k_;
        break;
    }
    case Phase::Collect:
        if (bits_.size() < 64)
            bits_.push_back(di);
        else
            ++misuse_;
        break;
    case Phase::Off:
        break;
    }
}

bool Eeprom::busy() const
{
    return busy_forever_ || busy_left_ > 0 ||
           (options_.write_us > 0 && monotonic_us() < ready_at_us_);
}

bool Eeprom::data_out()
{
    if (options_.do_stuck || !cs_)
        return true;  // released line, pulled up
    switch (phase_) {
    case Phase::WaitStart:
        if (!busy())
            return true;
        // Polling itself uses up the busy count: with busy_left_ at 3 and no write time, three
        // reads return low and the fourth high.
        if (busy_left_ > 0)
            --busy_left_;
        return false;
    case Phase::Out:
        return out_;
    default:
        return true;
    }
}

void Eeprom::execute()
{
    const size_t len = bits_.size();
    const unsigned a = address_bits();
    auto number = [this](size_t from, size_t count) {
        unsigned v = 0;
        for (size_t i = from; i < from + count; ++i)
            v = v * 2 + (bits_[i] ? 1u : 0u);
        return v;
    };
    auto busy = [this] {
        busy_left_ = options_.busy_reads;
        ready_at_us_ = monotonic_us() + options_.write_us;
        if (options_.stuck_busy)
            busy_forever_ = true;
        ++changes_;
    };
    if (op_ == 0) {
        // Extended instructions: the first two address bits tell them apart.
        if (len < 2 || (options_.strict && len < a))
            return;
        unsigned sub = number(0, 2);
        if (sub == 3) {
            we_ = true;
        } else if (sub == 0) {
            we_ = false;
        } else if (sub == 2) {
            if (we_) {
                words_.assign(words_.size(), 0xFFFF);
                busy();
            }
        } else {
            // Strict needs a full address field before the data; otherwise 2 + 16 bits suffice.
            size_t need = options_.strict ? a + 16 : 18;
            if (we_ && len >= need) {
                uint16_t data = static_cast<uint16_t>(options_.strict ? number(a, 16) : number(len - 16, 16));
                words_.assign(words_.size(), data);
                busy();
            }
        }
        return;
    }
    if (op_ == 1) {  // write
        if (len < a + 16)
            return;
        // With a = 6 and 24 bits collected, strict takes address bits 0-5 and data 6-21; otherwise
        // the last 16 are data and the first 8 address.
        unsigned addr = options_.strict ? number(0, a) : number(0, len - 16);
        uint16_t data = static_cast<uint16_t>(options_.strict ? number(a, 16) : number(len - 16, 16));
        // Without a prior write enable the instruction is dropped silently, with no busy period.
        if (we_) {
            words_[addr % size()] = data;
            busy();
        }
        return;
    }
    if (op_ == 3) {  // erase
        if (len < a)
            return;
        unsigned addr = options_.strict ? number(0, a) : number(0, len);
        if (we_) {
            words_[addr % size()] = 0xFFFF;
            busy();
        }
    }
}

} // namespace fipmodel
