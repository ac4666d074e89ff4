// The interface board as the PCI side sees it: one PCI function (vendor
// 0x10B5, device 0x5201) with its configuration values, its regions and the
// chips behind them: the bridge with its EEPROM, the FULLFIP2 and the FIELDUAL.
//
//   BAR 0  memory 0x80   bridge local registers (32-bit)
//   BAR 1  I/O    0x80   the same registers through I/O space
//   BAR 2  memory 0x100  FULLFIP2 user registers (8-bit, 4 bytes apart)
//   BAR 3  memory 0x100  FIELDUAL registers (8-bit)
//   BAR 4  memory 0x100  only with the extra-region fault: plain storage
//
// Settings (docs/board-model.md) come from the environment or are given by a
// test.
#pragma once

#include "fipmodel/bridge.h"
#include "fipmodel/chip.h"
#include "fipmodel/eeprom.h"
#include "fipmodel/fieldual.h"
#include "fipmodel/fullfip2.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace fipmodel {

// Switches that make failure paths reachable.
struct BoardFaults {
    bool no_function = false;      // the PCI function is not found
    bool read_did_fails = false;   // reading the device ID fails
    bool attach_fails = false;     // attaching the function fails
    unsigned map_fail_mask = 0;    // bit k: mapping the (k+1)-th memory region fails
    bool extra_region = false;     // a fourth memory region (BAR 4)
    bool no_capabilities = false;  // the function lists no capability
    bool do_stuck = false;         // EEPROM data out stuck at 1
    bool no_eeprom = false;        // no EEPROM fitted: present bit clear, data out 1
    bool stuck_busy = false;       // an EEPROM write never finishes
    bool strict_eeprom = false;    // literal bit counting in the EEPROM
    uint8_t fieldual_errors = 0;   // FIELDUAL status error bits 2..5
};

struct BoardSettings {
    int device_type = 2;           // 1..12: a typed board (256-word EEPROM)
    bool plx9050 = false;          // the 0x9050 form (64-word EEPROM, listed as type 1)
    int speed = 2;                 // speed code of the default image, 0..3
    int impedance = 0;             // impedance code of the default image, 0..1
    std::string eeprom_file;       // keeps the EEPROM across restarts; empty: in memory
    unsigned busy_reads = 2;       // polled reads that show an EEPROM write busy, at least
    unsigned eeprom_write_us = kDefaultEepromWriteUs;   // an EEPROM write cycle, microseconds
    BoardFaults faults;
};

// Reads FIP_MODEL_DEVICE_TYPE, FIP_MODEL_SPEED, FIP_MODEL_IMPEDANCE,
// FIP_MODEL_EEPROM_FILE, FIP_MODEL_EEPROM_BUSY, FIP_MODEL_EEPROM_WRITE_US and
// FIP_MODEL_FAULTS. false
// with a message in error for a value it cannot use.
bool board_settings_from_environment(BoardSettings& settings, std::string& error);

// PCI subsystem ID (EEPROM word 6) of device type 1..12.
uint16_t subsystem_id_of_type(int device_type);

// The EEPROM contents a new board comes with.
std::vector<uint16_t> default_eeprom_image(const BoardSettings& settings);

struct Bar {
    int number;
    int type;                // 1 memory, 2 I/O
    uint64_t bus_address;
    uint64_t size;
};

class Board {
public:
    static constexpr uint16_t kVendorId = 0x10B5;
    static constexpr uint16_t kDeviceId = 0x5201;
    static constexpr uint32_t kBdf = 0x0100;   // bus 1, device 0, function 0

    // Builds a board; null with a message in error when the settings or the
    // EEPROM file cannot be used. fullfip2 null: one made from the environment.
    static std::unique_ptr<Board> create(const BoardSettings& settings, std::string& error,
                                         std::unique_ptr<Fullfip2> fullfip2 = nullptr);
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    const BoardSettings& settings() const { return settings_; }
    const std::vector<Bar>& bars() const { return bars_; }
    unsigned capabilities() const { return settings_.faults.no_capabilities ? 0u : 1u; }
    uint8_t capability_id(unsigned index) const { return index == 0 ? 0x01 : 0; }
    // Configuration-space values, loaded from EEPROM words 7, 6 and 5 at power-up.
    uint16_t subsystem_vendor_id() const { return ssvid_; }
    uint16_t subsystem_id() const { return ssid_; }
    uint8_t revision_id() const { return revision_; }

    // One access through BAR bar at a byte offset within it. The controller's
    // come from one thread at a time (see Fullfip2::read); the others may come
    // from several threads, and the board orders them under its lock.
    // (The controller window is served inline: it carries nearly every access.)
    uint32_t read(int bar, uint64_t offset, unsigned width)
    {
        if (bar != kControllerBar || offset >= kControllerSize)
            return read_other(bar, offset, width);
        controller_access(width);
        return fullfip2_->read(offset, width);
    }
    void write(int bar, uint64_t offset, unsigned width, uint32_t value)
    {
        if (bar != kControllerBar || offset >= kControllerSize)
            return write_other(bar, offset, width, value);
        controller_access(width);
        fullfip2_->write(offset, width, value);
    }

    Bridge& bridge() { return *bridge_; }
    Eeprom& eeprom() { return *eeprom_; }
    Fieldual& fieldual() { return *fieldual_; }
    Fullfip2& fullfip2() { return *fullfip2_; }

    // Misuse seen by the bridge, the EEPROM, the FIELDUAL, the FULLFIP2 (see
    // Fullfip2::misuse) and the board (unmodelled offsets, wrong widths,
    // controller access while it is held in reset). A correct driver sequence
    // leaves it at zero.
    uint64_t misuse() const;
    // Reset pulses the controller took: the reset bit held for at least
    // kResetHold on the monotonic clock. A shorter one is misuse and leaves
    // the controller as it was.
    static constexpr std::chrono::microseconds kResetHold{1000};
    uint64_t reset_pulses() const { return reset_pulses_; }

    // Saves the EEPROM into its file when one is set (done after every change).
    bool save_eeprom(std::string& error);

private:
    static constexpr int kControllerBar = 2;          // the FULLFIP2 window
    static constexpr uint64_t kControllerSize = 0x100;

    Board() = default;
    const Bar* bar_of(int bar) const;
    uint32_t read_other(int bar, uint64_t offset, unsigned width);
    void write_other(int bar, uint64_t offset, unsigned width, uint32_t value);
    // Only byte accesses reach the controller, and none while it is held in reset.
    void controller_access(unsigned width)
    {
        if (in_reset_.load(std::memory_order_relaxed) || width != 1)
            misuse_.fetch_add(1, std::memory_order_relaxed);
    }
    void after_access();
    void reset_line(bool active);

    BoardSettings settings_;
    std::vector<Bar> bars_;
    std::unique_ptr<Eeprom> eeprom_;
    std::unique_ptr<Bridge> bridge_;
    std::unique_ptr<Fieldual> fieldual_;
    std::unique_ptr<Fullfip2> fullfip2_;
    std::vector<uint32_t> extra_;      // storage behind BAR 4
    uint16_t ssvid_ = 0, ssid_ = 0;
    uint8_t revision_ = 0;
    mutable std::mutex lock_;            // the bridge, its EEPROM, the FIELDUAL, BAR 4
    std::atomic<bool> in_reset_{false};
    uint64_t reset_pulses_ = 0;
    int64_t reset_since_us_ = 0;         // the model's monotonic clock
    uint64_t short_resets_ = 0;
    std::atomic<uint64_t> misuse_{0};
    uint64_t saved_changes_ = 0;
};

} // namespace fipmodel
