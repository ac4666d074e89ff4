// A bus file truncated under a running board: every access past the file's new
// end raises SIGBUS. The process then ends with one line naming the file and
// exit status 1 instead of dying of the signal without a word. Faults outside
// the mapped media keep the disposition they had.
#include "bus.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unistd.h>

namespace fipmodel {

namespace {

constexpr int kGuarded = 16;   // shared media mapped at once by one process

struct Guarded {
    std::atomic<uintptr_t> base{0};
    size_t size = 0;
    char line[512] = {};
    size_t length = 0;
};

Guarded g_guarded[kGuarded];
std::mutex g_lock;              // registration only; the handler reads without it
struct sigaction g_previous{};

void on_sigbus(int sig, siginfo_t* info, void* context)
{
    const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
    for (const Guarded& g : g_guarded) {
        const uintptr_t base = g.base.load(std::memory_order_acquire);
        if (base != 0 && address >= base && address - base < g.size) {
            if (write(STDERR_FILENO, g.line, g.length) < 0) {
            }
            _exit(1);
        }
    }
    if ((g_previous.sa_flags & SA_SIGINFO) != 0 && g_previous.sa_sigaction != nullptr) {
        g_previous.sa_sigaction(sig, info, context);
        return;
    }
    if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN && g_previous.sa_handler != nullptr) {
        g_previous.sa_handler(sig);
        return;
    }
    // Not a medium: the default action, at once for a sent signal, on the
    // faulting access again otherwise.
    signal(SIGBUS, SIG_DFL);
    raise(SIGBUS);
}

} // namespace

void guard_bus_file(const void* base, size_t size, const std::string& path)
{
    std::lock_guard<std::mutex> g(g_lock);
    static const bool installed = [] {
        struct sigaction sa{};
        sa.sa_sigaction = on_sigbus;
        sa.sa_flags = SA_SIGINFO;
        sigemptyset(&sa.sa_mask);
        return sigaction(SIGBUS, &sa, &g_previous) == 0;
    }();
    if (!installed)
        return;
    for (Guarded& slot : g_guarded) {
        if (slot.base.load(std::memory_order_relaxed) != 0)
            continue;
        slot.size = size;
        int n = std::snprintf(slot.line, sizeof slot.line,
                              "fipmodel: the bus file %s was truncated under this board: stopping\n", path.c_str());
        slot.length = n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof slot.line - 1);
        slot.base.store(reinterpret_cast<uintptr_t>(base), std::memory_order_release);
        return;
    }
}

void unguard_bus_file(const void* base)
{
    std::lock_guard<std::mutex> g(g_lock);
    for (Guarded& slot : g_guarded)
        if (slot.base.load(std::memory_order_relaxed) == reinterpret_cast<uintptr_t>(base))
            slot.base.store(0, std::memory_order_release);
}

} // namespace fipmodel
