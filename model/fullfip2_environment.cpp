// FULLFIP2 controller model: the settings it takes from the environment (its
// fault switches, flag delay, FIFO depth, bus and report file).
#include "fipmodel/fullfip2.h"

#include "fipmodel/bus.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace fipmodel {

namespace {

// Reads a comma-separated list of switches: "never-sv,size=0x20" sets never_sv and a size_override
// of 32. It stops at the first item it cannot use, with the earlier ones already set in f, so the
// caller parses into a fresh object and copies it only on success.
bool parse_controller_faults(const std::string& list, Fullfip2Faults& f)
{
    size_t start = 0;
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // After the last item start passes the end, which ends the loop. An empty list or a
        // trailing comma gives one empty item, which is skipped.
        start = comma == std::string::npos ? list.size() + 1 : comma + 1;
        if (item.empty())
            continue;
        size_t eq = item.find('=');
        std::string name = item.substr(0, eq);
        // Stays -1 when there is no value, so a bare "size" or "refuse" fails its range test
        // below.
        long value = -1;
        if (eq != std::string::npos) {
            std::string text = item.substr(eq + 1);
            char* end = nullptr;
            // Base 0 takes decimal, 0x hexadecimal and octal with a leading 0.
            value = std::strtol(text.c_str(), &end, 0);
            if (text.empty() || *end != '\0')
                return false;
        }
        if (name == "never-sv" && eq == std::string::npos)
            f.never_sv = true;
        else if (name == "stay-busy" && eq == std::string::npos)
            f.stay_busy = true;
        else if (name == "never-op" && eq == std::string::npos)
            f.never_op = true;
        else if (name == "size" && value >= 0 && value <= 0xFFFF)
            f.size_override = static_cast<int>(value);
        else if (name == "refuse" && value >= 0x80 && value <= 0xFF)
            f.refuse = static_cast<uint8_t>(value);
        else if (name == "corrupt-page" && value >= 0 && value < static_cast<long>(Fullfip2::kMemoryWords / Fullfip2::kPageWords))
            f.corrupt_page = static_cast<int>(value);
        else
            return false;
    }
    return true;
}

} // namespace

namespace {

// A count from the environment, min to max in decimal; anything else is
// reported and leaves value as it was.
void environment_count(const char* name, unsigned min, unsigned max, const char* unit, unsigned& value)
{
    const char* text = std::getenv(name);
    if (text == nullptr)
        return;
    char* end = nullptr;
    unsigned long n = std::strtoul(text, &end, 10);
    // The first character must be a digit because strtoul would also take spaces or a sign. A
    // number too large for it comes back as ULONG_MAX and fails the upper limit.
    if (*text >= '0' && *text <= '9' && *end == '\0' && n >= min && n <= max)
        value = static_cast<unsigned>(n);
    else
        std::fprintf(stderr, "fipmodel: %s: cannot use \"%s\"; %u %s\n", name, text, value, unit);
}

} // namespace

// The faults and counts are read before the bus, so they are kept even when the bus setting cannot
// be used. In that case medium stays null and the Fullfip2 constructor creates a private one.
Fullfip2Options fullfip2_options_from_environment(std::string* bus_error)
{
    Fullfip2Options options;
    // A bus setting the model cannot use: the caller's error, or the board
    // alone on its own bus.
    auto unusable_bus = [&](const std::string& why) {
        if (bus_error)
            *bus_error = why;
        else
            std::fprintf(stderr, "fipmodel: FIP_MODEL_BUS: %s; the board is alone on its bus\n", why.c_str());
        return options;
    };
    if (const char* faults = std::getenv("FIP_MODEL_CONTROLLER_FAULTS")) {
        Fullfip2Faults f;
        if (parse_controller_faults(faults, f))
            options.faults = f;
        else
            std::fprintf(stderr, "fipmodel: FIP_MODEL_CONTROLLER_FAULTS: cannot use \"%s\"; no faults\n", faults);
    }
    environment_count("FIP_MODEL_FLAG_DELAY", 0, kMaxFlagDelay, "polls", options.flag_delay);
    environment_count("FIP_MODEL_FIFO_DEPTH", 1, kMaxFifoDepth, "bytes", options.fifo_depth);
    const char* setting = std::getenv("FIP_MODEL_BUS");
    if (!setting || !*setting)
        return options;
    std::string text(setting);
    std::string path = text;
    int station = -1;
    // The setting is a path, or a station number and a path: "3@name" asks for station 3 on the
    // bus "name". The first @ separates them, and without one station stays -1.
    size_t at = text.find('@');
    if (at != std::string::npos) {
        std::string number = text.substr(0, at);
        path = text.substr(at + 1);
        char* end = nullptr;
        long n = std::strtol(number.c_str(), &end, 10);
        if (number.empty() || *end != '\0' || n < 0 || n >= kMaxStations)
            return unusable_bus("the station number must be 0 to " + std::to_string(kMaxStations - 1) + ": " +
                                setting);
        station = static_cast<int>(n);
    }
    std::string error;
    std::shared_ptr<Medium> medium = Medium::open_shared(path, &error);
    if (!medium)
        return unusable_bus(error);
    // Asked here so that a station that cannot join is reported at creation, not only when START
    // is refused.
    if (!medium->can_join(station, &error))
        return unusable_bus(error + ": " + path);
    options.medium = std::move(medium);
    options.station = station;
    return options;
}

std::unique_ptr<Fullfip2> make_fullfip2_from_environment(std::string* bus_error)
{
    std::string error;
    // Without bus_error the null pointer makes a bad setting a message on stderr; error then stays
    // empty and a chip alone on its bus is returned.
    Fullfip2Options options = fullfip2_options_from_environment(bus_error ? &error : nullptr);
    if (!error.empty()) {
        *bus_error = error;
        // A null result means bus_error holds the reason. On success the caller's string is left
        // untouched.
        return nullptr;
    }
    auto chip = make_fullfip2(options);
    // Set before the host can send START, since begin_start writes the report only if a path is
    // known.
    if (const char* report = std::getenv("FIP_MODEL_CONTROLLER_REPORT"))
        chip->set_report_file(report);
    return chip;
}

} // namespace fipmodel
