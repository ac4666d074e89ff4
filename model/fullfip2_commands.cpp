// FULLFIP2 controller model: the command set. What each command code does when
// it is written to UCOM, the status and data it prepares, and what a command
// keeps once its data has gone through the FIFO (memory, system, variable,
// event and message commands; the arbiter's are in fullfip2_arbiter.cpp).
#include "fullfip2_impl.h"

#include <algorithm>
#include <cstring>

namespace fipmodel {

namespace {

// The timer self test counts 1600 for the TIME the library sends (0xFFFE), and
// in proportion for other values.
constexpr uint32_t kTimerCount = 1600;
// Scaling example: TIME 0xFFFE counts 1600, and TIME 0x7FFF, about half of it, counts 800.
constexpr uint32_t kTimerTime = 0xFFFE;
constexpr uint16_t kStartKey = 0x0600;     // the KEY a START must carry

// Medium validation value bits: the channels it selects (as the FIELDUAL's).
constexpr uint16_t kMediumChannel1 = 0x01;
constexpr uint16_t kMediumChannel2 = 0x04;

// The controller's command set: every other code is unknown to it.
bool known_command(uint8_t c)
{
    switch (c) {
    case 0x80: case 0x20: case 0x81: case 0x21: case 0x82:          // memory
    case 0xFF: case 0x84: case 0x22: case 0x24: case 0x28: case 0x88: // start, self tests, validation, medium
    case 0xE0: case 0xE1:                                            // medium validation, noise management
    case 0x90: case 0x30: case 0x31: case 0x32: case 0x35:          // variables
    case 0xC0: case 0xC1: case 0xC2:                                 // aperiodic requests
    case 0x40: case 0xA1:                                            // events, end of cycle
    case 0xB0: case 0x51: case 0x52:                                 // messages
    case 0xD0: case 0xD1: case 0xD2: case 0xD3: case 0xD4: case 0xD5: // bus arbiter
        return true;
    default:
        return false;
    }
}

// The commands whose status settles kStatusSettleNs after SV.
bool status_settles(uint8_t c)
{
    switch (c) {
    case 0x90: case 0x30: case 0x31: case 0x32: case 0x35: case 0xC0: case 0xC1: case 0xC2:
    case 0x40: case 0xA1: case 0xB0: case 0x51: case 0x52:
        return true;
    default:
        return false;
    }
}

} // namespace

// Sets up the bytes a command waits for; complete_input then acts on them according to kind. The
// buffer is cleared first, so bytes of an earlier transfer cannot mix in. With a count of 0 there
// is no byte to wait for, so the input completes at once.
void Fullfip2::Impl::expect(In kind, size_t count)
{
    in_kind = kind;
    in_expected = count;
    in.clear();
    if (count == 0)
        complete_input();
}

// Loads the bytes the host will read and rewinds the read position. The kind tells complete_output
// what remains to be done once they have been read, such as removing an event from its queue.
void Fullfip2::Impl::prepare(const std::vector<uint8_t>& bytes, Out kind)
{
    out = bytes;
    out_pos = 0;
    out_kind = kind;
}

// Runs a command as its code arrives. The flags, status and transfer state of the previous command
// are cleared first, and only then is the code dispatched, so a begin_ function sets just what
// differs from a plain success.
void Fullfip2::Impl::begin(uint8_t c)
{
    Shared shared(*this);
    wfifo_failed = false;
    busy = true;
    code = c;
    settles = status_settles(c);
    fr = true;
    eoc = irq = reg_test = timer = false;
    sv_wait = fr_wait = flag_delay;
    eoc_wait = 0;
    seen = 0;
    fifo_room = fifo_depth;
    status_reads = 0;
    varstate = 0;
    size = 0;
    clear_transfer();
    // Tested before the refuse fault, so an unknown code keeps its own status even while that
    // fault is set.
    if (!known_command(c)) {
        misuse("unknown command code");
        refuse(kStUnknown);
        return;
    }
    if (faults.refuse) {
        varstate = faults.refuse;
        return;
    }
    // The codes that return from this switch work before START, as the host must load the memory
    // and run the self tests first. The rest falls through to the test of started.
    switch (c) {
    case 0x80: case 0x20: begin_page(c); return;
    case 0x81: case 0x82: begin_word(c); return;
    // One code has two uses: with a setup it reads a memory word, without one it is the FIFO read
    // test.
    case 0x21: setup_seen ? begin_word(c) : begin_rfifo_test(); return;
    case 0xFF: begin_start(); return;
    case 0x84: size = 8; expect(In::WFifo, 8); return;
    case 0x22: irq = true; return;
    case 0x24: reg_test = true; size = 2; varstate = key_h; return;
    // With a TIME written this is the timer self test. Without one it falls through and, on a
    // started controller, becomes the medium record of begin_medium.
    case 0x28:
        if (time_seen) {
            uint32_t time = static_cast<uint32_t>((time_h << 8) | time_l);
            // Adding half the divisor rounds to the nearest count. The product fits 32 bits: 65535
            // times 1600 is below 105 million.
            uint32_t count = std::min<uint32_t>((time * kTimerCount + kTimerTime / 2) / kTimerTime, 0xFFFF);
            size = 2;
            timer = true;
            prepare({static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count & 0xFF)}, Out::Timer);
            return;
        }
        break;
    default:
        break;
    }
    if (!started) {
        // Reading events before START reports an empty queue rather than an unknown command.
        refuse(c == 0x40 ? kStEventEmpty : kStUnknown);
        return;
    }
    // Held for the whole of begin_started, so the begin_ functions it calls use the station slot
    // without locking again. me() is tested under the lock because the slot can be gone although
    // started is still true.
    medium->lock();
    if (me())
        begin_started(c);
    else
        refuse(kStUnknown);   // no longer on the bus
    medium->unlock();
}

