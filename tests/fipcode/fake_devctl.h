// A stand-in for the driver behind the one devctl() call of the library: the
// test executable defines devctl(), which takes the place of the platform's,
// records each request and answers from a script.
#ifndef TESTS_FIPCODE_FAKE_DEVCTL_H
#define TESTS_FIPCODE_FAKE_DEVCTL_H

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <vector>

namespace fake {

struct Request {
    int fd;
    uint32_t code;
    size_t nbytes;
    std::vector<uint8_t> bytes;   // the buffer as the library handed it over
    bool info_given;
};

struct Reply {
    std::vector<uint8_t> bytes;   // written over the start of the buffer
    int error = 0;                // devctl's return value
    int handler_result = 0;       // stored in the info location
};

// Requests seen since the last reset, and replies still to give (an empty
// script answers every request with a zero status byte).
extern std::vector<Request> requests;
extern std::deque<Reply> script;

void reset();
void answer(std::vector<uint8_t> bytes);
void answer_error(int error);
void answer_handler_result(int result, std::vector<uint8_t> bytes = {});

}  // namespace fake

#endif
