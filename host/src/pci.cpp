// PCI server library, device memory mapping and register accessors on the host,
// over the board model. A mapping is an inaccessible reservation (a stray
// direct load faults); the accessors of <hw/inout.h> find the region an address
// lies in and pass the access to the model.
#include "fiphost/board.h"
#include "fiphost/clock.h"
#include "clock_reuse.h"

#include <hw/inout.h>
#include <pci/pci.h>
#include <sys/mman.h>
#include <sys/neutrino.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

// Callers get only the address of the single g_device. Detach, capability enabling and BAR reading
// check a handle by comparing that address, so the member carries no information.
struct fiphost_pci_device {
    int unused;
};
struct fiphost_pci_cap {
    uint8_t id;
};

namespace {

// One live mapping. Accessors admit addresses from base up to base + len, while munmap has to be
// given reserved. The two sizes differ whenever len is not a whole number of pages.
struct Region {
    uintptr_t base;
    size_t len;        // bytes the caller asked for
    size_t reserved;   // bytes reserved (whole pages)
    int bar;
};

// Guards g_board, g_built and g_regions. Functions whose names end in _locked expect the caller to
// hold it already. The mutex is not recursive, so code holding it must use board_locked() and not
// board().
std::mutex g_lock;
std::unique_ptr<fipmodel::Board> g_board;
bool g_built = false;
std::vector<Region> g_regions;
fiphost_pci_device g_device{0};
fiphost_pci_cap g_cap{0x01};

// Builds the board from the environment on first use, and afterwards returns whatever g_board
// holds. Null means there is no board, and the PCI calls turn that into their own error results.
fipmodel::Board* board_locked()
{
    if (!g_built) {
        // Set before the attempt, so a failed build is not retried: later calls return null
        // without printing the message again.
        g_built = true;
        fipmodel::BoardSettings s;
        std::string error;
        if (!fipmodel::board_settings_from_environment(s, error)) {
            fprintf(stderr, "board model: %s\n", error.c_str());
            return nullptr;
        }
        // A board that cannot be on the bus its setting names would run alone,
        // unseen by the stations it was meant for: the driver stops instead.
        std::string bus_error;
        std::unique_ptr<fipmodel::Fullfip2> controller = fipmodel::make_fullfip2_from_environment(&bus_error);
        if (!controller) {
            fprintf(stderr, "board model: FIP_MODEL_BUS: %s: stopping\n", bus_error.c_str());
            fflush(stdout);
            // _exit runs no exit handlers or static destructors and flushes no stdio buffers,
            // which is why stdout is flushed just before.
            _exit(1);
        }
        g_board = fipmodel::Board::create(s, error, std::move(controller));
        if (!g_board)
            fprintf(stderr, "board model: %s\n", error.c_str());
    }
    return g_board.get();
}

// Leaves the generation alone, so the caller has to follow up with regions_changed_locked().
void unmap_all_locked()
{
    for (const Region& r : g_regions)
        munmap(reinterpret_cast<void*>(r.base), r.reserved);
    g_regions.clear();
}

[[noreturn]] void bad_access(const char* what, uintptr_t addr, unsigned width)
{
    fprintf(stderr, "fiphost: %s of %u bytes at 0x%" PRIxPTR " outside every mapped board region\n", what, width,
            addr);
    abort();
}

// The region addr lies in, with room for width bytes.
const Region* find_locked(uintptr_t addr, unsigned width)
{
    // The subtraction is reached only when addr >= base, so it cannot wrap. With len 0x100 and
    // width 4, offset 0xFC passes (0x100 <= 0x100) and offset 0xFD is refused (0x101).
    for (const Region& r : g_regions)
        if (addr >= r.base && addr - r.base + width <= r.len)
            return &r;
    return nullptr;
}

// Register accesses come in long runs on one region, so each thread keeps the
// region it used last and finds it again without the lock. Any change of the
// regions or of the board moves the generation on, which sends every thread
// back to the table. (A board is replaced only while no access is under way.)
std::atomic<uint64_t> g_generation{1};

// Holds copies of the region's values, not a pointer into g_regions, whose elements move when the
// vector grows or shrinks. Generation 0 never matches at the start because g_generation begins at
// 1, so a thread's first access goes to the table.
struct LastRegion {
    uint64_t generation = 0;
    uintptr_t base = 0;
    size_t len = 0;
    int bar = 0;
    fipmodel::Board* board = nullptr;
};
thread_local LastRegion t_last;

// Call with g_lock held, after the change is made. The release increment pairs with the acquire
// load in region_of.
void regions_changed_locked()
{
    g_generation.fetch_add(1, std::memory_order_release);
}

// The slow path, kept out of line so that the inlined accessors stay small. A miss returns null
// and leaves the thread's remembered region as it was.
[[gnu::noinline]] const LastRegion* look_up_region(uintptr_t addr, unsigned width)
{
    LastRegion& c = t_last;
    std::lock_guard<std::mutex> g(g_lock);
    const Region* r = find_locked(addr, width);
    if (r == nullptr || !g_board)
        return nullptr;
    // A relaxed load is enough here, since the generation is moved only by code holding g_lock.
    c = LastRegion{g_generation.load(std::memory_order_relaxed), r->base, r->len, r->bar, g_board.get()};
    return &c;
}

inline const LastRegion* region_of(uintptr_t addr, unsigned width)
{
    const LastRegion& c = t_last;
    if (c.generation == g_generation.load(std::memory_order_acquire) && addr >= c.base &&
        addr - c.base + width <= c.len)
        return &c;
    return look_up_region(addr, width);
}

[[gnu::always_inline]] inline uint32_t access_read(uintptr_t addr, unsigned width)
{
    const LastRegion* r = region_of(addr, width);
    if (r == nullptr)
        bad_access("read", addr, width);
    // The model is called without g_lock held. The offset is also the offset within the BAR,
    // because mmap_device_memory maps only from a BAR's first address.
    return r->board->read(r->bar, addr - r->base, width);
}

[[gnu::always_inline]] inline void access_write(uintptr_t addr, unsigned width, uint32_t value)
{
    const LastRegion* r = region_of(addr, width);
    if (r == nullptr)
        bad_access("write", addr, width);
    r->board->write(r->bar, addr - r->base, width, value);
}

// Clock of the driver code (fiphost/clock.h).
std::atomic<uint64_t> g_clock_step{~0ull};
// Microseconds added to the wall clock: the sum of all steps taken and all shifts requested.
std::atomic<int64_t> g_clock_offset{0};

// Reads a reading of the wall clock serves after it (sys/time.h).
constexpr unsigned kClockReuse = 15;

uint64_t clock_step()
{
    uint64_t s = g_clock_step.load(std::memory_order_relaxed);
    // All ones marks that the environment has not been consulted yet. An unset variable, or one
    // without leading digits, gives 0, which selects the real clock.
    if (s == ~0ull) {
        const char* t = getenv("FIP_HOST_CLOCK_STEP_US");
        s = t != nullptr ? strtoull(t, nullptr, 10) : 0;
        g_clock_step.store(s);
    }
    return s;
}

} // namespace

