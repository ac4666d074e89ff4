// The board model: PCI function, regions and chips (see fipmodel/board.h).
#include "fipmodel/board.h"

#include "bus.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace fipmodel {

namespace {

constexpr uint64_t kMisuseLines = 10;   // short reset pulses reported on standard error

// The index is the device type. Entry 0 is out of reach of subsystem_id_of_type, which starts at
// 1: type 1 gives 0x5201 and type 12 gives 0x5B01.
constexpr uint16_t kSubsystemIds[13] = {0x9050, 0x5201, 0x5301, 0x5401, 0x5411, 0x5501, 0x5601,
                                        0x5701, 0x5801, 0x5901, 0x5911, 0x5A01, 0x5B01};

// Accepts a number only when it fills the whole text and lies in min to max, and leaves out
// untouched otherwise. Base 0 lets strtol read the prefix: "16" and "0x10" both give 16, while
// "010" is octal and gives 8.
bool parse_int(const char* text, long min, long max, long& out)
{
    if (text == nullptr || *text == '\0')
        return false;
    char* end = nullptr;
    // strtol reports overflow only through errno and never clears it, so a value left by an
    // earlier call would look like a failure here.
    errno = 0;
    long v = strtol(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || v < min || v > max)
        return false;
    out = v;
    return true;
}

// Adds the switches of a comma-separated list to f and stops at the first one it cannot read;
// those set before it stay set. Empty items are skipped, so an empty list or a trailing comma is
// accepted.
bool parse_faults(const std::string& list, BoardFaults& f, std::string& error)
{
    std::stringstream ss(list);
    std::string item;
    while (std::getline(ss, item, ',')) {
        if (item.empty())
            continue;
        std::string name = item, value;
        size_t eq = item.find('=');
        if (eq != std::string::npos) {
            name = item.substr(0, eq);
            value = item.substr(eq + 1);
        }
        long v = 0;
        // Only map-fail and fieldual-errors read the value behind the equals sign. Each map-fail
        // adds one bit, so "map-fail=1,map-fail=3" gives the mask 1 | 4 = 5, whereas a second
        // fieldual-errors replaces the first. A number out of range fails its condition and ends
        // in the error branch.
        if (name == "no-function") f.no_function = true;
        else if (name == "read-did") f.read_did_fails = true;
        else if (name == "attach") f.attach_fails = true;
        else if (name == "map-fail" && parse_int(value.c_str(), 1, 4, v)) f.map_fail_mask |= 1u << (v - 1);
        else if (name == "extra-region") f.extra_region = true;
        else if (name == "no-capabilities") f.no_capabilities = true;
        else if (name == "do-stuck") f.do_stuck = true;
        else if (name == "no-eeprom") f.no_eeprom = true;
        else if (name == "stuck-busy") f.stuck_busy = true;
        else if (name == "strict-eeprom") f.strict_eeprom = true;
        else if (name == "fieldual-errors" && parse_int(value.c_str(), 0, 0x3C, v)) f.fieldual_errors = static_cast<uint8_t>(v);
        else {
            error = "FIP_MODEL_FAULTS: unknown or malformed switch \"" + item + "\"";
            return false;
        }
    }
    return true;
}

// A file that cannot be opened is no error: the result is true with exists false, and
// Board::create then falls back to the default image. False is kept for a file of the wrong size,
// which must be 128 bytes for 64 words or 512 for 256.
bool load_file(const std::string& path, size_t words, std::vector<uint16_t>& out, bool& exists, std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    exists = static_cast<bool>(in);
    if (!exists)
        return true;
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() != words * 2) {
        error = "EEPROM file \"" + path + "\" holds " + std::to_string(bytes.size()) + " bytes, expected " +
                std::to_string(words * 2) + " (" + std::to_string(words) + " words, high byte first)";
        return false;
    }
    out.resize(words);
    // The casts to uint8_t keep a byte of 0x80 or more from being sign-extended where char is
    // signed: the bytes 0x90 0x50 must give 0x9050.
    for (size_t i = 0; i < words; ++i)
        out[i] = static_cast<uint16_t>((static_cast<uint8_t>(bytes[2 * i]) << 8) | static_cast<uint8_t>(bytes[2 * i + 1]));
    return true;
}

} // namespace

uint16_t subsystem_id_of_type(int device_type)
{
    return device_type >= 1 && device_type <= 12 ? kSubsystemIds[device_type] : 0;
}

