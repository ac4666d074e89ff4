// Input: byte 0 picks the read, byte 1 the access key (11 + byte 1 % 4; two
// configured variables), bytes 2 and 3 the first variable's refreshment and
// promptitude types, byte 4 the station's speed and t_slot codes; the rest is
// the driver's reply, written over the start of the exchange buffer (and, for
// the medium read, the FIELDUAL byte after it).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include <tarnova/fipcode.h>
#include <tarnova/tls.h>

namespace {

// Cursor over the unread part of the current input's reply. The entry point sets it and devctl
// advances it, so a read that issues several commands gets consecutive pieces.
const uint8_t *g_reply = nullptr;
size_t g_reply_size = 0;

// Runs once per process, and the tables allocated here stay in use for all later inputs. The
// result only serves to initialise a static.
bool set_up()
{
    if (initTLS() != 0 || setTLSDeviceType(2) != 0 || setTLSDeviceHandle(7) != 0) abort();
    FIP_USERCONF *conf = static_cast<FIP_USERCONF *>(calloc(1, sizeof(FIP_USERCONF)));
    conf->nb_variables = 2;
    conf->variables = static_cast<FIP_USERVAR *>(calloc(2, sizeof(FIP_USERVAR)));
    conf->variables[1].refreshment_type = 2;
    if (setTLSFipUserConf(conf) != 0) abort();
    uint16_t *network = static_cast<uint16_t *>(calloc(FIP_NETWORK_CONF_WORDS, sizeof(uint16_t)));
    if (getTLSFipCodeConf() == nullptr || setTLSNetworkConf(network) != 0) abort();
    return true;
}

}  // namespace

// Takes the place of the real call and ignores descriptor and command. It reports success with a
// zero info value, so the input bytes reach the library's reply handling.
extern "C" int devctl(int, int, void *data, size_t nbytes, int *info)
{
    // A short reply leaves the tail of data as the caller had it: with 10 bytes left and 128 asked
    // for, 10 are copied and the next call copies none.
    size_t n = g_reply_size < nbytes ? g_reply_size : nbytes;
    memcpy(data, g_reply, n);
    g_reply += n;
    g_reply_size -= n;
    if (info != nullptr) *info = 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = set_up();
    (void)ready;
    if (size < 5) return 0;
    // Keys run from 11 to 14 for two variables, so some reads use a key with no variable behind
    // it.
    uint16_t key = (uint16_t)(11 + data[1] % 4);
    setTLSUVarRefreshmentType(0, data[2] % 3);
    setTLSUVarPromptitudeType(0, data[3] & 1);
    FIP_USERCONF *conf = getTLSFipUserConf();
    // For example, 0x0D gives speed 1 and t_slot 3.
    conf->speed = data[4] & 3;
    conf->t_slot = (data[4] >> 2) & 3;
    g_reply = data + 5;
    g_reply_size = size - 5;

    uint8_t p, r;
    uint32_t t[4];
    switch (data[0] % 8) {
    case 0: {
        // A heap object of the exact type size lets a sanitizer notice a write past its end.
        auto v = std::make_unique<FIP_VAR_VALUE>();
        FIP_READ_VAR(key, v.get(), &p, &r);
        break;
    }
    case 1: {
        auto v = std::make_unique<FIP_VAR_VALUE>();
        FIP_READ_VAR_SVF(key, v.get(), &p, &r);
        break;
    }
    case 2: {
        auto v = std::make_unique<FIP_VAR_TIME_VALUE>();
        FIP_READ_VAR_TIME(key, v.get(), &t[0], &t[1], &t[2], &t[3], &p, &r);
        break;
    }
    case 3: {
        auto words = std::make_unique<uint16_t[]>(64);
        uint16_t count;
        // Keys 11 to 14 become 2 to 5 here.
        FIP_PURGE_MSG(key % 9, &count, words.get());
        break;
    }
    case 4: {
        auto frame = std::make_unique<FIP_MSG_FRAME>();
        FIP_READ_MSG(frame.get());
        break;
    }
    case 5: {
        auto medium = std::make_unique<FIP_MEDIUM_STATUS>();
        FIP_GET_MEDIUM(medium.get());
        break;
    }
    case 6: {
        auto list = std::make_unique<uint8_t[]>(70);
        FIP_READ_LSTPRESENT(list.get());
        break;
    }
    default: {
        auto page = std::make_unique<uint8_t[]>(128);
        FIP_READ_PHY(key, page.get());
        break;
    }
    }
    return 0;
}
