// The emulated FIP medium: creation, the lock, membership and the transactions.
#include "bus.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fipmodel {

// This clock does not jump when the time of day is set, and it is common to the processes of a
// machine, so times that one station stores in the medium can be compared by another.
int64_t monotonic_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

int64_t monotonic_us()
{
    return monotonic_ns() / 1000;
}

// Bits 0-1 hold the speed, 2-7 the turn-around and 8-13 the silence, the last two as counts less
// 5. For 0x0A15 the speed is 1, the turn-around (5 + 5) * 625 + 1250 = 7500 ns and the silence (10
// + 5) * 5000 = 75000 ns. One and a quarter bit times are part of each turn-around.
BusTiming medium_timing(uint16_t timer_cnt)
{
    // Bit time, silence unit and turn-around unit of each speed, in nanoseconds.
    // Speed bits 0 also stand for 5 Mbit/s, which the block does not tell apart.
    struct Units {
        int64_t bit, silence, turn_around;
    };
    static constexpr Units kUnits[4] = {
        {400, 4000, 500},          // 0: 2.5 Mbit/s
        {1000, 5000, 625},         // 1: 1 Mbit/s
        {400, 4000, 500},          // 2: not written by the library; read as 0
        {32000, 1024000, 128000},  // 3: 31.25 kbit/s
    };
    const Units& u = kUnits[timer_cnt & 3];
    int64_t silence = ((timer_cnt >> 8) & 0x3F) + 5;
    int64_t turn_around = ((timer_cnt >> 2) & 0x3F) + 5;
    return BusTiming{u.bit, turn_around * u.turn_around + u.bit * 5 / 4, silence * u.silence};
}

