// Feeds the file transfer engine a sequence of operations made of the input
// bytes, on a station with an emission running and two reception messages:
//   0, 1  a received frame on reception message 0 or 1: length (2 bytes,
//         most significant first, any value), a byte count n, then n data bytes
//   2     an event: code and parameter (2 bytes each)
//   3     the receptions' last activity moved back by the next byte's seconds
// Every copy must stay inside its buffer, every file opened must be closed,
// and nothing may be created outside the reception folder. A file reported as
// received has the size that the chunk count of the name chunk that started
// it allows, and no name in the reception folder holds a control byte.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include <tarnova/fipcontext.h>
#include <tarnova/tls.h>
#include <tarnova/tn_file.h>

#include "fake_devctl.h"
#include "internal.h"

namespace fs = std::filesystem;

namespace {

const FIP_USERMSG kMessages[] = {
    {0x81, 0, 1, 0x8427, 0, 0x8426, 0},
    {0x80, 0, 1, 0x0300, 0, 0x0400, 0},
    {0x80, 0, 1, 0x0500, 0, 0x0600, 0},
};

std::string root;

// The chunk count of the last name chunk fed to reception message 1 or 2
// (index 0 or 1), by destination identifier.
uint32_t announced[2];

void end_callback(uint8_t direction, uint16_t destination, uint8_t, uint16_t, uint8_t, uint32_t status, char *path,
                  void *, double)
{
    if (!path || strnlen(path, 512) >= 512)
        abort();
    if (direction != 0 || status != 0)
        return;
    uint32_t nb_chunks = announced[destination == kMessages[1].destination_identifier ? 0 : 1];
    std::error_code ec;
    uintmax_t size = fs::file_size(path, ec);
    if (ec || (nb_chunks == 0 ? size != 0 : size <= 250u * (nb_chunks - 1) || size > 250u * uintmax_t(nb_chunks)))
        abort();
}

void set_up_once()
{
    if (!root.empty())
        return;
    char tmpl[] = "/tmp/ftfzXXXXXX";
    if (!mkdtemp(tmpl))
        abort();
    root = tmpl;
    atexit([] {
        std::error_code ec;
        fs::remove_all(root, ec);
    });
    fs::create_directories(root + "/in/recv");
    std::ofstream(root + "/send.bin", std::ios::binary) << std::string(700, 'x');
    if (initTLS() != 0 || setTLSDeviceType(2) != 0 || setTLSDeviceHandle(7) != 0)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    set_up_once();
    fake::reset();
    auto *conf = static_cast<FIP_USERCONF *>(calloc(1, sizeof(FIP_USERCONF)));
    conf->nb_messages = sizeof kMessages / sizeof kMessages[0];
    conf->messages = static_cast<FIP_USERMSG *>(malloc(sizeof kMessages));
    memcpy(conf->messages, kMessages, sizeof kMessages);
    setTLSFipUserConf(conf);
    FIP_CONTEXT *ctx = create_fip_context(conf);
    setTLSFipContext(ctx);
    const std::string recv = root + "/in/recv/";
    TN_SET_FILE_TRANSFER_CTX(recv.c_str(), nullptr, end_callback, nullptr);
    TN_SEND_FILE(0, 0x8427, 0, 0x8426, 0, (root + "/send.bin").c_str());

    size_t at = 0;
    while (at < size && fake::requests.size() < 4096) {
        uint8_t op = data[at++] % 4;
        if (op <= 1) {
            if (size - at < 3)
                break;
            FIP_MSG_FRAME frame;
            memset(&frame, 0, sizeof frame);
            frame.length = uint16_t((data[at] << 8) | data[at + 1]);
            size_t n = std::min<size_t>({data[at + 2], size - at - 3, sizeof frame.data});
            memcpy(frame.data, data + at + 3, n);
            at += 3 + n;
            if (frame.length >= 6 && frame.data[0] == 0 && frame.data[1] == 0 && frame.data[2] == 0)
                announced[op] = uint32_t((frame.data[3] << 16) | (frame.data[4] << 8) | frame.data[5]);
            tarnova::transfer_received(ctx, &ctx->messages_ctx[1 + op], &frame);
        } else if (op == 2) {
            if (size - at < 4)
                break;
            uint16_t code = uint16_t((data[at] << 8) | data[at + 1]);
            uint16_t parameter = uint16_t((data[at + 2] << 8) | data[at + 3]);
            at += 4;
            tarnova::transfer_after_event(ctx, true, code, parameter);
        } else {
            if (at >= size)
                break;
            for (int i = 1; i <= 2; ++i)
                ctx->messages_ctx[i].file_transfer->activity_time -= data[at];
            ++at;
            tarnova::transfer_after_event(ctx, false, 0, 0);
        }
    }

    clearTLSFipContext();
    clearTLSFipUserConf();
    // Whatever was received stays inside the reception folder.
    for (const auto &e : fs::directory_iterator(root + "/in"))
        if (e.path().filename() != "recv")
            abort();
    for (const auto &e : fs::directory_iterator(root))
        if (e.path().filename() != "in" && e.path().filename() != "send.bin")
            abort();
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(recv, ec)) {
        for (unsigned char c : e.path().filename().string())
            if (c < 0x20 || c == 0x7F)
                abort();
        fs::remove_all(e.path(), ec);
    }
    return 0;
}