void Fullfip2::Impl::begin_page(uint8_t c)
{
    uint16_t page = key();
    // Set before the range test and kept after the command: the FIFO read test takes its word from
    // addr_a.
    addr_a = static_cast<uint32_t>(page) * kPageWords;
    if (page >= kMemoryWords / kPageWords) {
        refuse(kStAddress);
        return;
    }
    size = 128;
    if (c == 0x80) {
        in_addr = addr_a;
        expect(In::Memory, 128);
        return;
    }
    // Straight into the FIFO's buffer, which keeps its room from command to
    // command: a page read allocates nothing.
    out.resize(2 * kPageWords);
    for (uint32_t i = 0; i < kPageWords; ++i) {
        out[2 * i] = static_cast<uint8_t>(memory[addr_a + i] >> 8);
        out[2 * i + 1] = static_cast<uint8_t>(memory[addr_a + i]);
    }
    // The fault inverts the high byte of the first word in the FIFO only; the memory keeps its
    // value. A stored 0x1234 is read as 0xED34.
    if (page == faults.corrupt_page)
        out[0] ^= 0xFF;
    out_pos = 0;
    out_kind = Out::None;
}

// Moves one word, or 16 for code 0x82, at the address made of uswitch and KEY: uswitch 1 with KEY
// 0x0010 gives word 0x10010.
void Fullfip2::Impl::begin_word(uint8_t c)
{
    uint32_t addr = static_cast<uint32_t>(uswitch) * 65536 + key();
    addr_a = addr;
    uint32_t words = c == 0x82 ? 16 : 1;
    // Tests the end of the block, not just its start: 16 words may begin at kMemoryWords - 16 at
    // the latest.
    if (addr + words > kMemoryWords) {
        refuse(kStAddress);
        return;
    }
    size = static_cast<uint16_t>(2 * words);
    if (c == 0x21) {
        prepare({static_cast<uint8_t>(memory[addr] >> 8), static_cast<uint8_t>(memory[addr])});
        return;
    }
    in_addr = addr;
    expect(In::Memory, 2 * words);
}

// Returns the word at addr_a, the address set by the last page or word command. Reading it to the
// end makes complete_output drop fr, which is how the host sees that the test passed through the
// FIFO.
void Fullfip2::Impl::begin_rfifo_test()
{
    size = 2;
    uint16_t w = mem(addr_a);
    prepare({static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w)}, Out::RFifoTest);
}