// Starts from the defaults, then overrides what the environment names; a variable that is set but
// empty counts as not set. It stops at the first bad value, so after a false result s is only
// partly filled.
bool board_settings_from_environment(BoardSettings& s, std::string& error)
{
    s = BoardSettings{};
    long v = 0;
    if (const char* t = getenv("FIP_MODEL_DEVICE_TYPE"); t != nullptr && *t != '\0') {
        // Tested before the number, because 9050 would fail the range 1 to 12. The device type is
        // still given a valid value.
        if (strcmp(t, "9050") == 0 || strcmp(t, "0x9050") == 0) {
            s.plx9050 = true;
            s.device_type = 1;
        } else if (parse_int(t, 1, 12, v)) {
            s.device_type = static_cast<int>(v);
        } else {
            error = std::string("FIP_MODEL_DEVICE_TYPE: \"") + t + "\" is neither 1 to 12 nor 9050";
            return false;
        }
    }
    if (const char* t = getenv("FIP_MODEL_SPEED"); t != nullptr && *t != '\0') {
        if (!parse_int(t, 0, 3, v)) {
            error = std::string("FIP_MODEL_SPEED: \"") + t + "\" is not a speed code 0 to 3";
            return false;
        }
        s.speed = static_cast<int>(v);
    }
    if (const char* t = getenv("FIP_MODEL_IMPEDANCE"); t != nullptr && *t != '\0') {
        if (!parse_int(t, 0, 1, v)) {
            error = std::string("FIP_MODEL_IMPEDANCE: \"") + t + "\" is not an impedance code 0 or 1";
            return false;
        }
        s.impedance = static_cast<int>(v);
    }
    if (const char* t = getenv("FIP_MODEL_EEPROM_FILE"); t != nullptr)
        s.eeprom_file = t;
    if (const char* t = getenv("FIP_MODEL_EEPROM_BUSY"); t != nullptr && *t != '\0') {
        if (!parse_int(t, 0, 1000000, v)) {
            error = std::string("FIP_MODEL_EEPROM_BUSY: \"") + t + "\" is not a count 0 to 1000000";
            return false;
        }
        s.busy_reads = static_cast<unsigned>(v);
    }
    if (const char* t = getenv("FIP_MODEL_EEPROM_WRITE_US"); t != nullptr && *t != '\0') {
        if (!parse_int(t, 0, 10000000, v)) {
            error = std::string("FIP_MODEL_EEPROM_WRITE_US: \"") + t + "\" is not a time 0 to 10000000 (microseconds)";
            return false;
        }
        s.eeprom_write_us = static_cast<unsigned>(v);
    }
    if (const char* t = getenv("FIP_MODEL_FAULTS"); t != nullptr)
        return parse_faults(t, s.faults, error);
    return true;
}

// Builds the content of a new part, 64 words for the 9050 and 256 otherwise. Words not set below
// keep 0xFFFF.
std::vector<uint16_t> default_eeprom_image(const BoardSettings& s)
{
    const bool small = s.plx9050;
    std::vector<uint16_t> w(small ? 64 : 256, 0xFFFF);
    // Speed codes 0, 1, 2 become 1, 2, 3, and code 3 stays at 3 so that the field keeps to two
    // bits. With speed 1 and impedance 1 the word is 0x0004 | 0x0010 | 0x2000 = 0x2014.
    int speed_bits = s.speed + 1 > 3 ? 3 : s.speed + 1;
    uint16_t conf_low = static_cast<uint16_t>((speed_bits << 1) | ((s.impedance & 3) << 4) | (1 << 13));  // version 1.0.0
    w[0] = Board::kDeviceId;
    w[1] = Board::kVendorId;
    w[5] = 0x0001;
    w[6] = small ? 0x9050 : subsystem_id_of_type(s.device_type);
    w[7] = Board::kVendorId;
    // Must agree with the image size, since Board::create refuses a 64-word image whose code is
    // not 0 and a 256-word image whose code is not 1.
    w[56] = small ? 0x0000 : 0x0001;  // EEPROM address width code
    w[57] = conf_low;
    const unsigned product = small ? 62 : 94;
    // The number is stored with its lowest byte first: 78 56 34 12 gives the words 0x7856 and
    // 0x3412.
    w[product] = 0x7856;  // product number 0x12345678
    w[product + 1] = 0x3412;
    if (!small) {
        w[88] = static_cast<uint16_t>((s.speed << 8) | s.impedance);
        w[89] = 0x0001;
        w[90] = 0x0000;
    }
    return w;
}