namespace {

// A robust mutex reports the death of its holder to the next one that locks it, where an ordinary
// one would block for good. The process-shared attribute is needed once the mutex lies in a mapped
// file.
bool init_mutex(pthread_mutex_t* mutex, bool shared)
{
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0)
        return false;
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    if (shared)
        pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    bool ok = pthread_mutex_init(mutex, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    return ok;
}

// m is fresh memory, zero already (an anonymous mapping, or a file just sized
// from empty): the pages of the station slots are only taken once used.
void init_state(MediumState* m, bool shared)
{
    init_mutex(&m->mutex, shared);
    m->version = kMediumVersion;
    m->size = sizeof(MediumState);
    // Sequence number 0 is never given out, so trace_since(0) asks for everything still held.
    m->trace_next = 1;
    // Stored last and with release order, so whoever reads the magic with acquire order also sees
    // the fields written before it.
    __atomic_store_n(&m->magic, kMediumMagic, __ATOMIC_RELEASE);
}

// Signal 0 sends nothing and only tests the process. A failure such as EPERM still means that it
// exists, so only ESRCH counts as dead.
bool alive(pid_t pid)
{
    return kill(pid, 0) == 0 || errno != ESRCH;
}

// Brings head and count back into range, whatever they held, so that at() and front() stay inside
// the array. The content may still be stale.
template <typename T, int N>
void bound(Ring<T, N>& r)
{
    r.head %= N;
    if (r.count > static_cast<uint32_t>(N))
        r.count = N;
}

// The slots are written by other processes: a station that died half-way
// through an update must not make this one index outside the tables.
void sanitize(StationSlot& s)
{
    if (s.n_keys > kMaxKeys) s.n_keys = kMaxKeys;
    if (s.n_produced > kMaxIds) s.n_produced = kMaxIds;
    if (s.n_consumed > kMaxIds) s.n_consumed = kMaxIds;
    if (s.n_msg_ids > kMaxMsgIds) s.n_msg_ids = kMaxMsgIds;
    bound(s.events);
    bound(s.reception);
    for (auto& q : s.emission)
        bound(q);
    for (auto& q : s.aper)
        bound(q);
}

// Gives null for a number out of range or a free slot. The repair runs at each lookup, since
// another process may have changed the slot since the last one.
StationSlot* slot(MediumState* m, int station)
{
    if (station < 0 || station >= kMaxStations || !m->stations[station].in_use)
        return nullptr;
    sanitize(m->stations[station]);
    return &m->stations[station];
}

// Joins two bytes, high byte first: 0x12 at i and 0x34 at i + 1 give 0x1234.
uint16_t frame_word(const Frame& f, int i)
{
    return static_cast<uint16_t>((f.frame[i] << 8) | f.frame[i + 1]);
}

// The cast comes first, so the product is formed in 64 bits. Eight bytes at 2.5 Mbit/s take 8 * 8
// * 400 = 25600 ns.
int64_t frame_ns(const BusTiming& t, unsigned bytes)
{
    return static_cast<int64_t>(bytes) * 8 * t.bit_ns;
}

// A question and its answer, each followed by a turn-around.
int64_t exchange_ns(const BusTiming& t, unsigned question_bytes, unsigned answer_bytes)
{
    return frame_ns(t, question_bytes) + t.turn_around_ns + frame_ns(t, answer_bytes) + t.turn_around_ns;
}

// A question nobody answers: the asker waits out the silence time.
int64_t unanswered_ns(const BusTiming& t, unsigned question_bytes)
{
    return frame_ns(t, question_bytes) + t.silence_ns;
}

// ID_MSG, the emitter's RP_MSG (addresses and data as the host wrote them),
// the receiver's RP_ACK when asked for (a silence when nobody took the
// frame), and the emitter's RP_FIN that gives the medium back.
int64_t message_ns(const BusTiming& t, const Frame& f, bool ack, int accepted)
{
    // A frame of 20 bytes carries 16. The test keeps a count below 4 from wrapping round to a huge
    // unsigned number.
    unsigned carried = f.bytes > 4 ? f.bytes - 4u : 0u;   // control and length are not sent
    int64_t ns = exchange_ns(t, kIdFrameBytes, kFrameFixedBytes + carried);
    // One acknowledgement is charged however many stations took the frame.
    if (ack)
        ns += accepted ? frame_ns(t, kFrameFixedBytes) + t.turn_around_ns : t.silence_ns;
    return ns + frame_ns(t, kFrameFixedBytes) + t.turn_around_ns;
}

// Hands a message to every other station that accepts it and reports to its
// emitter; returns the time it held the medium.
int64_t deliver_message(MediumState* m, const BusTiming& t, int emitter, int channel, const Frame& f)
{
    uint16_t dest_id = frame_word(f, 4);
    medium_trace(m, emitter, BusTraceEntry::RpMsg, dest_id, frame_word(f, 2));
    uint8_t dest_seg = f.frame[6];
    int accepted = 0;
    for (int r = 0; r < kMaxStations; ++r) {
        StationSlot* rs = slot(m, r);
        if (!rs)
            continue;
        // Counted for each station on the bus, the emitter and those that do not take the frame
        // included.
        ++rs->no_error;
        // A station takes the frame only if it listens to the destination segment and has room. A
        // full reception queue therefore looks to the emitter like an absent station.
        if (r == emitter || !rs->segments[dest_seg] || rs->reception.full())
            continue;
        Frame copy = f;
        // The copy gets a block number of the receiver's own, which runs from 0 to kReceptionDepth
        // - 1 and starts again. The event carries the same number, which ties it to the queued
        // frame.
        copy.block = rs->reception_block;
        rs->reception_block = static_cast<uint16_t>((rs->reception_block + 1) % kReceptionDepth);
        rs->reception.push(copy);
        medium_post_event(*rs, kEvRecvMsg, copy.block);
        medium_trace(m, r, BusTraceEntry::RpAck, dest_id, 0);
        ++accepted;
    }
    // Bit 0x0010 of the control word asks for an acknowledgement. Without it the report is
    // positive even if nobody took the frame. Channel 2 with block 3 reports 0x1203, or 0x5203
    // when the acknowledgement was asked for and did not come.
    bool ack = (frame_word(f, 0) & 0x0010) != 0;
    if (StationSlot* es = slot(m, emitter)) {
        uint16_t desc = static_cast<uint16_t>(channel * 256 + f.block);
        uint16_t report = static_cast<uint16_t>(((ack && accepted == 0) ? 0x5000 : 0x1000) | desc);
        medium_post_event(*es, kEvSendMsg, report);
    }
    return message_ns(t, f, ack, accepted);
}

// Tells which events medium_post_event may drop from a full queue. Those for served aperiodic
// requests are not among them and are kept like message events.
bool is_variable_event(uint16_t code)
{
    return code == kEvSendVarT || code == kEvSendVarP || code == kEvRecvVarT || code == kEvRecvVarP;
}

// The slot time is counted in half microseconds, so 20 means 10 us. Zero stands for 1 us, since
// otherwise each production period would come out as no time at all.
double slot_us(const StationSlot& s)
{
    return s.tslot ? s.tslot * 0.5 : 1.0;
}

} // namespace