// Puts the station on the bus. It needs the start key and a memory whose first two network words
// are not both 0, so the network parameters must be loaded before. A repeated START does not join
// again: it keeps the station and its start time, and only publishes the slot and sets uflags
// anew.
void Fullfip2::Impl::begin_start()
{
    if (!key_given() || key() != kStartKey) {
        refuse(kStUnknown);   // no start key: the microcode does not start
        return;
    }
    if (memory[kNet] == 0 && memory[kNet + 1] == 0) {
        refuse(kStUnknown);
        return;
    }
    medium->lock();
    MediumState* ms = medium->state();
    if (!started) {
        // A negative result means the station could not be had. The medium is unlocked before the
        // refusal, and started stays false so that START can be tried again.
        int s = medium_join(ms, wanted_station, owner);
        if (s < 0) {
            medium->unlock();
            std::fprintf(stderr, "fipmodel: station %d is already on the bus\n", wanted_station);
            refuse(kStUnknown);
            return;
        }
        station = s;
        started = true;
        // Origin of the time stamps that begin_r_var adds to received values.
        ms->stations[s].start_us = monotonic_us();
    }
    publish(ms->stations[station]);
    medium->unlock();
    uflags = faults.never_op ? 0x00 : 0x01;
    // Wakes thread_main, which waits without a time limit while the controller is not started.
    cv.notify_all();
    if (!report_file.empty())
        write_report();
}

// Dispatches the commands that need a station. The caller holds the medium's lock and has checked
// that me() is not null.
void Fullfip2::Impl::begin_started(uint8_t c)
{
    StationSlot& s = *me();
    switch (c) {
    case 0x88: return;
    // Ends the arbiter's wait in run_program. The flag stays set until a wait consumes it, so a
    // synchronisation that comes before the wait still counts.
    case 0xD4: ba_sync_seen = true; return;
    case 0xE0: begin_valid_medium(); return;
    case 0xE1: begin_noise_management(); return;
    case 0xA1:
        if (!key_given() || key() > 1)
            refuse(kStEoc);   // the acknowledgement is 0 or 1
        return;
    case 0x28: begin_medium(s); return;
    case 0x90: begin_w_var(s); return;
    case 0x30: case 0x31: case 0x32: begin_r_var(s, c); return;
    case 0x35: begin_lpresent(); return;
    case 0xC0: case 0xC1: begin_send_aper(s, c); return;
    case 0xC2: s.aper[uswitch == 1 ? 1 : 0].clear(); return;
    case 0x40: begin_r_evt(s); return;
    case 0xB0: begin_w_msg(s); return;
    case 0x51: begin_r_msg(s); return;
    case 0x52: begin_purge_msg(s); return;
    case 0xD0: begin_start_ba(s); return;
    case 0xD1: stop_ba(s); return;
    case 0xD2: begin_change_mac(s); return;
    case 0xD3: begin_continue_ba(s); return;
    case 0xD5: size = 10; expect(In::ChangeParam, 10); return;
    default: refuse(kStUnknown); return;
    }
}

// The medium validation value selects the channels (bits 0 and 2) that the
// medium record reports active.
void Fullfip2::Impl::begin_valid_medium()
{
    if (!key_given()) {
        refuse(kStUnknown);
        return;
    }
    medium_validated = true;
    medium_value = key();
}

void Fullfip2::Impl::begin_noise_management()
{
    if (!key_given() || key() > 1) {
        refuse(kStUnknown);   // 1 on, 0 off
        return;
    }
    noise_management = key() == 1;
}

// FIELDUAL_Status of the medium record: channel 1 (bit 0) and channel 2
// (bit 1) active, both until a medium validation selects otherwise.
uint16_t Fullfip2::Impl::active_channels() const
{
    if (!medium_validated)
        return 0x0003;
    // The second channel moves from bit 2 to bit 1: a validation value of 0x04 gives 0x0002, and
    // 0x05 gives 0x0003.
    return static_cast<uint16_t>(((medium_value & kMediumChannel1) ? 0x01 : 0) |
                                 ((medium_value & kMediumChannel2) ? 0x02 : 0));
}

void Fullfip2::Impl::begin_medium(StationSlot& s)
{
    // Ten words, sent high byte first, make the 20 bytes of size. The program address is reported
    // as 0 when the station has no arbiter role.
    uint16_t words[10] = {s.no_error, s.no_error, s.error, s.error, 0, 0, 0,
                          static_cast<uint16_t>(s.ba_state == BaNone ? 0 : ba_prog), ba_status, active_channels()};
    std::vector<uint8_t> bytes;
    for (uint16_t w : words) {
        bytes.push_back(static_cast<uint8_t>(w >> 8));
        bytes.push_back(static_cast<uint8_t>(w));
    }
    size = 20;
    prepare(bytes);
}

