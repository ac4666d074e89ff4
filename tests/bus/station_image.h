// A small hand-made controller configuration for the two stations of the test
// network, built the way the library lays out controller memory: network block,
// frame and variable descriptor tables, segment table, message FIFOs and, on the
// arbiter, the arbiter zone with one macrocycle.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

namespace station_image {

constexpr uint32_t kNet = 0x2000;
constexpr uint32_t kFdt = 0x6000;
constexpr uint32_t kZone = 0x6400;        // FIP_Base_1 0x19
constexpr uint16_t kRec = 256;             // MSG_Adr_FIFO_Rec: 16 access keys
constexpr uint32_t kBaZone = 0x7000;      // BA_Base_B 0x1C
constexpr uint16_t kProgram = 0x0400;      // macrocycle 1, zone-relative
constexpr uint16_t kTslot = 125;           // 62.5 us

// Identifiers and access keys of the test network.
constexpr uint16_t kVar0 = 0x8426;   // produced by station 0, 4 bytes, refreshed
constexpr uint16_t kVar1 = 0x8427;   // produced by station 1, 2 bytes
constexpr uint16_t kAper = 0x8322;   // produced by station 0 on request, 3 bytes
constexpr uint16_t kStamped = 0x8500; // produced by station 1, 2 bytes, time-stamped at station 0

struct Image {
    std::map<uint32_t, uint16_t> words;
    void set(uint32_t a, uint16_t v) { words[a] = v; }
    // The touched pages, each as 128 bytes most significant byte first.
    std::map<uint16_t, std::vector<uint8_t>> pages() const
    {
        std::map<uint16_t, std::vector<uint8_t>> out;
        for (auto [a, v] : words) {
            auto& p = out[static_cast<uint16_t>(a / 64)];
            if (p.empty())
                p.assign(128, 0);
            p[(a % 64) * 2] = static_cast<uint8_t>(v >> 8);
            p[(a % 64) * 2 + 1] = static_cast<uint8_t>(v);
        }
        return out;
    }
};

struct Var {
    uint16_t id;
    uint16_t key;
    bool produced;
    uint8_t len;
    int refreshment;      // 0, 1 or 2
    bool aperiodic = false;
    bool channel0 = false;
    bool prompt = false;  // consumed with promptness checking
    uint16_t cons_period = 0;
};

inline void add_var(Image& im, int& fdt_entry, const Var& v)
{
    uint32_t vd = kZone + 16u * v.key;
    uint16_t td, vt, low;
    if (v.produced) {
        td = 0x100;
        if (v.refreshment == 2) {
            vt = 0x4C;
            low = static_cast<uint16_t>(v.len + 1);
        } else {
            vt = static_cast<uint16_t>((v.refreshment == 1 ? 0x48 : 0x40) + (v.aperiodic ? 0x10 : 0) +
                                       (v.channel0 ? 0x20 : 0));
            low = static_cast<uint16_t>(v.len + (v.refreshment ? 1 : 0));
        }
    } else {
        td = static_cast<uint16_t>((v.prompt || v.refreshment == 2) ? 0xA00 : 0x200);
        vt = 4;
        low = static_cast<uint16_t>(v.len + (v.refreshment ? 3 : 2));
    }
    im.set(vd + 0, td);
    im.set(vd + 1, v.key);
    im.set(vd + 5, vt);
    im.set(vd + 9, static_cast<uint16_t>(0x4000 | low));
    if (!v.produced) {
        im.set(vd + 10, v.cons_period);
        if (v.refreshment == 2)
            im.set(vd + 11, static_cast<uint16_t>((low * 8 + 50)));
    }
    im.set(vd + 15, v.id);
    uint32_t fd = kFdt + 16u * static_cast<uint32_t>(fdt_entry++);
    im.set(fd + 0, v.id);
    im.set(fd + 2, static_cast<uint16_t>(v.key << 4));
}

inline void build_fifo(Image& im, int channel)
{
    uint32_t base = kZone + kRec + 128u * static_cast<uint32_t>(channel + 1);
    for (int j = 0; j < 24; ++j) {
        im.set(base + 5u * j + 3, static_cast<uint16_t>(channel * 256 + j));
        im.set(base + 5u * j + 4, static_cast<uint16_t>(kRec + 128 * (channel + 1) + 5 * ((j + 1) % 24)));
    }
}

inline void network_block(Image& im, bool arbiter, uint8_t subscriber)
{
    im.set(kNet + 0, (2 << 12) | 0x18);   // 8 frame descriptors at 0x6000
    im.set(kNet + 1, 0x19);
    im.set(kNet + 8, kTslot);
    im.set(kNet + 16, kRec);
    for (int c = 0; c < 9; ++c)
        im.set(kNet + 20 + c, static_cast<uint16_t>(kRec + 128 * (c + 1)));
    im.set(kNet + 19, 3);
    if (arbiter) {
        im.set(kNet + 32, 0x1C);
        im.set(kNet + 33, 640);
        im.set(kNet + 34, 768);
        im.set(kNet + 35, 896);
        im.set(kNet + 36, subscriber);
        im.set(kNet + 39, 100);
        im.set(kNet + 40, 100);
    }
}

// The arbiter's macrocycle: both periodic variables, the stamped one, an
// aperiodic window, a message window and a short wait.
inline void program(Image& im, uint16_t wait_slots = 16)
{
    std::vector<uint16_t> words = {0x0023, kVar0, 0x0100, 0x0023, kVar1, 0x0102, 0x0023, kStamped, 0x0104,
                                   0x000B, 0,     0x0004, 0,      0x0010, wait_slots, 0x0022, 0};
    uint32_t a = kBaZone + kProgram;
    for (uint16_t w : words)
        im.set(a++, w);
}

// Station 0: produces kVar0 (and emits messages on channel 0) and kAper,
// consumes kVar1 and kStamped; the arbiter when `arbiter` is set.
inline Image station0(bool arbiter = true)
{
    Image im;
    network_block(im, arbiter, 0);
    int e = 1;
    add_var(im, e, {kVar0, 11, true, 4, 1, false, true});
    add_var(im, e, {kAper, 12, true, 3, 0, true});
    add_var(im, e, {kVar1, 13, false, 2, 0, false, false, true, 0});
    add_var(im, e, {kStamped, 14, false, 2, 2});
    build_fifo(im, 0);
    if (arbiter)
        program(im);
    return im;
}

// Station 1: produces kVar1 and kStamped, consumes kVar0 and kAper, receives
// messages on segment 0.
inline Image station1(bool arbiter = false)
{
    Image im;
    network_block(im, arbiter, 1);
    int e = 1;
    add_var(im, e, {kVar1, 11, true, 2, 0});
    add_var(im, e, {kVar0, 12, false, 4, 1});
    add_var(im, e, {kAper, 13, false, 3, 0});
    add_var(im, e, {kStamped, 14, true, 2, 2});
    im.set(0x100, 2);   // segment 0 marked
    if (arbiter)
        program(im);
    return im;
}

} // namespace station_image