// Anonymous pages come zeroed, as init_state needs them, and belong to this process alone, so the
// mutex need not be process-shared.
std::shared_ptr<Medium> Medium::create_private()
{
    void* p = mmap(nullptr, sizeof(MediumState), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return nullptr;
    std::shared_ptr<Medium> medium(new Medium());
    medium->state_ = static_cast<MediumState*>(p);
    medium->mapped_ = sizeof(MediumState);
    init_state(medium->state_, false);
    return medium;
}

// Opens or creates the file, checks who can reach it, then sizes and initialises it under a file
// lock if it is empty. On failure it returns null, with the reason in error if the caller gave
// one.
std::shared_ptr<Medium> Medium::open_shared(const std::string& path, std::string* error)
{
    // The message ends with the text for errno, so the checks that fail without a failing system
    // call set errno themselves first.
    auto fail = [&](const char* what) -> std::shared_ptr<Medium> {
        if (error)
            *error = std::string(what) + " " + path + ": " + std::strerror(errno);
        return nullptr;
    };
    // Created here, or an existing file opened as it is: never through a
    // symbolic link, and a file that vanishes in between is created again.
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 3; ++attempt) {
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        // O_NONBLOCK keeps the open from waiting on a special file; the type check further down
        // then turns it away.
        if (fd < 0 && errno == EEXIST)
            fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0 && errno != ENOENT)
            break;
    }
    if (fd < 0)
        return fail("cannot open bus file");
    struct stat st{};
    if (fstat(fd, &st) != 0) {
        close(fd);
        return fail("cannot stat bus file");
    }
    // Whoever can write the medium steers what this board receives: the file
    // must be this user's own regular file, closed to group and others, before
    // anything is done with it, an empty one included.
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return fail("bus file not a regular file");
    }
    // The mask covers all rights of group and others: 0600 passes, while 0640 leaves 040 and is
    // refused.
    if (st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        close(fd);
        errno = EPERM;
        return fail("bus file not private to this user");
    }
    // Only one process at a time gets past this point, so two that start together cannot both
    // initialise the medium.
    if (flock(fd, LOCK_EX) != 0) {
        close(fd);
        return fail("cannot lock bus file");
    }
    bool fresh = false;
    // The size has to be read again under the lock, because another process may have sized the
    // file since the first look. ftruncate fills the new length with zeros, which init_state
    // relies on.
    if (fstat(fd, &st) != 0) {
        close(fd);
        return fail("cannot stat bus file");
    }
    if (st.st_size == 0) {
        if (ftruncate(fd, sizeof(MediumState)) != 0) {
            close(fd);
            return fail("cannot size bus file");
        }
        fresh = true;
    } else if (static_cast<size_t>(st.st_size) != sizeof(MediumState)) {
        close(fd);
        errno = EINVAL;
        return fail("bus file of another layout");
    }
    void* p = mmap(nullptr, sizeof(MediumState), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        close(fd);
        return fail("cannot map bus file");
    }
    auto* m = static_cast<MediumState*>(p);
    if (fresh)
        init_state(m, true);
    // Checked while the file lock is still held, so a medium that another process is setting up is
    // never seen half done. The mapping outlives the descriptor, which can be closed right after.
    bool ok = m->magic == kMediumMagic && m->version == kMediumVersion && m->size == sizeof(MediumState);
    flock(fd, LOCK_UN);
    close(fd);
    if (!ok) {
        munmap(p, sizeof(MediumState));
        errno = EINVAL;
        return fail("bus file of another layout");
    }
    std::shared_ptr<Medium> medium(new Medium());
    medium->state_ = m;
    medium->mapped_ = sizeof(MediumState);
    medium->shared_ = true;
    guard_bus_file(m, sizeof(MediumState), path);
    return medium;
}