// Accepts a write only for a variable this station produces (td bit 0x100). The value itself is
// stored by complete_input, after the last byte has arrived.
void Fullfip2::Impl::begin_w_var(StationSlot& s)
{
    KeySlot* k = key_slot(s, key());
    if (!k || !(k->td & 0x100)) {
        refuse(kStNotProduced);
        return;
    }
    // The low byte of ptl counts the status byte too when vt bit 0x08 is set, and the host does
    // not write that byte: a length of 33 then leaves 32 to write.
    int n = (k->ptl & 0xFF) - ((k->vt & 0x08) ? 1 : 0);
    if (n < 0 || n > 126) {
        refuse(kStIncompatible);
        return;
    }
    size = static_cast<uint16_t>(n);
    in_key = key();
    expect(In::WVar, static_cast<size_t>(n));
}

// Reads a variable's last received value. The tests run from configuration to content: produced or
// consumed, stamped or not, compatible, received. Each has its own refusal, so their order decides
// which status the host gets when several apply.
void Fullfip2::Impl::begin_r_var(StationSlot& s, uint8_t c)
{
    KeySlot* k = key_slot(s, key());
    if (!k || k->td == 0) {
        refuse(kStNeverReceived);
        return;
    }
    if ((k->td & 0x100) && c == 0x31) {
        begin_r_produced(s, *k);
        return;
    }
    if (k->td & 0x100) {
        refuse(kStNotConsumed);
        return;
    }
    if (!(k->td & 0x200)) {
        refuse(kStNeverReceived);
        return;
    }
    bool stamped = k->cons_delay != 0;
    if (c == 0x32 && !stamped) {
        refuse(kStIncompatible);
        return;
    }
    if (k->incompatible) {
        refuse(kStIncompatible);
        return;
    }
    if (!k->received) {
        refuse(kStNeverReceived);
        return;
    }
    std::vector<uint8_t> value(k->value, k->value + std::min<unsigned>(k->rx_len, kValueBytes));
    if (stamped && !value.empty()) {
        // The time since START, low word first and each word high byte first: 0x00012345 gives 23
        // 45 00 01.
        uint32_t t = static_cast<uint32_t>(k->rx_us - s.start_us);
        uint8_t stamp[4] = {static_cast<uint8_t>(t >> 8), static_cast<uint8_t>(t),
                            static_cast<uint8_t>(t >> 24), static_cast<uint8_t>(t >> 16)};
        // The stamp goes before the last byte of the value, which stays last. An empty value has
        // no last byte, hence the test above.
        value.insert(value.end() - 1, stamp, stamp + 4);
    }
    size_t limit = c == 0x32 ? 130 : 128;
    size_t head = c == 0x32 ? 4 : 2;
    // Both limits leave 126 bytes for the value including its stamp: 128 less 2 for the type and
    // length, or 130 less 4 when the age counter comes first.
    if (value.size() + head > limit || value.size() > 255) {
        refuse(kStIncompatible);
        return;
    }
    std::vector<uint8_t> bytes;
    if (c == 0x32) {
        // Slot times since the value arrived, little-endian, at most 0xFFFF.
        double age = static_cast<double>(monotonic_us() - k->rx_us) / slot_us();
        uint16_t counter = static_cast<uint16_t>(std::clamp(age, 0.0, 65535.0));
        bytes.push_back(static_cast<uint8_t>(counter & 0xFF));
        bytes.push_back(static_cast<uint8_t>(counter >> 8));
    }
    bytes.push_back(k->rx_pdu);
    bytes.push_back(static_cast<uint8_t>(value.size()));
    bytes.insert(bytes.end(), value.begin(), value.end());
    // Status 0x20 is given only if the value is no older than its consumption period, counted in
    // slot times. A period of 0 sets no age limit.
    if (k->td == 0xA00) {
        double age = static_cast<double>(monotonic_us() - k->rx_us);
        if (k->cons_period == 0 || age <= k->cons_period * slot_us())
            varstate = 0x20;
    }
    size = static_cast<uint16_t>(bytes.size());
    prepare(bytes);
}

