// Wire layout between the host client and the host resource manager: one
// SOCK_SEQPACKET record per request and per reply, little-endian.
//
// Request: a 16-byte header (the message layouts of <sys/dispatch.h>), then
//   OPEN:   the path (optional);
//   WRITE:  min(nbytes, kWriteCap) data bytes (nbytes stays the requested count);
//   DEVCTL: nbytes payload bytes when bit 31 of the code is set.
// Reply: u32 error (0 = EOK), u32 value (the read or write count), then
//   READ:   value data bytes;
//   DEVCTL: the 16-byte devctl reply header, then its nbytes payload bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fiphost {

constexpr uint16_t kMsgOpen = 1;
constexpr uint16_t kMsgRead = 2;
constexpr uint16_t kMsgWrite = 3;
constexpr uint16_t kMsgDevctl = 4;

constexpr size_t kHeaderSize = 16;
constexpr size_t kReplyHeadSize = 8;
constexpr size_t kWriteCap = 65536;                 // data bytes a write carries
constexpr size_t kRecordMax = kHeaderSize + kWriteCap;  // largest request record

struct ReplyHead {
    uint32_t error;
    uint32_t value;
};
static_assert(sizeof(ReplyHead) == kReplyHeadSize);

} // namespace fiphost
