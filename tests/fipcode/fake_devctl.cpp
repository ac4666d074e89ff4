/*
 * Replaces the platform's devctl() with one that logs each call and plays back prepared replies.
 * Tests queue replies with the answer functions, call the library, then look at the requests;
 * replies are used up first in, first out. Both queues are plain globals without a lock, so they
 * keep their contents until reset() and calls must not overlap.
 */
#include "fake_devctl.h"

#include <string.h>

namespace fake {

std::vector<Request> requests;
std::deque<Reply> script;

void reset()
{
    requests.clear();
    script.clear();
}

void answer(std::vector<uint8_t> bytes) { script.push_back(Reply{std::move(bytes), 0, 0}); }

void answer_error(int error) { script.push_back(Reply{{}, error, 0}); }

void answer_handler_result(int result, std::vector<uint8_t> bytes)
{
    script.push_back(Reply{std::move(bytes), 0, result});
}

}  // namespace fake

extern "C" int devctl(int fd, int dcmd, void *data, size_t nbytes, int *info)
{
    uint8_t *buffer = static_cast<uint8_t *>(data);
    // The buffer is copied before the reply is written over it, so the record shows what the
    // caller sent.
    fake::requests.push_back(
        fake::Request{fd, (uint32_t)dcmd, nbytes, std::vector<uint8_t>(buffer, buffer + nbytes),
                      info != nullptr});
    fake::Reply reply{{0x00}, 0, 0};   // a bare success status
    if (!fake::script.empty()) {
        reply = fake::script.front();
        fake::script.pop_front();
    }
    // A failed call leaves the buffer and the info location untouched.
    if (reply.error != 0) return reply.error;
    // A reply longer than the buffer is cut; a shorter one leaves the request's own bytes behind
    // it.
    size_t n = reply.bytes.size() < nbytes ? reply.bytes.size() : nbytes;
    if (n > 0)   // requests without a payload come with no buffer at all
        memcpy(buffer, reply.bytes.data(), n);
    if (info != nullptr) *info = reply.handler_result;
    return 0;
}
