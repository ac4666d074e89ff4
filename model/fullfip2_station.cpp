// FULLFIP2 controller model: the station on the bus. What a started controller
// publishes in its medium slot from its memory (segments, access keys, the
// identifiers it produces, consumes and sends as messages, its emission
// channels), published again after each write that can change it, and its
// leaving the bus.
#include "fullfip2_impl.h"

#include <algorithm>

namespace fipmodel {

namespace {

// Adds an entry to a published list unless it repeats the one before (the
// frame descriptor table's padding repeats its last entry).
template <typename Ref>
void append_ref(Ref* list, uint16_t& n, int max, const Ref& r)
{
    if (n > 0 && list[n - 1].id == r.id && list[n - 1].second() == r.second())
        return;
    if (n < max)
        list[n++] = r;
}

// Sorts a published list by identifier and drops repeated entries, so that
// the bus finds an identifier's entries by binary search.
template <typename Ref>
uint16_t sort_refs(Ref* list, uint16_t n)
{
    auto order = [](const Ref& a, const Ref& b) { return a.id != b.id ? a.id < b.id : a.second() < b.second(); };
    auto same = [](const Ref& a, const Ref& b) { return a.id == b.id && a.second() == b.second(); };
    std::sort(list, list + n, order);
    return static_cast<uint16_t>(std::unique(list, list + n, same) - list);
}

} // namespace

void Fullfip2::Impl::leave_bus()
{
    if (started) {
        medium->lock();
        medium_leave(medium->state(), station);
        medium->unlock();
    }
    started = false;
    station = -1;
    ba_status = 0;
    ba_prog = ba_pc = 0;
    ba_pending_mac = -1;
    ba_suspended = ba_sync_wait = ba_sync_seen = false;
    ba_wait_until = 0;
}

// Publishes what this station produces and consumes, from its memory.
void Fullfip2::Impl::publish(StationSlot& s)
{
    s.subscriber = static_cast<uint8_t>(net(36));
    s.tslot = net(8);
    publish_segments(s);
    uint32_t z = zone();
    uint32_t nkeys = net(16) / 16u;
    nkeys = std::min<uint32_t>(nkeys, kMaxKeys);
    if (z >= kMemoryWords)
        nkeys = 0;
    else
        nkeys = std::min<uint32_t>(nkeys, (kMemoryWords - z) / 16);
    s.n_keys = static_cast<uint16_t>(nkeys);
    for (uint32_t k = 0; k < kMaxKeys; ++k)
        publish_key(s, k);
    for (int c = 0; c < kEmissionChannels; ++c)
        s.channel_built[c] = channel_built(c);
    publish_identifiers(s);
}

void Fullfip2::Impl::publish_segments(StationSlot& s)
{
    for (int i = 0; i < 256; ++i)
        s.segments[i] = memory[0x100 + i] == 2;
}

// The descriptor words of access key k (n_keys already published).
void Fullfip2::Impl::publish_key(StationSlot& s, uint32_t k)
{
    KeySlot& ks = s.keys[k];
    if (k >= s.n_keys) {
        ks.td = 0;
        return;
    }
    uint32_t b = zone() + 16 * k;
    ks.td = memory[b];
    ks.vt = memory[b + 5];
    ks.config_evt = memory[b + 8];
    ks.ptl = memory[b + 9];
    ks.cons_period = memory[b + 10];
    ks.cons_delay = memory[b + 11];
    ks.identifier = memory[b + 15];
}

// The frame descriptor table: where it is and how many entries it has.
std::pair<uint32_t, uint32_t> Fullfip2::Impl::frame_descriptors() const
{
    uint16_t w0 = net(0);
    uint32_t fdt = static_cast<uint32_t>(w0 & 0x3FF) * 1024;
    uint32_t entries = 2u << (w0 >> 12);
    if (fdt >= kMemoryWords)
        entries = 0;
    else
        entries = std::min<uint32_t>(entries, (kMemoryWords - fdt) / 16);
    return {fdt, entries};
}

// The identifiers produced, consumed and sent as periodic messages, from the
// frame descriptor table and the published descriptors.
void Fullfip2::Impl::publish_identifiers(StationSlot& s)
{
    for (uint32_t k = 0; k < s.n_keys; ++k)
        s.keys[k].prod_period = 0;
    s.n_produced = s.n_consumed = s.n_msg_ids = 0;
    uint32_t nkeys = s.n_keys;
    auto [fdt, entries] = frame_descriptors();
    for (uint32_t e = 0; e < entries; ++e) {
        uint32_t b = fdt + 16 * e;
        uint16_t id = memory[b];
        uint16_t td = memory[b + 1];
        uint32_t v = memory[b + 2] >> 4;
        uint16_t channel = memory[b + 8];
        if (v == 1) {
            if (td == 0 && channel >= 1 && channel < kEmissionChannels)
                append_ref(s.msg_ids, s.n_msg_ids, kMaxMsgIds, MsgIdRef{id, channel});
            continue;
        }
        if (v < 3 || v >= nkeys)
            continue;
        KeySlot& ks = s.keys[v];
        if (ks.td & 0x100) {
            append_ref(s.produced, s.n_produced, kMaxIds, IdRef{id, static_cast<uint16_t>(v)});
            ks.prod_period = memory[b + 6];
        } else if (ks.td & 0x200) {
            append_ref(s.consumed, s.n_consumed, kMaxIds, IdRef{id, static_cast<uint16_t>(v)});
        }
    }
    s.n_produced = sort_refs(s.produced, s.n_produced);
    s.n_consumed = sort_refs(s.consumed, s.n_consumed);
    s.n_msg_ids = sort_refs(s.msg_ids, s.n_msg_ids);
}

// After a write of `count` words from `first`, publishes again what the
// write can have changed: everything when it touched the network
// configuration block, else the segment marks, the descriptors, the
// emission channels and the identifier lists it reached, and nothing for
// the other pages (values, messages, the arbiter's zone, which the arbiter
// reads from memory as it goes).
void Fullfip2::Impl::republish(uint32_t first, uint32_t count)
{
    if (!started || count == 0)
        return;
    auto touches = [&](uint64_t from, uint64_t to) { return first < to && from < uint64_t{first} + count; };
    medium->lock();
    if (StationSlot* s = me()) {
        if (touches(kNet, kNet + kPageWords)) {
            publish(*s);
        } else {
            if (touches(0x100, 0x200))
                publish_segments(*s);
            bool identifiers = false;
            uint32_t z = zone();
            if (s->n_keys && touches(z, z + 16u * s->n_keys)) {
                uint32_t from = first > z ? (first - z) / 16 : 0;
                uint32_t to = std::min<uint32_t>(s->n_keys, (first + count - 1 - z) / 16 + 1);
                for (uint32_t k = from; k < to; ++k) {
                    uint16_t td = s->keys[k].td;
                    publish_key(*s, k);
                    identifiers = identifiers || s->keys[k].td != td;
                }
            }
            for (int c = 0; c < kEmissionChannels; ++c) {
                uint32_t a = z + net(20 + c) + 4;
                if (touches(a, a + 1))
                    s->channel_built[c] = channel_built(c);
            }
            auto [fdt, entries] = frame_descriptors();
            if (identifiers || touches(fdt, fdt + 16u * entries))
                publish_identifiers(*s);
        }
    }
    medium->unlock();
}

} // namespace fipmodel