Medium::~Medium()
{
    if (!state_)
        return;
    // The guard is withdrawn while the mapping still exists, since it was given this address
    // range.
    if (shared_)
        unguard_bus_file(state_);
    munmap(state_, mapped_);
}

// The medium_ functions take no lock of their own, so their callers bracket them with lock and
// unlock. The mutex is not recursive.
void Medium::lock() const
{
    int r = pthread_mutex_lock(&state_->mutex);
    // The lock is held in this case too. Unless the mutex is marked consistent before it is
    // released, it becomes unusable for every station.
    if (r == EOWNERDEAD) {
        // A station died holding the lock; its slot is swept as a dead one.
        pthread_mutex_consistent(&state_->mutex);
        medium_sweep_dead(state_);
    }
}

void Medium::unlock() const
{
    pthread_mutex_unlock(&state_->mutex);
}

// Returns the entries numbered above after, oldest first, as far as the ring still holds them.
// When trace_next is kTraceDepth + 11, the oldest one left is 11, so a caller that asks from 0
// misses the first ten.
std::vector<BusTraceEntry> Medium::trace_since(uint64_t after) const
{
    std::vector<BusTraceEntry> out;
    lock();
    uint64_t next = state_->trace_next;
    uint64_t first = next > kTraceDepth ? next - kTraceDepth : 1;
    if (after + 1 > first)
        first = after + 1;
    for (uint64_t s = first; s < next; ++s)
        out.push_back(state_->trace[s % kTraceDepth]);
    unlock();
    return out;
}

std::vector<int> Medium::stations() const
{
    std::vector<int> out;
    lock();
    for (int i = 0; i < kMaxStations; ++i)
        if (state_->stations[i].in_use)
            out.push_back(i);
    unlock();
    return out;
}

// Only a forecast: the lock is released before the caller can join, so another process may be
// quicker. Slots of this process do not count as taken. The text in why is emptied when nothing
// stands in the way.
bool Medium::can_join(int wanted, std::string* why) const
{
    lock();
    medium_sweep_dead(state_);
    const pid_t me = getpid();
    int taken = 0;
    pid_t holder = 0;
    for (int i = 0; i < kMaxStations; ++i) {
        const StationSlot& s = state_->stations[i];
        if (s.in_use && s.pid != me) {
            ++taken;
            if (i == wanted)
                holder = s.pid;
        }
    }
    unlock();
    std::string reason;
    if (holder != 0)
        reason = "station " + std::to_string(wanted) + " is already on the bus (process " + std::to_string(holder) + ")";
    else if (wanted < 0 && taken == kMaxStations)
        reason = "the bus is full (" + std::to_string(kMaxStations) + " stations)";
    if (why)
        *why = reason;
    return reason.empty();
}

StationSlot* medium_station(MediumState* m, int station)
{
    return slot(m, station);
}

// Writes at most kValueBytes bytes to out: the value is cut to one less, which leaves room for the
// status byte that bit 0x08 of vt asks for.
unsigned medium_produced_value(const StationSlot& s, const KeySlot& k, int64_t now_us, uint8_t* out)
{
    unsigned n = std::min<unsigned>(k.value_len, kValueBytes - 1);
    std::memcpy(out, k.value, n);
    if (!(k.vt & 0x08))
        return n;
    bool fresh;
    // With a period, the value is fresh up to that many slot times after the host wrote it: period
    // 100 and tslot 20 give 1000 us. Without one, the flag decides, which
    // medium_variable_transaction clears once the value is sent. The status byte is 0x05 when
    // fresh and 0x04 when not.
    if (k.prod_period)
        fresh = static_cast<double>(now_us - k.write_us) <= k.prod_period * slot_us(s);
    else
        fresh = k.fresh != 0;
    out[n] = static_cast<uint8_t>(0x04 | (fresh ? 0x01 : 0x00));
    return n + 1;
}

