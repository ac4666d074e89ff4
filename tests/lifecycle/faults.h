// Faults the lifecycle tests arm in the library's own calls: the test
// executable defines these library functions, which take the place of the
// library's (calls between the library's exported functions resolve to the
// executable first) and pass on to the library's unless a fault is armed.
#ifndef TARNOVA_TESTS_LIFECYCLE_FAULTS_H
#define TARNOVA_TESTS_LIFECYCLE_FAULTS_H

#include <atomic>
#include <cstdint>

namespace faults {

// Reads of controller pages still to pass before one comes back with a byte
// changed; -1 none.
extern std::atomic<int> corrupt_read_after;
// The self-test (1 to 5, in the order they run) that fails; 0 none.
extern std::atomic<int> failing_self_test;
// Non-zero: the installation answers this status without installing.
extern std::atomic<uint32_t> install_status;

inline void reset()
{
    corrupt_read_after = -1;
    failing_self_test = 0;
    install_status = 0;
}

}  // namespace faults

#endif