// Checks the settings, gets the EEPROM content, then builds the parts in the order they need each
// other. On failure it returns null with the reason in error. A controller passed in is taken
// over; without one, the environment decides which is made.
std::unique_ptr<Board> Board::create(const BoardSettings& settings, std::string& error,
                                     std::unique_ptr<Fullfip2> fullfip2)
{
    if (!settings.plx9050 && (settings.device_type < 1 || settings.device_type > 12)) {
        error = "device type " + std::to_string(settings.device_type) + " is not 1 to 12";
        return nullptr;
    }
    if (settings.speed < 0 || settings.speed > 3 || settings.impedance < 0 || settings.impedance > 1) {
        error = "speed code 0 to 3 and impedance code 0 or 1 expected";
        return nullptr;
    }
    std::unique_ptr<Board> b(new Board);
    b->settings_ = settings;
    const size_t words = settings.plx9050 ? 64 : 256;
    std::vector<uint16_t> image;
    bool exists = false;
    if (!settings.eeprom_file.empty() && !load_file(settings.eeprom_file, words, image, exists, error))
        return nullptr;
    // Reached without an image in two cases: no path was given, or the path names a file that
    // could not be opened. In the second case the image is also written out further down.
    if (!exists)
        image = default_eeprom_image(settings);
    // The driver sends as many address bits as the width code of words 56/57
    // says; a part of another size would shift every bit it reads.
    const unsigned code = image[56] & 3u;
    if ((words == 64 && code != 0) || (words == 256 && code != 1)) {
        error = "EEPROM image: address width code " + std::to_string(code) + " in word 56 does not fit a " +
                std::to_string(words) + "-word part";
        return nullptr;
    }
    EepromOptions eo;
    eo.busy_reads = settings.busy_reads;
    eo.write_us = settings.eeprom_write_us;
    eo.stuck_busy = settings.faults.stuck_busy;
    eo.strict = settings.faults.strict_eeprom;
    eo.do_stuck = settings.faults.do_stuck;
    // The image is moved away here, so the width code had to be read before, and the identifiers
    // below are taken from the part itself. A loaded file therefore decides them, not the device
    // type of the settings.
    b->eeprom_ = std::make_unique<Eeprom>(std::move(image), eo);
    b->ssvid_ = b->eeprom_->word(7);
    b->ssid_ = b->eeprom_->word(6);
    b->revision_ = static_cast<uint8_t>(b->eeprom_->word(5) & 0xFF);
    b->fullfip2_ = fullfip2 ? std::move(fullfip2) : make_fullfip2_from_environment();
    // The callback keeps a plain pointer to the board. It stays valid when b is returned, as
    // moving a unique_ptr does not move the object, and the board owns the bridge that holds the
    // callback. The controller is already in place, because reset_line calls it.
    Board* raw = b.get();
    b->bridge_ = std::make_unique<Bridge>(*b->eeprom_, !settings.faults.no_eeprom,
                                          [raw](bool active) { raw->reset_line(active); });
    b->fieldual_ = std::make_unique<Fieldual>();
    b->fieldual_->set_error_bits(settings.faults.fieldual_errors);
    b->bars_ = {{0, 1, 0xFEB00000u, Bridge::kSize},
                {1, 2, 0x0000E000u, Bridge::kSize},
                {kControllerBar, 1, 0xFEB01000u, kControllerSize},
                {3, 1, 0xFEB02000u, Fieldual::kSize}};
    // The region's 0x100 bytes are backed by 64 words, so each aligned offset below the size has
    // its word: 0xFC / 4 = 63.
    if (settings.faults.extra_region) {
        b->bars_.push_back({4, 1, 0xFEB03000u, 0x100});
        b->extra_.assign(0x100 / 4, 0);
    }
    if (!settings.eeprom_file.empty() && !exists && !b->save_eeprom(error))
        return nullptr;
    // The image as it stands now counts as saved; otherwise after_access could rewrite the file on
    // the first bridge write without any change.
    b->saved_changes_ = b->eeprom_->changes();
    return b;
}

Board::~Board() = default;

// Returns a pointer into bars_, or null for a number that is not listed. The direct lookup needs
// position and number to agree; the search covers a list where they do not.
const Bar* Board::bar_of(int bar) const
{
    // The regions are listed in the order of their numbers.
    if (bar >= 0 && static_cast<size_t>(bar) < bars_.size() && bars_[static_cast<size_t>(bar)].number == bar)
        return &bars_[static_cast<size_t>(bar)];
    for (const Bar& r : bars_)
        if (r.number == bar)
            return &r;
    return nullptr;
}