// The place in the ring follows from the sequence number, and trace_since finds the entry by the
// same rule. A new entry overwrites the one kTraceDepth before it.
void medium_trace(MediumState* m, int station, BusTraceEntry::Kind kind, uint16_t id, uint16_t length)
{
    BusTraceEntry& e = m->trace[m->trace_next % kTraceDepth];
    e.seq = m->trace_next++;
    e.station = station;
    e.kind = kind;
    e.id = id;
    e.length = length;
}

// When the queue is full, a new variable event is dropped. Any other event pushes out the oldest
// variable event, and is itself lost only if the queue holds none.
void medium_post_event(StationSlot& s, uint16_t code, uint16_t param)
{
    if (s.events.full()) {
        if (is_variable_event(code))
            return;
        // Make room by dropping the oldest variable event; keep message and arbiter events.
        uint32_t i = 0;
        while (i < s.events.count && !is_variable_event(s.events.at(i).code))
            ++i;
        if (i == s.events.count)
            return;
        s.events.remove_at(i);
    }
    // The number is taken only for events that are stored, so a dropped new event leaves no gap.
    s.events.push(Event{code, param, ++s.event_seq});
}

// Frees the slots of processes that no longer exist. Clearing the whole slot also empties its
// queues and tables, so nothing of the dead station is sent or answered later.
void medium_sweep_dead(MediumState* m)
{
    pid_t me = getpid();
    for (auto& s : m->stations)
        if (s.in_use && s.pid != me && !alive(s.pid))
            std::memset(static_cast<void*>(&s), 0, sizeof(s));
}

// A negative wanted takes the first free slot. A given number must be free or already held by the
// same process and owner, which then starts again with an empty slot. Returns -1 if no slot can be
// had.
int medium_join(MediumState* m, int wanted, uint64_t owner)
{
    medium_sweep_dead(m);
    pid_t me = getpid();
    int station = -1;
    if (wanted >= 0 && wanted < kMaxStations) {
        StationSlot& s = m->stations[wanted];
        if (!s.in_use || (s.pid == me && s.owner == owner))
            station = wanted;
    } else if (wanted < 0) {
        for (int i = 0; i < kMaxStations && station < 0; ++i)
            if (!m->stations[i].in_use)
                station = i;
    }
    if (station < 0)
        return -1;
    StationSlot& s = m->stations[station];
    std::memset(static_cast<void*>(&s), 0, sizeof(s));
    s.in_use = 1;
    s.pid = me;
    s.owner = owner;
    s.join_seq = ++m->join_counter;
    return station;
}

void medium_leave(MediumState* m, int station)
{
    if (station >= 0 && station < kMaxStations)
        std::memset(static_cast<void*>(&m->stations[station]), 0, sizeof(StationSlot));
}

bool medium_other_active(MediumState* m, int station)
{
    for (int i = 0; i < kMaxStations; ++i)
        if (i != station && m->stations[i].in_use && m->stations[i].ba_state == BaActive)
            return true;
    return false;
}

// The lowest ba_seq wins, and with equal numbers the lower station. Returns -1 when no station is
// on standby.
int medium_first_standby(MediumState* m)
{
    int best = -1;
    for (int i = 0; i < kMaxStations; ++i) {
        const StationSlot& s = m->stations[i];
        if (s.in_use && s.ba_state == BaStandby && (best < 0 || s.ba_seq < m->stations[best].ba_seq))
            best = i;
    }
    return best;
}

