// The FULLFIP2 protocol controller of the board model: a state machine driven by
// reads and writes of its byte registers, with its own 0x20000-word memory, its
// queues and its events. It reads the configuration the host writes into its
// memory and never runs microcode. Started controllers exchange their traffic
// over an emulated bus (fipmodel/bus.h).
#pragma once

#include "fipmodel/chip.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace fipmodel {

class Medium;

// Switches that make the driver's failure paths reachable.
struct Fullfip2Faults {
    bool never_sv = false;       // SV never rises once a command code is written
    bool stay_busy = false;      // BUSY stays set, also after UCOM 0
    int size_override = -1;      // >= 0: SIZE reads this value during every command
    uint8_t refuse = 0;          // non-zero: every command is answered with this status
    int corrupt_page = -1;       // >= 0: this page reads back (R_PHY) with its first byte changed;
                                 // the memory keeps what was written
    bool never_op = false;       // UFLAGS bit 0 (OP) never rises after a START
};

// Polls of USTATE during which SV, FR and EOC stay clear after what raises them
// (a command code, a FIFO that has been emptied or filled, the last timer
// byte), and during which BUSY stays set after UCOM 0, unless set otherwise.
inline constexpr unsigned kDefaultFlagDelay = 1;
inline constexpr unsigned kMaxFlagDelay = 1000;
// Bytes the controller's FIFO holds: after each run of that many bytes of a
// transfer, FR stays clear for the delay above (1: after every byte).
inline constexpr unsigned kDefaultFifoDepth = 8;
inline constexpr unsigned kMaxFifoDepth = 128;

struct Fullfip2Options {
    // The bus this controller joins when it starts. Null: a private bus of its own.
    std::shared_ptr<Medium> medium;
    // Station number on the bus (0 .. kMaxStations-1); -1 takes the first free one.
    int station = -1;
    // Fault switches the controller starts with.
    Fullfip2Faults faults;
    // Polls of USTATE before SV, FR and EOC show, and with BUSY after UCOM 0
    // (0 to kMaxFlagDelay).
    unsigned flag_delay = kDefaultFlagDelay;
    // Bytes of the FIFO (1 to kMaxFifoDepth).
    unsigned fifo_depth = kDefaultFifoDepth;
};

class Fullfip2 final : public Chip {
public:
    static constexpr uint32_t kMemoryWords = 0x20000;
    static constexpr uint32_t kPageWords = 64;

    // Register offsets within the window (only the low 8 bits of an offset count).
    static constexpr uint8_t kRegUcom = 0x00;      // write UCOM, read USTATE
    static constexpr uint8_t kRegUswitch = 0x04;   // write USWITCH, read UFLAGS
    static constexpr uint8_t kRegKeyHigh = 0x08;   // write KEY high, read VARSTATE
    static constexpr uint8_t kRegKeyLow = 0x0C;    // write KEY low, read SIZE low
    static constexpr uint8_t kRegTimeHigh = 0x10;  // write TIME high, read SIZE high
    static constexpr uint8_t kRegTimeLow = 0x14;   // write TIME low
    static constexpr uint8_t kRegFifo = 0x1C;      // FIFO both ways

    static constexpr uint8_t kBusy = 0x80;
    static constexpr uint8_t kEoc = 0x40;
    static constexpr uint8_t kIrq = 0x20;
    static constexpr uint8_t kSv = 0x10;
    static constexpr uint8_t kFr = 0x08;

    explicit Fullfip2(const Fullfip2Options& options = {});
    ~Fullfip2() override;
    Fullfip2(const Fullfip2&) = delete;
    Fullfip2& operator=(const Fullfip2&) = delete;

    // The register path. Register accesses come from one thread at a time (the
    // driver's dispatch thread): the registers, the command in progress and its
    // FIFO belong to it, and the controller's lock is taken only where a command
    // touches what the bus thread or the accessors below share (its start, the
    // completion of its transfer), or for every access while a tap is set.
    uint32_t read(uint64_t offset, unsigned width) override;
    void write(uint64_t offset, unsigned width, uint32_t value) override;

