// The emulated FIP medium that joins the controllers of several stations.
//
// The medium is one region of memory, private to a process or shared by several
// processes through a file mapping (the model setting FIP_MODEL_BUS names the
// file). It holds, for each started station, the station's transceiver: what it
// produces and consumes, its emission and reception queues, its aperiodic
// requests, its event queue and its counters. A controller's own memory never
// leaves its process. The active bus arbiter runs its macrocycle in the model
// thread of its own process and carries out each transaction on the medium under
// the medium's lock. See docs/bus.md.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace fipmodel {

constexpr int kMaxStations = 8;

// One line of the bus trace: which station sent what, in order.
struct BusTraceEntry {
    enum Kind : uint8_t {
        IdDat = 1,    // arbiter asks for a variable (id)
        RpDat = 2,    // producer answers (id, length = wire length)
        IdMsg = 3,    // arbiter asks for a periodic message (id)
        RpMsg = 4,    // emitter sends a message (id = destination identifier, length = frame length field)
        RpAck = 5,    // a receiver accepted the message (id = destination identifier)
        Aper = 6,     // aperiodic request served (id)
    };
    uint64_t seq = 0;
    int station = -1;   // the sending station
    Kind kind = IdDat;
    uint16_t id = 0;
    uint16_t length = 0;
};

struct MediumState;

class Medium {
public:
    // A medium private to this process (for a board alone, or several boards of one process).
    static std::shared_ptr<Medium> create_private();
    // The medium in the named file, created when absent. Returns null with a
    // message in *error when the file cannot be used.
    static std::shared_ptr<Medium> open_shared(const std::string& path, std::string* error = nullptr);

    ~Medium();
    Medium(const Medium&) = delete;
    Medium& operator=(const Medium&) = delete;

    // Trace entries with a sequence number above `after`, oldest first. The
    // trace keeps the last few thousand entries.
    std::vector<BusTraceEntry> trace_since(uint64_t after) const;
    // Stations currently on the bus (started), by station number.
    std::vector<int> stations() const;
    // Whether a board of this process can join as station `wanted` (-1: the
    // first free number); false with the reason when another process's
    // station of that number is on the bus, or every number is taken.
    bool can_join(int wanted, std::string* why) const;

    // The model's own use (the controller, model/fullfip2*.cpp); not an interface for others.
    MediumState* state() const { return state_; }
    void lock() const;
    void unlock() const;

private:
    Medium() = default;
    MediumState* state_ = nullptr;
    size_t mapped_ = 0;
    bool shared_ = false;
};

} // namespace fipmodel