// The read with status (0x31) of a produced variable: the value as the
// station sends it, with the status byte of a refreshed variable. The plain
// read refuses a produced variable.
void Fullfip2::Impl::begin_r_produced(const StationSlot& s, const KeySlot& k)
{
    if (!k.written) {
        refuse(kStNeverReceived);   // nothing written since START
        return;
    }
    // PDU type, length, then the value and its status byte.
    std::vector<uint8_t> bytes(2 + kValueBytes);
    unsigned n = medium_produced_value(s, k, monotonic_us(), bytes.data() + 2);
    bytes.resize(2 + n);
    bytes[0] = static_cast<uint8_t>(k.ptl >> 8);
    bytes[1] = static_cast<uint8_t>(n);
    size = static_cast<uint16_t>(bytes.size());
    prepare(bytes);
}

// Builds a bit map of the stations in use, one bit per subscriber number: subscriber 13 is bit 5
// of byte 1. This station is in it too.
void Fullfip2::Impl::begin_lpresent()
{
    std::vector<uint8_t> bytes(70, 0);
    MediumState* ms = medium->state();
    for (auto& st : ms->stations)
        if (st.in_use)
            bytes[st.subscriber / 8] |= static_cast<uint8_t>(1u << (st.subscriber % 8));
    size = 70;
    prepare(bytes);
}

// Queues a request for a produced variable whose vt bit 0x10 allows it. Code 0xC0 uses queue 1 and
// 0xC1 queue 0, the same numbering by which 0xC2 picks the queue to clear from uswitch.
void Fullfip2::Impl::begin_send_aper(StationSlot& s, uint8_t c)
{
    uint16_t k = key();
    KeySlot* ks = key_slot(s, k);
    if (!ks || !(ks->td & 0x100)) {
        refuse(kStNotProduced);
        return;
    }
    if (!(ks->vt & 0x10)) {
        refuse(kStIncompatible);
        return;
    }
    auto& q = s.aper[c == 0xC0 ? 1 : 0];
    // A variable that is already queued is accepted without a second entry. This comes before the
    // test for a full queue, so repeating a request does not fail for lack of room.
    for (uint32_t i = 0; i < q.count; ++i)
        if (q.at(i) == k)
            return;
    if (q.full()) {
        refuse(kStQueueFull);
        return;
    }
    q.push(k);
}

void Fullfip2::Impl::begin_r_evt(StationSlot& s)
{
    if (s.events.empty()) {
        refuse(kStEventEmpty);
        return;
    }
    const Event& e = s.events.front();
    size = 4;
    // The event stays in the queue while it is read. complete_output removes it by this sequence
    // number, so a read that is broken off loses nothing.
    out_seq = e.seq;
    prepare({static_cast<uint8_t>(e.code >> 8), static_cast<uint8_t>(e.code),
             static_cast<uint8_t>(e.param >> 8), static_cast<uint8_t>(e.param)},
            Out::Event);
}

// Checks the channel and its room before any byte is taken. The medium is unlocked while the bytes
// arrive, so complete_input tests for room again.
void Fullfip2::Impl::begin_w_msg(StationSlot& s)
{
    uint16_t c = key();
    if (c >= kEmissionChannels || !channel_built(c)) {
        refuse(kStNoFifo);
        return;
    }
    if (s.emission[c].full()) {
        refuse(kStMsgFull);
        return;
    }
    in_channel = static_cast<uint8_t>(c);
    expect(In::WMsg, 4);
}

void Fullfip2::Impl::begin_r_msg(StationSlot& s)
{
    if (s.reception.empty()) {
        refuse(kStRecvEmpty);
        return;
    }
    const Frame& f = s.reception.front();
    unsigned length = static_cast<unsigned>((f.frame[2] << 8) | f.frame[3]);
    // The frame's length counts six bytes that follow the length field, and the host is given the
    // length without them: 26 becomes 20, and 30 bytes are sent in all. A length below 6 gives 0
    // instead of wrapping round.
    unsigned n = length >= 6 ? length - 6 : 0;
    n = std::min(n, static_cast<unsigned>(kFrameBytes - 10));
    std::vector<uint8_t> bytes;
    bytes.push_back(f.frame[0]);
    bytes.push_back(f.frame[1]);
    bytes.push_back(static_cast<uint8_t>(n >> 8));
    bytes.push_back(static_cast<uint8_t>(n));
    for (unsigned i = 4; i < 10 + n; ++i)
        bytes.push_back(f.frame[i]);
    out_seq = static_cast<uint32_t>(f.seq);
    size = static_cast<uint16_t>(bytes.size());
    prepare(bytes, Out::Msg);
}

