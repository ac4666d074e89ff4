/*
 * Wraps the library's page read, self-tests and installation: each wrapper finds the real function
 * by name and alters the outcome only while its fault variable is armed.
 */
#include "faults.h"

#include <dlfcn.h>

#include <tarnova/fipcode.h>
#include <tarnova/install.h>

namespace faults {

std::atomic<int> corrupt_read_after{-1};
std::atomic<int> failing_self_test{0};
std::atomic<uint32_t> install_status{0};

}  // namespace faults

namespace {

template <typename F>
F next(const char *name)
{
    // RTLD_NEXT searches past this executable; a default lookup would find the wrapper again and
    // recurse.
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

uint8_t self_test(int number, const char *name)
{
    using test_fn = uint8_t (*)(void);
    // The real test runs even when its result is then replaced by 0.
    uint8_t passed = next<test_fn>(name)();
    return faults::failing_self_test == number ? 0 : passed;
}

}  // namespace

extern "C" uint32_t FIP_READ_PHY(uint16_t page, uint8_t *data)
{
    using read_fn = uint32_t (*)(uint16_t, uint8_t *);
    static read_fn real = next<read_fn>("FIP_READ_PHY");
    uint32_t status = real(page, data);
    int left = faults::corrupt_read_after.load();
    // Armed with 2, two reads pass, the third has its lowest bit flipped, and the count ends at
    // -1, disarmed. A failed read counts too.
    if (left >= 0) {
        if (left == 0 && status == 0 && data)
            data[0] ^= 0x01;
        faults::corrupt_read_after = left - 1;
    }
    return status;
}

extern "C" uint8_t FIP_TEST_W_FIFO(void) { return self_test(1, "FIP_TEST_W_FIFO"); }
extern "C" uint8_t FIP_TEST_R_FIFO(void) { return self_test(2, "FIP_TEST_R_FIFO"); }
extern "C" uint8_t FIP_TEST_IRQ(void) { return self_test(3, "FIP_TEST_IRQ"); }
extern "C" uint8_t FIP_TEST_REGISTERS(void) { return self_test(4, "FIP_TEST_REGISTERS"); }
extern "C" uint8_t FIP_TEST_TIMERS(void) { return self_test(5, "FIP_TEST_TIMERS"); }

extern "C" uint32_t INSTALL_FIPCODE_CONF(void)
{
    // Unlike the read fault, this one stays armed until reset.
    if (uint32_t status = faults::install_status.load())
        return status;
    using install_fn = uint32_t (*)(void);
    static install_fn real = next<install_fn>("INSTALL_FIPCODE_CONF");
    return real();
}