    // Accesses a correct driver never makes: a command code written while BUSY
    // shows (it is ignored) or outside the command set, VARSTATE or SIZE read
    // during a command before a poll showed SV, VARSTATE of a variable, event or
    // message command read less than 10 us after that poll, the timer test's
    // VARSTATE or UCOM 0 before a poll showed EOC, a FIFO byte moved before a
    // poll showed FR (a byte written then is lost), a FIFO read past the data
    // or outside a command, a FIFO write outside a command. The first few are
    // also reported on standard error ("fipmodel: misuse: ...").
    uint64_t misuse() const;

    // The board's reset line (bridge control register bit 30), active while set.
    // The controller resets when the line is released; its memory is kept. A
    // release with restart false is a pulse the controller does not take (the
    // board's was too short): it goes on as before.
    void set_reset_line(bool active, bool restart = true);
    bool reset_line() const;

    // Controller memory, one 16-bit word per address (for tests and diagnostics).
    uint16_t memory_word(uint32_t address) const;
    void set_memory_word(uint32_t address, uint16_t value);

    bool started() const;          // a START succeeded since the last reset
    int station() const;           // station number on the bus, -1 before START
    uint16_t ba_status() const;    // bus arbiter state as GET_MEDIUM reports it

    // What the commands have set since the last reset (tests): the medium
    // validation value (0xE0, whose channel bits 0 and 2 the medium record
    // reports as active), noise management (0xE1), and whether the bus arbiter
    // is suspended (by SUSPEND, until CONTINUE_BA or the suspension's time).
    struct CommandState {
        bool medium_validated = false;
        uint16_t medium_value = 0;
        bool noise_management = false;
        bool ba_suspended = false;
    };
    CommandState command_state() const;

    // What the controller finds in its memory, as text, one item a line
    // (docs/bus.md, "What the controller reports"): its variables, messaging
    // channels, segments and arbiter programs.
    std::string report() const;
    // Non-empty: at every START the controller writes its report() to this file.
    void set_report_file(const std::string& path);

    // Between register accesses only (from the thread that makes them).
    void set_faults(const Fullfip2Faults& faults);
    Fullfip2Faults faults() const;

    // Sees every register access (tests): for a write the value written, for a
    // read the value read, which the tap may replace. Runs under the controller's
    // lock: it must not call back into the controller. Empty: no tap.
    using Tap = std::function<uint8_t(bool write, uint8_t offset, uint8_t value)>;
    void set_tap(Tap tap);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

std::unique_ptr<Fullfip2> make_fullfip2(const Fullfip2Options& options = {});

// The model settings of the controller, from the environment (docs/bus.md):
//   FIP_MODEL_BUS = "<station>@<medium file>" or "<medium file>" names the
//   boards of several driver processes to each other. Absent or empty: the
//   controller is alone on a private bus.
//   FIP_MODEL_CONTROLLER_FAULTS = a comma-separated list of "never-sv",
//   "stay-busy", "size=<n>", "refuse=<status>", "corrupt-page=<page>",
//   "never-op".
//   FIP_MODEL_CONTROLLER_REPORT = the file the controller writes its report()
//   to at every START.
//   FIP_MODEL_FLAG_DELAY = polls before SV, FR and EOC show, and with BUSY
//   after UCOM 0 (0 to 1000).
//   FIP_MODEL_FIFO_DEPTH = bytes of the FIFO (1 to 128).
// An unusable value is reported on standard error and ignored (private bus, no
// faults). With bus_error given, a FIP_MODEL_BUS the model cannot use (a
// station number that is not 0 to 7, a file it cannot use, a station of that
// number already on the bus, a full bus) is put there instead, and no medium
// is set.
Fullfip2Options fullfip2_options_from_environment(std::string* bus_error = nullptr);
// A controller with the settings above, writing its report to the file
// FIP_MODEL_CONTROLLER_REPORT names (if set). Null, with bus_error given and
// filled, for a bus setting the model cannot use.
std::unique_ptr<Fullfip2> make_fullfip2_from_environment(std::string* bus_error = nullptr);

} // namespace fipmodel