void Fullfip2::Impl::begin_purge_msg(StationSlot& s)
{
    uint16_t c = key();
    if (c >= kEmissionChannels || !channel_built(c)) {
        refuse(kStNoFifo);
        return;
    }
    std::vector<uint8_t> bytes;
    auto& q = s.emission[c];
    while (!q.empty()) {
        // Channel in the high byte, block in the low one: block 5 of channel 2 gives 0x0205. An
        // empty channel gives no descriptors and a size of 0.
        uint16_t desc = static_cast<uint16_t>(c * 256 + q.front().block);
        bytes.push_back(static_cast<uint8_t>(desc >> 8));
        bytes.push_back(static_cast<uint8_t>(desc));
        q.pop();
    }
    size = static_cast<uint16_t>(bytes.size());
    prepare(bytes);
}

// Does what had to wait until the host read the last byte. The kind is reset at the end, so the
// action is done once per prepared output.
void Fullfip2::Impl::complete_output()
{
    Shared shared(*this);
    switch (out_kind) {
    case Out::RFifoTest: fr = false; break;
    case Out::Timer:
        // The timer's end shows only after the count has been read, and then after flag_delay.
        eoc = true;
        eoc_wait = flag_delay;
        break;
    case Out::Event:
    case Out::Msg:
        if (started) {
            medium->lock();
            if (StationSlot* s = me()) {
                if (out_kind == Out::Event) {
                    // Searches the queue instead of popping its front, because the medium was
                    // unlocked during the read and the queue may have changed since.
                    for (uint32_t i = 0; i < s->events.count; ++i)
                        if (s->events.at(i).seq == out_seq) {
                            s->events.remove_at(i);
                            break;
                        }
                } else if (!s->reception.empty() &&
                           static_cast<uint32_t>(s->reception.front().seq) == out_seq) {
                    s->reception.pop();
                }
            }
            medium->unlock();
        }
        break;
    case Out::None: break;
    }
    out_kind = Out::None;
}

// Acts on the bytes that expect asked for. in_kind is cleared first, so the same input is not
// handled twice.
void Fullfip2::Impl::complete_input()
{
    Shared shared(*this);
    In kind = in_kind;
    in_kind = In::None;
    switch (kind) {
    case In::Memory:
        for (size_t i = 0; i + 1 < in.size(); i += 2)
            memory[in_addr + i / 2] = static_cast<uint16_t>((in[i] << 8) | in[i + 1]);
        // Makes the new words take effect outside the memory array; in.size() / 2 is the count of
        // words written.
        republish(in_addr, static_cast<uint32_t>(in.size() / 2));
        break;
    case In::WFifo: {
        static const uint8_t pattern[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
        wfifo_failed = std::memcmp(in.data(), pattern, 8) != 0;
        fr = false;
        break;
    }
    case In::WVar:
        if (started) {
            medium->lock();
            // The slot is looked up again by key, since the medium was unlocked while the bytes
            // came in and the station may have left the bus. The value is then dropped.
            KeySlot* k = me() ? key_slot(*me(), in_key) : nullptr;
            if (k) {
                std::memcpy(k->value, in.data(), in.size());
                k->value_len = static_cast<uint8_t>(in.size());
                // Allows begin_r_produced to answer; until the first write it refuses the
                // variable.
                k->written = 1;
                k->fresh = 1;
                k->write_us = monotonic_us();
            }
            medium->unlock();
        }
        break;
    case In::WMsg: {
        // A message needs its 10 header bytes even when it carries no data.
        if (in.size() < 10) {
            refuse(kStMsgLength);
            break;
        }
        medium->lock();
        StationSlot* s = me();
        if (s && !s->emission[in_channel].full()) {
            Frame f{};
            f.seq = ++medium->state()->frame_counter;
            f.bytes = static_cast<uint16_t>(in.size());
            f.block = s->emission_block[in_channel];
            // Block numbers run from 0 to kEmissionDepth - 1 and start again. begin_purge_msg
            // reports them in its descriptors.
            s->emission_block[in_channel] = static_cast<uint16_t>((f.block + 1) % kEmissionDepth);
            std::memcpy(f.frame, in.data(), in.size());
            s->emission[in_channel].push(f);
        } else {
            refuse(kStMsgFull);
        }
        medium->unlock();
        break;
    }
    case In::ChangeParam:
        std::memcpy(change_param, in.data(), sizeof change_param);
        break;
    case In::None:
        break;
    }
}

} // namespace fipmodel
