// The bridge's serial configuration EEPROM at pin level: a three-wire part of
// 16-bit words, driven through chip select, clock and data in, answering on
// data out. Instructions are decoded the tolerant way unless `strict` is set:
// a write's data is the last 16 bits it carried and its address the bits
// before them, so that 8 address bits reach a 64-word part as well.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fipmodel {

// A serial EEPROM's self-timed write cycle: the common three-wire parts take
// up to 5 ms to program a word (about 2 ms typically), and a driver must poll
// for ready rather than count on it.
constexpr unsigned kDefaultEepromWriteUs = 5000;

struct EepromOptions {
    unsigned write_us = kDefaultEepromWriteUs;   // write cycle on the monotonic clock, in microseconds
    unsigned busy_reads = 2;   // polled reads that show busy after a write, at least
    bool stuck_busy = false;   // a write never finishes
    bool strict = false;       // count address bits literally (shows the hazard of the 8-bit write address)
    bool do_stuck = false;     // data out reads 1 whatever happens
};

class Eeprom {
public:
    // words.size() is 64 (6-bit addresses) or 256 (8-bit addresses).
    Eeprom(std::vector<uint16_t> words, const EepromOptions& options);

    // Levels of the three output lines after a write of the control register.
    // Chip select is taken first, then the clock edge.
    void set_lines(bool cs, bool sk, bool di);
    // Data out as a read of the control register sees it (a read while busy
    // counts down the polls of the busy period).
    bool data_out();
    // A write cycle is in progress: instructions are ignored until it ends.
    bool busy() const;

    unsigned size() const { return static_cast<unsigned>(words_.size()); }
    unsigned address_bits() const { return size() == 64 ? 6 : 8; }
    unsigned write_us() const { return options_.write_us; }
    bool write_enabled() const { return we_; }
    uint16_t word(unsigned index) const { return words_.at(index % size()); }
    void set_word(unsigned index, uint16_t value) { words_.at(index % size()) = value; }
    const std::vector<uint16_t>& words() const { return words_; }

    // Number of completed word changes (write, erase, write all, erase all).
    uint64_t changes() const { return changes_; }
    // Bits clocked in beyond what an instruction can hold.
    uint64_t misuse() const { return misuse_; }

private:
    enum class Phase { Off, WaitStart, Opcode, Addr, Out, Collect };
    void clock(bool di);
    void execute();

    std::vector<uint16_t> words_;
    EepromOptions options_;
    bool cs_ = false, sk_ = false;
    bool we_ = false;
    unsigned busy_left_ = 0;
    bool busy_forever_ = false;
    int64_t ready_at_us_ = 0;   // end of the write cycle, on the model's monotonic clock
    Phase phase_ = Phase::Off;
    unsigned op_ = 0, n_ = 0, addr_ = 0, k_ = 0;
    bool out_ = true;
    std::vector<bool> bits_;
    uint64_t changes_ = 0;
    uint64_t misuse_ = 0;
};

} // namespace fipmodel