// Plays one question and its answer: finds the producer, builds the value, copies it to the
// consumers and returns the time taken in nanoseconds. origin only labels the question in the
// trace.
int64_t medium_variable_transaction(MediumState* m, const BusTiming& t, int origin, uint16_t id, int64_t now_us)
{
    medium_trace(m, origin, BusTraceEntry::IdDat, id, 0);
    // Presence identifiers 0x1400 + s are answered by the controller of the
    // station whose subscriber number is s, without any host write.
    bool presence = (id & 0xFF00) == 0x1400;
    // The lowest station that can answer supplies the value. The search still goes on to count the
    // others, because more than one producer raises the error count of each station. Each station
    // counts once, however many of its keys match.
    int producer = -1, producer_key = -1, producers = 0;
    for (int s = 0; s < kMaxStations; ++s) {
        StationSlot* ss = slot(m, s);
        if (!ss)
            continue;
        if (presence) {
            // Key 4 answers for presence and key 3 receives it, if their td bits 0x100 and 0x200
            // are set. The identifier 0x1403 asks subscriber 3.
            if (ss->subscriber == (id & 0xFF) && ss->n_keys > 4 && (ss->keys[4].td & 0x100)) {
                if (producer < 0) {
                    producer = s;
                    producer_key = 4;
                }
                ++producers;
            }
            continue;
        }
        for (auto [r, end] = refs_of(ss->produced, ss->n_produced, id); r != end; ++r) {
            // A key the host has not written yet does not answer, so the question can end in a
            // silence although the identifier is configured.
            if (r->key < ss->n_keys && ss->keys[r->key].written) {
                if (producer < 0) {
                    producer = s;
                    producer_key = r->key;
                }
                ++producers;
                break;
            }
        }
    }
    if (producer < 0)
        return unanswered_ns(t, kIdFrameBytes);
    StationSlot& ps = m->stations[producer];
    KeySlot& pk = ps.keys[producer_key];
    uint8_t wire[kValueBytes + 1];
    unsigned lw;
    if (presence) {
        lw = std::min<unsigned>(pk.ptl & 0xFF, kValueBytes - 1);
        std::memset(wire, 0, lw);
    } else {
        lw = medium_produced_value(ps, pk, now_us, wire);
    }
    // Cleared only after the value is built, as the status byte depends on it. Without a
    // production period, a value is thus sent as fresh once per write.
    pk.fresh = 0;
    // RP_DAT: PDU type, length byte, then the value (and its status byte). The
    // value arrives when RP_DAT ends; the consumers see it at once, so its
    // reception time is never later than now.
    int64_t ns = exchange_ns(t, kIdFrameBytes, kFrameFixedBytes + 2 + lw);
    // The last turn-around comes after the answer and is left out. With now_us 1000, ns 53000 and
    // a turn-around of 3000 ns the value arrives at 1050 us, or at the current time if that is
    // earlier.
    int64_t arrival_us = std::min(now_us + (ns - t.turn_around_ns) / 1000, monotonic_us());
    uint8_t pdu = static_cast<uint8_t>(pk.ptl >> 8);
    medium_trace(m, producer, BusTraceEntry::RpDat, id, static_cast<uint16_t>(lw));
    if (pk.config_evt)
        medium_post_event(ps, pk.config_evt, static_cast<uint16_t>(producer_key));
    for (int c = 0; c < kMaxStations; ++c) {
        StationSlot* cs = slot(m, c);
        if (!cs)
            continue;
        ++cs->no_error;
        if (producers > 1)
            ++cs->error;
        if (c == producer)
            continue;
        auto consume = [&](int key) {
            KeySlot& ck = cs->keys[key];
            // The low byte of ptl counts two bytes more than the value, so 10 expects 8 bytes, a
            // status byte included. Below 2 the subtraction would wrap, so 0xFFFF is used instead.
            unsigned expected = (ck.ptl & 0xFF) >= 2 ? (ck.ptl & 0xFF) - 2u : 0xFFFFu;
            if (lw != expected) {
                // The last good value and its reception time stay as they were; the key is only
                // marked. The event below is posted in both cases.
                ck.incompatible = 1;
            } else {
                ck.incompatible = 0;
                ck.received = 1;
                ck.rx_pdu = pdu;
                ck.rx_len = static_cast<uint8_t>(lw);
                ck.rx_us = arrival_us;
                std::memcpy(ck.value, wire, lw);
            }
            if (ck.config_evt)
                medium_post_event(*cs, ck.config_evt, static_cast<uint16_t>(key));
        };
        if (presence) {
            if (cs->n_keys > 3 && (cs->keys[3].td & 0x200))
                consume(3);
            continue;
        }
        // Several keys of one station may consume the same identifier, and each gets its own copy
        // and event.
        for (auto [r, end] = refs_of(cs->consumed, cs->n_consumed, id); r != end; ++r)
            if (r->key < cs->n_keys)
                consume(r->key);
    }
    return ns;
}