// An unknown region or an offset past its end counts as misuse and reads as 0. That check runs
// before the lock is taken, so the counter is atomic. Regions 0 and 1 lead to the same bridge
// registers.
uint32_t Board::read_other(int bar, uint64_t offset, unsigned width)
{
    const Bar* r = bar_of(bar);
    if (r == nullptr || offset >= r->size) {
        misuse_.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    std::lock_guard<std::mutex> g(lock_);
    switch (bar) {
    case 0:
    case 1:
        return bridge_->read(offset, width);
    case 3:
        return fieldual_->read(offset, width);
    default:
        // The extra region takes aligned 32-bit accesses only: offset 0x10 is word 4, while 0x12
        // counts as misuse.
        if (width != 4 || (offset & 3) != 0) {
            misuse_.fetch_add(1, std::memory_order_relaxed);
            return 0;
        }
        return extra_[offset / 4];
    }
}

void Board::write_other(int bar, uint64_t offset, unsigned width, uint32_t value)
{
    const Bar* r = bar_of(bar);
    if (r == nullptr || offset >= r->size) {
        misuse_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    std::lock_guard<std::mutex> g(lock_);
    switch (bar) {
    case 0:
    case 1:
        bridge_->write(offset, width, value);
        // A bridge write can change the EEPROM, so the file is brought up to date before the lock
        // is released.
        after_access();
        return;
    case 3:
        fieldual_->write(offset, width, value);
        return;
    default:
        if (width != 4 || (offset & 3) != 0)
            misuse_.fetch_add(1, std::memory_order_relaxed);
        else
            extra_[offset / 4] = value;
        return;
    }
}

// Called under the board's lock, with each change of the reset bit.
void Board::reset_line(bool active)
{
    const int64_t now = monotonic_us();
    if (active) {
        reset_since_us_ = now;
        fullfip2_->set_reset_line(true);
        in_reset_.store(true, std::memory_order_relaxed);
        return;
    }
    // The length of the pulse is known only when the bit is cleared, so the decision falls here. A
    // pulse of exactly kResetHold is long enough, and the controller is told the verdict together
    // with the release.
    const int64_t held_us = now - reset_since_us_;
    const bool taken = held_us >= kResetHold.count();
    fullfip2_->set_reset_line(false, taken);
    in_reset_.store(false, std::memory_order_relaxed);
    if (taken) {
        ++reset_pulses_;
        return;
    }
    // Each short pulse counts as misuse, but only the first ten print a line, so a program that
    // repeats the mistake does not flood standard error.
    misuse_.fetch_add(1, std::memory_order_relaxed);
    if (short_resets_++ < kMisuseLines)
        fprintf(stderr, "fipmodel: misuse: reset bit cleared %lld us after it was set (less than %lld us: the "
                        "controller did not restart)\n",
                static_cast<long long>(held_us),
                static_cast<long long>(kResetHold.count()));
}

// Saves the image when the change count has moved since the last save. Nobody is there to take an
// error, so it is printed and the access itself goes on.
void Board::after_access()
{
    if (eeprom_->changes() == saved_changes_ || settings_.eeprom_file.empty())
        return;
    std::string error;
    if (!save_eeprom(error))
        fprintf(stderr, "board model: %s\n", error.c_str());
}

bool Board::save_eeprom(std::string& error)
{
    // Noted before the file is written, so a failing save is not tried again at each bridge write
    // but only after the next change.
    saved_changes_ = eeprom_->changes();
    if (settings_.eeprom_file.empty())
        return true;
    // The image goes to a second file that then replaces the first by rename, so a write that
    // fails half-way leaves the old content in place. The inner block closes the stream before the
    // rename.
    std::string tmp = settings_.eeprom_file + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        for (uint16_t w : eeprom_->words()) {
            char pair[2] = {static_cast<char>(w >> 8), static_cast<char>(w & 0xFF)};
            out.write(pair, 2);
        }
        // The stream buffers, so a full disk may show only at the flush; testing out earlier would
        // miss it.
        out.flush();
        if (!out) {
            error = "cannot write the EEPROM file \"" + tmp + "\"";
            return false;
        }
    }
    if (rename(tmp.c_str(), settings_.eeprom_file.c_str()) != 0) {
        error = "cannot replace the EEPROM file \"" + settings_.eeprom_file + "\": " + strerror(errno);
        return false;
    }
    return true;
}

// Adds the board's own count to those of its parts. It takes lock_, which is not recursive, so
// code already running under the lock, such as reset_line, must not call it.
uint64_t Board::misuse() const
{
    std::lock_guard<std::mutex> g(lock_);
    return misuse_.load(std::memory_order_relaxed) + bridge_->misuse() + eeprom_->misuse() + fieldual_->misuse() +
           fullfip2_->misuse();
}

} // namespace fipmodel