namespace fiphost {

void clock_fresh()
{
    fiphost_clock_reuse_now.left = 0;
}

// g_board keeps ownership. The pointer is valid only until install_board replaces the board.
fipmodel::Board* board()
{
    std::lock_guard<std::mutex> g(g_lock);
    return board_locked();
}

// Regions carry BAR numbers of the old board, so they are unmapped before it goes. Setting g_built
// keeps board_locked from building one from the environment, even when a null board is installed.
void install_board(std::unique_ptr<fipmodel::Board> board)
{
    std::lock_guard<std::mutex> g(g_lock);
    unmap_all_locked();
    g_board = std::move(board);
    g_built = true;
    // Without this, a thread's t_last would go on matching and lead to the destroyed board.
    regions_changed_locked();
}

unsigned mapped_regions()
{
    std::lock_guard<std::mutex> g(g_lock);
    return static_cast<unsigned>(g_regions.size());
}

} // namespace fiphost

extern "C" {

pci_bdf_t pci_device_find(unsigned idx, pci_vid_t vid, pci_did_t did, pci_ccode_t)
{
    std::lock_guard<std::mutex> g(g_lock);
    fipmodel::Board* b = board_locked();
    if (b == nullptr || b->settings().faults.no_function || idx != 0 || vid != fipmodel::Board::kVendorId ||
        did != fipmodel::Board::kDeviceId)
        return PCI_BDF_NONE;
    return fipmodel::Board::kBdf;
}

pci_err_t pci_device_read_did(pci_bdf_t bdf, pci_did_t* did)
{
    std::lock_guard<std::mutex> g(g_lock);
    fipmodel::Board* b = board_locked();
    if (b == nullptr || bdf != fipmodel::Board::kBdf || did == nullptr)
        return ENODEV;
    if (b->settings().faults.read_did_fails)
        return EIO;
    *did = fipmodel::Board::kDeviceId;
    return PCI_ERR_OK;
}

// Every successful attach returns the same handle, and no count of attaches is kept.
pci_devhdl_t pci_device_attach(pci_bdf_t bdf, uint32_t, pci_err_t* err)
{
    std::lock_guard<std::mutex> g(g_lock);
    fipmodel::Board* b = board_locked();
    pci_err_t e = PCI_ERR_OK;
    if (b == nullptr || bdf != fipmodel::Board::kBdf)
        e = ENODEV;
    else if (b->settings().faults.attach_fails)
        e = EBUSY;
    if (err != nullptr)
        *err = e;
    return e == PCI_ERR_OK ? &g_device : nullptr;
}

// Changes no state: mappings stay until munmap_device_memory or install_board removes them.
pci_err_t pci_device_detach(pci_devhdl_t hdl)
{
    return hdl == &g_device ? PCI_ERR_OK : EINVAL;
}

pci_err_t pci_device_read_capid(pci_bdf_t bdf, pci_capid_t* capid, unsigned idx)
{
    std::lock_guard<std::mutex> g(g_lock);
    fipmodel::Board* b = board_locked();
    if (b == nullptr || bdf != fipmodel::Board::kBdf || capid == nullptr || idx >= b->capabilities())
        return ENOENT;
    *capid = b->capability_id(idx);
    return PCI_ERR_OK;
}

// Every valid index yields the same g_cap, which pci_device_cfg_cap_enable recognises by its
// address.
pci_err_t pci_device_read_cap(pci_bdf_t bdf, pci_cap_t* cap, unsigned idx)
{
    std::lock_guard<std::mutex> g(g_lock);
    fipmodel::Board* b = board_locked();
    if (b == nullptr || bdf != fipmodel::Board::kBdf || cap == nullptr || idx >= b->capabilities())
        return ENOENT;
    *cap = &g_cap;
    return PCI_ERR_OK;
}

pci_err_t pci_device_cfg_cap_enable(pci_devhdl_t hdl, uint32_t, pci_cap_t cap)
{
    return hdl == &g_device && cap == &g_cap ? PCI_ERR_OK : EINVAL;
}

pci_err_t pci_device_read_ba(pci_devhdl_t hdl, int* nba, pci_ba_t* ba, uint32_t)
{
    std::lock_guard<std::mutex> g(g_lock);
    fipmodel::Board* b = board_locked();
    if (b == nullptr || hdl != &g_device || nba == nullptr || ba == nullptr || *nba < 0)
        return EINVAL;
    int n = 0;
    for (const fipmodel::Bar& bar : b->bars()) {
        // BARs beyond the caller's room are left out without an error: with room for 2 and three
        // BARs, the first two are filled and *nba returns 2.
        if (n >= *nba)
            break;
        ba[n].addr = bar.bus_address;
        ba[n].size = bar.size;
        ba[n].type = bar.type == 1 ? PCI_BA_TYPE_MEM : PCI_BA_TYPE_IO;
        ba[n].attr = 0;
        ba[n].bar_num = bar.number;
        ++n;
    }
    *nba = n;
    return PCI_ERR_OK;
}

pci_err_t pci_device_read_ssvid(pci_bdf_t bdf, pci_ssvid_t* ssvid)
{
    std::lock_guard<std::mutex> g(g_lock);
    fipmodel::Board* b = board_locked();
    if (b == nullptr || bdf != fipmodel::Board::kBdf || ssvid == nullptr)
        return ENODEV;
    *ssvid = b->subsystem_vendor_id();
    return PCI_ERR_OK;
}

pci_err_t pci_device_read_ssid(pci_bdf_t bdf, pci_ssid_t* ssid)
{
    std::lock_guard<std::mutex> g(g_lock);
    fipmodel::Board* b = board_locked();
    if (b == nullptr || bdf != fipmodel::Board::kBdf || ssid == nullptr)
        return ENODEV;
    *ssid = b->subsystem_id();
    return PCI_ERR_OK;
}

void* mmap_device_memory(void*, size_t len, int, int, uint64_t physical)
{
    std::lock_guard<std::mutex> g(g_lock);
    fipmodel::Board* b = board_locked();
    if (b == nullptr || len == 0) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    unsigned memory_index = 0;
    for (const fipmodel::Bar& bar : b->bars()) {
        if (bar.type != 1)
            continue;
        // Counts memory BARs from 1, before the address test, so that the fault mask goes by
        // position among memory BARs and not by BAR number. For BARs memory, I/O, memory, the last
        // has index 2 and is failed by mask bit 1 (value 2).
        ++memory_index;
        if (bar.bus_address != physical)
            continue;
        if (len > bar.size) {
            errno = ENXIO;
            return MAP_FAILED;
        }
        if ((b->settings().faults.map_fail_mask & (1u << (memory_index - 1))) != 0) {
            errno = ENOMEM;
            return MAP_FAILED;
        }
        const size_t page = 4096;
        // Rounds up to whole pages: 5000 bytes become 9095 / 4096 = 2 pages, or 8192 bytes.
        size_t reserved = (len + page - 1) / page * page;
        void* p = mmap(nullptr, reserved, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED)
            return MAP_FAILED;
        // Records the length asked for, so an access in the unused tail of the last page is
        // refused too.
        g_regions.push_back({reinterpret_cast<uintptr_t>(p), len, reserved, bar.number});
        regions_changed_locked();
        return p;
    }
    errno = ENXIO;
    return MAP_FAILED;
}

// Both the address and the originally requested length must match a mapping; part of one cannot be
// released.
int munmap_device_memory(void* addr, size_t len)
{
    std::lock_guard<std::mutex> g(g_lock);
    for (auto it = g_regions.begin(); it != g_regions.end(); ++it) {
        if (it->base == reinterpret_cast<uintptr_t>(addr) && it->len == len) {
            munmap(addr, it->reserved);
            g_regions.erase(it);
            // Makes threads that remember this region look it up again, so their next access to it
            // is refused.
            regions_changed_locked();
            return 0;
        }
    }
    errno = EINVAL;
    return -1;
}

uint8_t in8(uintptr_t addr) { return static_cast<uint8_t>(access_read(addr, 1)); }
uint16_t in16(uintptr_t addr) { return static_cast<uint16_t>(access_read(addr, 2)); }
uint32_t in32(uintptr_t addr) { return access_read(addr, 4); }
void out8(uintptr_t addr, uint8_t value) { access_write(addr, 1, value); }
void out16(uintptr_t addr, uint16_t value) { access_write(addr, 2, value); }
void out32(uintptr_t addr, uint32_t value) { access_write(addr, 4, value); }

int nanospin_ns(unsigned long)
{
    // Register accesses to the model take longer than any spin the driver asks for.
    return 0;
}

// Starts zeroed in each thread, so the first read takes a fresh reading.
__thread struct fiphost_clock_reuse fiphost_clock_reuse_now;
unsigned long long fiphost_clock_read_count;

int fiphost_gettimeofday_read(struct timeval* tv, void*)
{
    fiphost_count_clock_read();
    uint64_t step = clock_step();
    // fetch_add returns the value before the addition, so the step is added once more to include
    // this read. With step 1000 and offset 0, this read is 1000 us ahead and the next 2000 us.
    int64_t offset = step != 0 ? g_clock_offset.fetch_add(static_cast<int64_t>(step), std::memory_order_relaxed) +
                                     static_cast<int64_t>(step)
                               : g_clock_offset.load(std::memory_order_relaxed);
    // The tick-grained clock is precise enough for waits of seconds and is
    // read from memory, where the full clock reads the time counter each time.
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME_COARSE, &ts);
    // Reuse is limited to this case because the inline path neither applies the offset nor
    // advances the step. Otherwise left stays 0 and each read comes here.
    if (tv != nullptr && step == 0 && offset == 0) {
        // The plain wall clock: the reading serves the next reads too.
        tv->tv_sec = ts.tv_sec;
        tv->tv_usec = static_cast<suseconds_t>(ts.tv_nsec / 1000);
        fiphost_clock_reuse_now.reading = *tv;
        // One fresh reading therefore answers 16 reads in a row: this one and the 15 after it.
        fiphost_clock_reuse_now.left = kClockReuse;
        return 0;
    }
    // Summing in microseconds carries the offset into the seconds: 10 s 900000 us plus 200000 us
    // is 11100000 us, split into 11 s and 100000 us.
    int64_t us = static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000 + offset;
    if (tv != nullptr) {
        tv->tv_sec = static_cast<time_t>(us / 1000000);
        tv->tv_usec = static_cast<suseconds_t>(us % 1000000);
    }
    return 0;
}

// The offset gathered so far is kept, so going back to step 0 leaves the clock ahead by that
// amount. clock_fresh drops the calling thread's reading only.
void fiphost_set_clock_step(uint64_t step_us)
{
    g_clock_step.store(step_us);
    fiphost::clock_fresh();
}

// Shifts add up, and a negative one moves the clock back.
void fiphost_clock_shift(int64_t delta_us)
{
    g_clock_offset.fetch_add(delta_us);
    fiphost::clock_fresh();
}

uint64_t fiphost_clock_reads(void)
{
    return __atomic_load_n(&fiphost_clock_read_count, __ATOMIC_RELAXED);
}

} // extern "C"