// Sends at most one message: the first in the queue of the lowest station that has this identifier
// on a channel with something waiting. If no queue has a frame, the question costs a silence.
int64_t medium_periodic_message(MediumState* m, const BusTiming& t, int origin, uint16_t id, int64_t /*now_us*/)
{
    medium_trace(m, origin, BusTraceEntry::IdMsg, id, 0);
    for (int s = 0; s < kMaxStations; ++s) {
        StationSlot* ss = slot(m, s);
        if (!ss)
            continue;
        for (auto [r, end] = refs_of(ss->msg_ids, ss->n_msg_ids, id); r != end; ++r) {
            // Channel 0 is left out because medium_message_window serves it; the upper bound keeps
            // a bad entry from indexing past the queues.
            if (r->channel < 1 || r->channel >= kEmissionChannels)
                continue;
            auto& q = ss->emission[r->channel];
            if (q.empty())
                continue;
            Frame f = q.front();
            q.pop();
            return deliver_message(m, t, s, r->channel, f);
        }
    }
    return unanswered_ns(t, kIdFrameBytes);
}

// Empties channel 0 of all stations in the order of the frames' sequence numbers, not station by
// station: with 5 and 9 waiting at one station and 7 at another, they go out as 5, 7, 9. There is
// no time limit; the caller learns the total from the result.
int64_t medium_message_window(MediumState* m, const BusTiming& t, int /*origin*/, int64_t /*now_us*/)
{
    int64_t ns = 0;
    for (;;) {
        int best = -1;
        for (int s = 0; s < kMaxStations; ++s) {
            StationSlot* ss = slot(m, s);
            if (ss && !ss->emission[0].empty() &&
                (best < 0 || ss->emission[0].front().seq < m->stations[best].emission[0].front().seq))
                best = s;
        }
        if (best < 0)
            return ns;
        // Copied before the pop, since the place in the ring is free afterwards.
        Frame f = m->stations[best].emission[0].front();
        m->stations[best].emission[0].pop();
        ns += deliver_message(m, t, best, 0, f);
    }
}

// Serves the urgent requests of all stations before any normal one. Each station's queue is
// emptied in one go, and the time of all exchanges is added up.
int64_t medium_aperiodic_window(MediumState* m, const BusTiming& t, int /*origin*/, int64_t now_us)
{
    int64_t ns = 0;
    for (int urgent = 1; urgent >= 0; --urgent) {
        for (int s = 0; s < kMaxStations; ++s) {
            StationSlot* ss = slot(m, s);
            if (!ss)
                continue;
            auto& q = ss->aper[urgent];
            if (q.empty())
                continue;
            // ID_RQ to the station, RP_RQ with the identifiers it asks for.
            ns += exchange_ns(t, kIdFrameBytes, kFrameFixedBytes + 2 * q.count);
            // The answer was charged above at two bytes per identifier, while the count was still
            // whole; the loop brings it to zero.
            while (!q.empty()) {
                uint16_t key = q.front();
                q.pop();
                // A key beyond the table is taken off the queue without a transaction or an event.
                if (key >= ss->n_keys)
                    continue;
                uint16_t id = ss->keys[key].identifier;
                medium_trace(m, s, BusTraceEntry::Aper, id, 0);
                // The time already spent is added, so that freshness is judged when the variable
                // is really sent: after 250000 ns the transaction runs at now_us + 250.
                ns += medium_variable_transaction(m, t, s, id, now_us + ns / 1000);
                // The station learns that its request was served even if nobody answered the
                // identifier.
                if (slot(m, s))
                    medium_post_event(*ss, urgent ? kEvSendApu : kEvSendApn, key);
            }
        }
    }
    return ns;
}

} // namespace fipmodel
