// Layout of the emulated medium and the operations on it. Private to the model:
// every function here expects the medium's lock to be held by the caller.
#pragma once

#include "fipmodel/bus.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <pthread.h>
#include <string>
#include <sys/types.h>
#include <utility>

namespace fipmodel {

constexpr uint32_t kMediumMagic = 0x46495042;   // "FIPB"
constexpr uint32_t kMediumVersion = 2;
// Every access key and identifier the configuration builder can give a station:
// at most 1018 variables (a frame descriptor table of 1024 entries less the
// five system ones; one of 2048 leaves too little memory for the values), with
// access keys up to 11 + 1017, and at most 4096 frame descriptors in all.
constexpr int kMaxVariables = 1018;
constexpr int kMaxKeys = 11 + kMaxVariables;   // access keys a station can serve on the bus
constexpr int kMaxIds = 1024;                  // identifiers per station and direction (system ones too)
constexpr int kMaxMsgIds = 4096;               // periodic message emitters per station
constexpr int kEventDepth = 1024;
constexpr int kEmissionChannels = 9;
constexpr int kEmissionDepth = 24;
constexpr int kReceptionDepth = 30;
constexpr int kAperDepth = 60;
constexpr int kTraceDepth = 4096;
constexpr int kFrameBytes = 266;
constexpr int kValueBytes = 128;

// Event codes.
constexpr uint16_t kEvSendVarT = 0x0100, kEvSendVarP = 0x8100;
constexpr uint16_t kEvRecvVarT = 0x0200, kEvRecvVarP = 0x8200;
constexpr uint16_t kEvSendApu = 0x0130, kEvSendApn = 0x0131;
constexpr uint16_t kEvSendMsg = 0x0140, kEvRecvMsg = 0x0240;
constexpr uint16_t kEvBaActivity = 0x0400, kEvBaStop1 = 0x0401, kEvBaIdle = 0x0408;

// What a station's variable descriptor says, as published at START and after
// every configuration write that reaches it, plus the value the bus carries for it.
struct KeySlot {
    uint16_t td;            // Type_Descriptor
    uint16_t vt;            // Var_Type
    uint16_t ptl;           // Pdu_Type_Length
    uint16_t config_evt;
    uint16_t cons_period;   // slot times
    uint16_t cons_delay;    // non-zero: time-stamped consumer
    uint16_t prod_period;   // slot times, from the frame descriptor
    uint16_t identifier;
    // Produced side.
    uint8_t written;        // written by the host since START
    uint8_t fresh;          // written since the previous transmission
    uint8_t value_len;
    uint8_t pad0;
    int64_t write_us;
    // Consumed side.
    uint8_t received;
    uint8_t incompatible;
    uint8_t rx_pdu;
    uint8_t rx_len;         // wire length
    int64_t rx_us;
    uint8_t value[kValueBytes];
};

// The published identifier lists are sorted by identifier (then by the
// second field) and hold no repeats.
struct IdRef {
    uint16_t id;
    uint16_t key;
    uint16_t second() const { return key; }
};

struct MsgIdRef {
    uint16_t id;
    uint16_t channel;
    uint16_t second() const { return channel; }
};

// The entries of a sorted list that carry identifier id.
template <typename Ref>
std::pair<const Ref*, const Ref*> refs_of(const Ref* list, uint16_t n, uint16_t id)
{
    return std::equal_range(list, list + n, Ref{id, 0}, [](const Ref& a, const Ref& b) { return a.id < b.id; });
}

struct Event {
    uint16_t code;
    uint16_t param;
    uint32_t seq;
};

struct Frame {
    uint64_t seq;           // emission order across the bus
    uint16_t bytes;         // bytes in frame (control .. data)
    uint16_t block;         // block index in its FIFO
    uint8_t frame[kFrameBytes];
};

template <typename T, int N>
struct Ring {
    uint32_t head;   // index of the oldest
    uint32_t count;
    T items[N];
    bool full() const { return count >= static_cast<uint32_t>(N); }
    bool empty() const { return count == 0; }
    T& front() { return items[head % N]; }
    T& at(uint32_t i) { return items[(head + i) % N]; }
    void push(const T& v) { items[(head + count) % N] = v; ++count; }
    void pop() { head = (head + 1) % N; --count; }
    void clear() { head = 0; count = 0; }
    void remove_at(uint32_t i)
    {
        for (uint32_t j = i; j + 1 < count; ++j)
            at(j) = at(j + 1);
        --count;
    }
};

enum BaState : uint8_t { BaNone = 0, BaStarting = 1, BaActive = 2, BaStandby = 3 };

struct StationSlot {
    uint8_t in_use;
    uint8_t ba_state;
    uint8_t subscriber;
    uint8_t pad;
    pid_t pid;
    uint64_t owner;         // identifies the board instance within its process
    uint64_t join_seq;
    uint64_t ba_seq;        // when the arbiter was started (election order)
    int64_t start_us;       // START time, base of the time stamps
    uint16_t no_error;
    uint16_t error;
    uint32_t event_seq;
    uint16_t n_produced, n_consumed, n_msg_ids;
    uint16_t n_keys;
    uint16_t tslot;         // FIP_TSlot_Value, half microseconds
    uint8_t segments[256];
    uint8_t channel_built[kEmissionChannels];
    uint16_t emission_block[kEmissionChannels];
    uint16_t reception_block;
    IdRef produced[kMaxIds];
    IdRef consumed[kMaxIds];
    MsgIdRef msg_ids[kMaxMsgIds];
    KeySlot keys[kMaxKeys];
    Ring<Event, kEventDepth> events;
    Ring<Frame, kEmissionDepth> emission[kEmissionChannels];
    Ring<Frame, kReceptionDepth> reception;
    Ring<uint16_t, kAperDepth> aper[2];   // 0 normal, 1 urgent
};

struct MediumState {
    uint32_t magic;
    uint32_t version;
    uint64_t size;
    pthread_mutex_t mutex;
    uint64_t join_counter;
    uint64_t frame_counter;
    uint64_t trace_next;    // sequence number of the next trace entry (from 1)
    BusTraceEntry trace[kTraceDepth];
    StationSlot stations[kMaxStations];
};

// A shared medium's mapping: a process whose access faults because the file
// was truncated under it ends with one line naming the file and status 1
// (model/bus_file_guard.cpp). Up to 16 mappings at once.
void guard_bus_file(const void* base, size_t size, const std::string& path);
void unguard_bus_file(const void* base);

// Monotonic clock in nanoseconds and in microseconds, shared by every process
// of the machine.
int64_t monotonic_ns();
int64_t monotonic_us();

// Times on the medium, from the arbiter's network configuration word
// FIP_Timer_Cnt: speed bits 1-0 (3 31.25 kbit/s, 1 1 Mbit/s, 0 2.5 Mbit/s),
// turn-around - 5 in bits 7-2, silence - 5 in bits 13-8. See docs/bus.md.
struct BusTiming {
    int64_t bit_ns;           // one bit on the medium
    int64_t turn_around_ns;   // from the end of a frame to the start of the next
    int64_t silence_ns;       // how long an answer is waited for before giving up
};
BusTiming medium_timing(uint16_t timer_cnt);

// Bytes of a frame on the medium around what it carries: preamble, start
// delimiter, control byte, check sequence (2) and end delimiter.
constexpr unsigned kFrameFixedBytes = 6;
// The question frames (ID_DAT, ID_MSG, ID_RQ) carry a 2-byte identifier.
constexpr unsigned kIdFrameBytes = kFrameFixedBytes + 2;

// Medium operations (lock held).
// A produced variable's value as its frame carries it, into out (kValueBytes
// bytes): the value the host wrote, then, for a refreshed variable, its status
// byte: 0x04 (written since START) plus 0x01 while the value is fresh: within
// its production period, or, without one, not sent since the host wrote it.
// Returns the bytes put in out.
unsigned medium_produced_value(const StationSlot& s, const KeySlot& k, int64_t now_us, uint8_t* out);
void medium_trace(MediumState* m, int station, BusTraceEntry::Kind kind, uint16_t id, uint16_t length);
void medium_post_event(StationSlot& s, uint16_t code, uint16_t param);
void medium_sweep_dead(MediumState* m);
// The slot of a station on the bus with its counts checked, or null.
StationSlot* medium_station(MediumState* m, int station);
int medium_join(MediumState* m, int wanted, uint64_t owner);
void medium_leave(MediumState* m, int station);
bool medium_other_active(MediumState* m, int station);
int medium_first_standby(MediumState* m);

// The transactions of the arbiter's instructions, carried out at `now_us`, the
// time the medium was free for them. Each returns how long it holds the medium
// at the timing `t` of the arbiter's network configuration, in nanoseconds.
//
// One variable transaction on identifier `id`, `origin` being the station that
// asked for it (the arbiter, or the station of an aperiodic request).
int64_t medium_variable_transaction(MediumState* m, const BusTiming& t, int origin, uint16_t id, int64_t now_us);
int64_t medium_periodic_message(MediumState* m, const BusTiming& t, int origin, uint16_t id, int64_t now_us);
int64_t medium_message_window(MediumState* m, const BusTiming& t, int origin, int64_t now_us);
int64_t medium_aperiodic_window(MediumState* m, const BusTiming& t, int origin, int64_t now_us);

} // namespace fipmodel
