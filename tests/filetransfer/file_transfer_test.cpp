// The file transfer engine on one thread's run-time context, driven with canned
// events and frames: the chunks it sends (taken from the fake driver), the
// file it receives, its callbacks and its refusals.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <tarnova/fip_devctl.h>
#include <tarnova/fipcontext.h>
#include <tarnova/status.h>
#include <tarnova/tls.h>
#include <tarnova/tn.h>
#include <tarnova/tn_file.h>

#include "fake_devctl.h"
#include "internal.h"
#include "support/fat_mount.h"

namespace fs = std::filesystem;

namespace {

// Runs once, right before the next link() call, with the name to be linked:
// it stands for another process that creates an entry there after the
// engine chose the name and before it moves the file.
std::function<void(const std::string &)> before_link;

}  // namespace

// The library's link() calls land here first.
extern "C" int link(const char *from, const char *to) noexcept
{
    if (before_link) {
        auto hook = std::move(before_link);
        before_link = nullptr;
        hook(to);
    }
    return linkat(AT_FDCWD, from, AT_FDCWD, to, 0);
}

namespace {

// Runs once, at the next unlink() call, with its path: true makes that call
// fail with EIO, as a file system that refuses the removal.
std::function<bool(const std::string &)> fail_unlink;

}  // namespace

extern "C" int unlink(const char *path) noexcept
{
    if (fail_unlink) {
        auto hook = std::move(fail_unlink);
        fail_unlink = nullptr;
        if (hook(path)) {
            errno = EIO;
            return -1;
        }
    }
    return unlinkat(AT_FDCWD, path, 0);
}

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kFd = 7;
constexpr uint16_t kSendMsg = 0x0140;
constexpr uint16_t kSentOk = 0x1000;       // bit 12 set, bit 14 clear
constexpr uint16_t kSentFailed = 0x5000;   // bit 14 set

// Messages of the test station. The emission message and the first reception
// message share their addresses; the lookups find the emission message, the
// reception is reached through its entry.
enum { kEmit = 0, kReceive = 1, kPlain = 2, kReceive2 = 3, kEmit2 = 4 };
const FIP_USERMSG kMessages[] = {
    {0x81, 0, 1, 0x8427, 0, 0x8426, 0},
    {0x80, 0, 1, 0x8427, 0, 0x8426, 0},
    {0x01, 0, 1, 0x0100, 1, 0x0200, 2},
    {0x80, 0, 1, 0x0300, 0, 0x0400, 0},
    {0x81, 0, 1, 0x0500, 0, 0x0600, 0},
};

struct Progress {
    uint8_t direction;
    uint16_t destination;
    uint16_t source;
    uint32_t chunk;
    uint32_t nb_chunks;
};

struct End {
    uint8_t direction;
    uint16_t destination;
    uint16_t source;
    uint32_t status;
    std::string path;
};

struct Recorder {
    std::vector<Progress> progress;
    std::vector<End> ends;
    uint32_t send_from_end = 0xFFFFFFFFu;   // status of a TN_SEND_FILE made inside the end callback
    bool try_send_from_end = false;
    // Called inside each callback: direction, and whether it is the end one.
    std::function<void(uint8_t direction, bool end)> inside;
};

void on_progress(uint8_t direction, uint16_t dst, uint8_t, uint16_t src, uint8_t, uint32_t chunk,
                 uint32_t nb_chunks, void *user, double)
{
    auto *rec = static_cast<Recorder *>(user);
    rec->progress.push_back({direction, dst, src, chunk, nb_chunks});
    if (rec->inside)
        rec->inside(direction, false);
}

void on_end(uint8_t direction, uint16_t dst, uint8_t, uint16_t src, uint8_t, uint32_t status, char *path,
            void *user, double)
{
    auto *rec = static_cast<Recorder *>(user);
    rec->ends.push_back({direction, dst, src, status, path ? path : "(null)"});
    if (rec->try_send_from_end)
        rec->send_from_end = TN_SEND_FILE(0, 0x0500, 0, 0x0600, 0, "/dev/null");
    if (rec->inside)
        rec->inside(direction, true);
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string &path, const std::string &content)
{
    std::ofstream(path, std::ios::binary) << content;
}

std::string pattern(size_t size)
{
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i)
        s[i] = char((i * 7 + i / 251) & 0xFF);
    return s;
}

// A full data chunk's payload (every data chunk but a file's last is full).
std::string full(char c)
{
    return std::string(250, c);
}

std::set<std::string> listing(const std::string &dir)
{
    std::set<std::string> names;
    for (const auto &e : fs::directory_iterator(dir))
        names.insert(e.path().filename().string());
    return names;
}

// Every entry under root, without following links: relative name -> "dir",
// "link -> target" or "file: content".
using Tree = std::map<std::string, std::string>;
Tree tree(const std::string &root)
{
    Tree entries;
    for (const auto &e : fs::recursive_directory_iterator(root)) {
        std::string name = e.path().lexically_relative(root).string();
        if (e.is_symlink())
            entries[name] = "link -> " + fs::read_symlink(e.path()).string();
        else if (e.is_directory())
            entries[name] = "dir";
        else if (e.is_regular_file())
            entries[name] = "file: " + read_file(e.path().string());
        else
            entries[name] = "other";   // never opened: a FIFO would hold the reader
    }
    return entries;
}

// A received frame as TN_READ_MSG hands it over: length in host order,
// counting the chunk header and the payload.
FIP_MSG_FRAME chunk_frame(uint32_t chunk, uint32_t nb_chunks, const std::string &payload,
                          uint16_t dst = 0x8427, uint16_t src = 0x8426)
{
    FIP_MSG_FRAME f;
    memset(&f, 0, sizeof f);
    uint8_t *raw = reinterpret_cast<uint8_t *>(&f);
    f.control = FIP_MSG_CONTROL_ACK;
    f.length = uint16_t(6 + payload.size());
    raw[4] = uint8_t(dst >> 8);
    raw[5] = uint8_t(dst);
    raw[7] = uint8_t(src >> 8);
    raw[8] = uint8_t(src);
    f.data[0] = uint8_t(chunk >> 16);
    f.data[1] = uint8_t(chunk >> 8);
    f.data[2] = uint8_t(chunk);
    f.data[3] = uint8_t(nb_chunks >> 16);
    f.data[4] = uint8_t(nb_chunks >> 8);
    f.data[5] = uint8_t(nb_chunks);
    memcpy(f.data + 6, payload.data(), std::min<size_t>(payload.size(), 250));
    return f;
}

// One frame as the engine sent it.
struct Sent {
    uint16_t channel;
    uint16_t control;
    uint16_t length;    // as on the wire, counting addresses, header and payload
    Bytes addresses;    // frame bytes 4 to 9
    uint32_t chunk;
    uint32_t nb_chunks;
    std::string payload;
};

class FileTransfer : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake::reset();
        char tmpl[] = "/tmp/ftXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        recv_ = dir_ + "/recv/";
        outside_ = dir_ + "/outside/";
        ASSERT_EQ(mkdir(recv_.c_str(), 0700), 0);
        start_context();
    }
    // The thread's context with the test station's configuration loaded.
    void start_context()
    {
        ASSERT_EQ(initTLS(), 0u);
        ASSERT_EQ(setTLSDeviceType(2), 0u);
        ASSERT_EQ(setTLSDeviceHandle(kFd), 0u);
        auto *conf = static_cast<FIP_USERCONF *>(calloc(1, sizeof(FIP_USERCONF)));
        conf->nb_messages = sizeof kMessages / sizeof kMessages[0];
        conf->messages = static_cast<FIP_USERMSG *>(malloc(sizeof kMessages));
        memcpy(conf->messages, kMessages, sizeof kMessages);
        ASSERT_EQ(setTLSFipUserConf(conf), 0u);
        ctx_ = create_fip_context(conf);
        ASSERT_NE(ctx_, nullptr);
        ASSERT_EQ(setTLSFipContext(ctx_), 0u);
        ASSERT_EQ(TN_SET_FILE_TRANSFER_CTX(recv_.c_str(), on_progress, on_end, &rec_), 0u);
    }
    void TearDown() override
    {
        before_link = nullptr;
        fail_unlink = nullptr;
        clearTLSFipCodeAccess();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // An empty reception folder, and beside it a folder with a file that no
    // reception may touch.
    void fresh_folders()
    {
        fs::remove_all(dir_);
        fs::create_directories(recv_);
        fs::create_directories(outside_);
        write_file(outside_ + "victim.txt", "outside");
    }

    FIP_MSG_CTX *entry(int i) { return &ctx_->messages_ctx[i]; }
    FIP_FILE_TRANSFER *transfer(int i) { return entry(i)->file_transfer; }
    // Copies of packed fields, for the assertions.
    FIP_MSG_CTX *current() const { return ctx_->current_emission; }
    FILE *file_of(int i) { return transfer(i)->file; }

    uint32_t send(const std::string &path) { return TN_SEND_FILE(0, 0x8427, 0, 0x8426, 0, path.c_str()); }
    // One TN_READ_EVT: without an event, or with a SEND_MSG report.
    void idle() { tarnova::transfer_after_event(ctx_, false, 0, 0); }
    void report(uint16_t parameter) { tarnova::transfer_after_event(ctx_, true, kSendMsg, parameter); }
    void receive(int msg, const FIP_MSG_FRAME &f) { tarnova::transfer_received(ctx_, entry(msg), &f); }

    std::vector<Sent> sent() const
    {
        std::vector<Sent> frames;
        for (const fake::Request &r : fake::requests) {
            if (r.code != DCMD_FIP_W_MSG)
                continue;
            const uint8_t *b = r.bytes.data();
            const uint8_t *f = b + 2;   // channel, then the frame
            Sent s;
            s.channel = uint16_t(b[0] | (b[1] << 8));
            s.control = uint16_t((f[0] << 8) | f[1]);
            s.length = uint16_t((f[2] << 8) | f[3]);
            s.addresses.assign(f + 4, f + 10);
            s.chunk = uint32_t((f[10] << 16) | (f[11] << 8) | f[12]);
            s.nb_chunks = uint32_t((f[13] << 16) | (f[14] << 8) | f[15]);
            size_t n = s.length >= 12 ? std::min<size_t>(s.length - 12, 250) : 0;
            s.payload.assign(reinterpret_cast<const char *>(f + 16), n);
            frames.push_back(s);
        }
        return frames;
    }

    // Hands the last sent frame to the reception message, as the other
    // station's TN_READ_MSG would.
    void deliver_last_sent(int msg = kReceive)
    {
        Sent s = sent().back();
        receive(msg, chunk_frame(s.chunk, s.nb_chunks, s.payload));
    }

    // Sends a whole file with positive reports, each chunk also delivered to
    // the reception message. Stops after `limit` calls.
    void run_loopback(int limit = 100000)
    {
        for (int i = 0; i < limit && ctx_->current_emission; ++i) {
            size_t before = sent().size();
            idle();
            if (sent().size() > before)
                deliver_last_sent();
            if (ctx_->current_emission)
                report(kSentOk);
        }
    }

    std::string dir_;
    std::string recv_;
    std::string outside_;
    FIP_CONTEXT *ctx_ = nullptr;
    Recorder rec_;
};

// ---------------------------------------------------------------- emission

TEST_F(FileTransfer, FilesGoAsANameChunkAndDataChunksOfAtMost250Bytes)
{
    struct Case {
        size_t size;
        uint32_t nb_chunks;
        std::vector<size_t> payloads;   // data chunk payload lengths
    };
    const Case cases[] = {
        {1, 1, {1}},
        {250, 1, {250}},
        {251, 2, {250, 1}},
        {500, 2, {250, 250}},
        {501, 3, {250, 250, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size));
        fake::reset();
        rec_ = Recorder{};
        std::string name = "file" + std::to_string(c.size) + ".bin";
        std::string path = dir_ + "/" + name;
        std::string content = pattern(c.size);
        write_file(path, content);

        ASSERT_EQ(send(path), 0u);
        run_loopback();
        ASSERT_EQ(current(), nullptr);

        std::vector<Sent> frames = sent();
        ASSERT_EQ(frames.size(), 1 + c.payloads.size());
        std::string joined;
        for (size_t i = 0; i < frames.size(); ++i) {
            const Sent &s = frames[i];
            EXPECT_EQ(s.channel, 0);
            EXPECT_EQ(s.control, FIP_MSG_CONTROL_ACK);
            EXPECT_EQ(s.addresses, (Bytes{0x84, 0x27, 0x00, 0x84, 0x26, 0x00}));
            EXPECT_EQ(s.chunk, i);
            EXPECT_EQ(s.nb_chunks, c.nb_chunks);
            size_t payload = i == 0 ? name.size() : c.payloads[i - 1];
            EXPECT_EQ(s.length, payload + 12);
            if (i == 0) {
                EXPECT_EQ(s.payload, name);
            } else {
                joined += s.payload;
            }
        }
        EXPECT_EQ(joined, content);

        // Progress: every chunk reported sent (emission), every data chunk
        // accepted (reception), in order, with the header's chunk count.
        std::vector<uint32_t> sent_chunks, received_chunks;
        for (const Progress &p : rec_.progress) {
            EXPECT_EQ(p.nb_chunks, c.nb_chunks);
            EXPECT_EQ(p.destination, 0x8427);
            EXPECT_EQ(p.source, 0x8426);
            (p.direction == 1 ? sent_chunks : received_chunks).push_back(p.chunk);
        }
        std::vector<uint32_t> all, data;
        for (uint32_t k = 0; k <= c.nb_chunks; ++k) {
            all.push_back(k);
            if (k > 0)
                data.push_back(k);
        }
        EXPECT_EQ(sent_chunks, all);
        EXPECT_EQ(received_chunks, data);

        // Both ends reported; the received file is complete under its name.
        ASSERT_EQ(rec_.ends.size(), 2u);
        EXPECT_EQ(rec_.ends[0].direction, 0);
        EXPECT_EQ(rec_.ends[0].status, 0u);
        EXPECT_EQ(rec_.ends[0].path, recv_ + name);
        EXPECT_EQ(rec_.ends[1].direction, 1);
        EXPECT_EQ(rec_.ends[1].status, 0u);
        EXPECT_EQ(rec_.ends[1].path, path);
        EXPECT_EQ(read_file(recv_ + name), content);
        EXPECT_FALSE(fs::exists(recv_ + name + ".dltemp"));
        EXPECT_EQ(file_of(kEmit), nullptr);
        EXPECT_EQ(file_of(kReceive), nullptr);
        EXPECT_EQ(transfer(kReceive)->in_progress, 0);
    }
}

TEST_F(FileTransfer, AnEmptyFileEndsWithItsNameOnBothSides)
{
    write_file(dir_ + "/empty.txt", "");
    ASSERT_EQ(send(dir_ + "/empty.txt"), 0u);
    run_loopback();
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].nb_chunks, 0u);
    ASSERT_EQ(rec_.ends.size(), 2u);
    EXPECT_EQ(rec_.ends[0].direction, 0);
    EXPECT_EQ(rec_.ends[0].status, 0u);
    EXPECT_EQ(rec_.ends[0].path, recv_ + "empty.txt");
    EXPECT_EQ(rec_.ends[1].status, 0u);
    EXPECT_TRUE(fs::exists(recv_ + "empty.txt"));
    EXPECT_EQ(fs::file_size(recv_ + "empty.txt"), 0u);
}

TEST_F(FileTransfer, TheNameSentFollowsTheLastBackslashOrElseTheLastSlash)
{
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    struct Case {
        std::string file;       // created in the temporary folder
        std::string path;       // given to TN_SEND_FILE
        std::string name;       // empty: the emission ends with 0x3000800F
    };
    const Case cases[] = {
        {"plain.txt", dir_ + "/plain.txt", "plain.txt"},
        {"a\\b.txt", dir_ + "/a\\b.txt", "b.txt"},
        {"bare.txt", "bare.txt", ""},
        {"trail\\", dir_ + "/trail\\", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        fake::reset();
        rec_ = Recorder{};
        write_file(dir_ + "/" + c.file, "xyz");
        ASSERT_EQ(send(c.path), 0u);
        idle();
        if (c.name.empty()) {
            EXPECT_TRUE(sent().empty());
            ASSERT_EQ(rec_.ends.size(), 1u);
            EXPECT_EQ(rec_.ends[0].status, VTL_ERR_TN_FILE_NAME);
            EXPECT_EQ(current(), nullptr);
            EXPECT_EQ(file_of(kEmit), nullptr);
        } else {
            ASSERT_EQ(sent().size(), 1u);
            EXPECT_EQ(sent()[0].payload, c.name);
            EXPECT_EQ(TN_ABORT_FILE_EMISSION(), 0u);
        }
    }
    ASSERT_EQ(chdir("/"), 0);
}

TEST_F(FileTransfer, ReportsDecideBetweenTheNextChunkAndASendAgain)
{
    struct Case {
        std::vector<uint16_t> reports;   // reports of the name chunk, in order
        size_t sends;                    // sends of the name chunk
        uint32_t status;                 // end status, or 1 when still running
    };
    const Case cases[] = {
        {{0x1000}, 1, 1},
        {{0x3000}, 1, 1},                             // bit 13 does not matter
        {{0x0000, 0x1000}, 2, 1},                     // bit 12 clear
        {{0x5000, 0x7000, 0x1000}, 3, 1},             // bit 14 set
        {[] {
             std::vector<uint16_t> r(9, kSentFailed);
             r.push_back(kSentOk);
             return r;
         }(),
         10, 1},
        {std::vector<uint16_t>(10, kSentFailed), 10, VTL_ERR_TN_TRANSFER_RETRIES},
    };
    write_file(dir_ + "/r.txt", "data");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reports.size());
        fake::reset();
        rec_ = Recorder{};
        ASSERT_EQ(send(dir_ + "/r.txt"), 0u);
        for (uint16_t r : c.reports) {
            idle();
            report(r);
        }
        idle();   // sends the next chunk, or the name again
        size_t names = 0;
        for (const Sent &s : sent())
            names += s.chunk == 0;
        EXPECT_EQ(names, c.sends);
        if (c.status == 1) {
            ASSERT_NE(current(), nullptr);
            EXPECT_EQ(sent().back().chunk, 1u);
            EXPECT_EQ(transfer(kEmit)->retries, 0);
            EXPECT_EQ(TN_ABORT_FILE_EMISSION(), 0u);
        } else {
            EXPECT_EQ(current(), nullptr);
            ASSERT_EQ(rec_.ends.size(), 1u);
            EXPECT_EQ(rec_.ends[0].status, c.status);
        }
    }
}

TEST_F(FileTransfer, AResentDataChunkKeepsItsBytes)
{
    std::string content = pattern(300);
    write_file(dir_ + "/again.bin", content);
    ASSERT_EQ(send(dir_ + "/again.bin"), 0u);
    idle();
    report(kSentOk);   // name
    idle();
    report(kSentFailed);
    idle();
    report(kSentFailed);
    idle();
    std::vector<Sent> frames = sent();
    ASSERT_EQ(frames.size(), 4u);
    for (size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(frames[i].chunk, 1u);
        EXPECT_EQ(frames[i].payload, content.substr(0, 250));
    }
    report(kSentOk);
    idle();
    EXPECT_EQ(sent().back().chunk, 2u);
    EXPECT_EQ(sent().back().payload, content.substr(250));
}

TEST_F(FileTransfer, OtherEventsAndCallsWithoutEventsLeaveTheChunkInFlight)
{
    write_file(dir_ + "/w.txt", "wait");
    ASSERT_EQ(send(dir_ + "/w.txt"), 0u);
    idle();
    for (uint16_t code : {0x0100, 0x0240, 0x0400, 0x0503}) {
        tarnova::transfer_after_event(ctx_, true, code, kSentOk);
        idle();
    }
    // A SEND_MSG code without a delivered event is no report either.
    tarnova::transfer_after_event(ctx_, false, kSendMsg, kSentOk);
    EXPECT_EQ(sent().size(), 1u);
    EXPECT_EQ(uint32_t(transfer(kEmit)->chunk), 0u);
    EXPECT_TRUE(rec_.progress.empty());
}

TEST_F(FileTransfer, StartsAreRefusedInOrderAndLeaveNothingOpen)
{
    write_file(dir_ + "/ok.txt", "fine");
    std::string ok = dir_ + "/ok.txt";
    struct Case {
        const char *what;
        uint16_t dst;
        uint8_t dseg;
        uint16_t src;
        uint8_t sseg;
        std::string path;
        bool null_path;
        uint32_t status;
    };
    const Case cases[] = {
        {"null path", 0x8427, 0, 0x8426, 0, "", true, VTL_ERR_TN_NULL_POINTER},
        {"unknown message", 0x1111, 0, 0x2222, 0, ok, false, VTL_ERR_TN_NO_FILE_TRANSFER},
        {"other segment", 0x8427, 1, 0x8426, 0, ok, false, VTL_ERR_TN_NO_FILE_TRANSFER},
        {"plain message", 0x0100, 1, 0x0200, 2, ok, false, VTL_ERR_TN_NO_FILE_TRANSFER},
        {"reception message", 0x0300, 0, 0x0400, 0, ok, false, VTL_ERR_TN_NULL_POINTER},
        {"missing file", 0x8427, 0, 0x8426, 0, dir_ + "/none.txt", false, VTL_ERR_TN_NULL_POINTER},
        {"a folder", 0x8427, 0, 0x8426, 0, dir_, false, VTL_ERR_TN_NULL_POINTER},
        {"path too long", 0x8427, 0, 0x8426, 0, dir_ + "/" + std::string(600, 'p'), false,
         VTL_ERR_TN_NULL_POINTER},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(TN_SEND_FILE(0, c.dst, c.dseg, c.src, c.sseg, c.null_path ? nullptr : c.path.c_str()), c.status);
        EXPECT_EQ(current(), nullptr);
        for (int i : {kEmit, kReceive, kReceive2, kEmit2})
            EXPECT_EQ(file_of(i), nullptr);
    }
    // The right message afterwards; then a second start while it runs.
    EXPECT_EQ(send(ok), 0u);
    EXPECT_EQ(current(), entry(kEmit));
    EXPECT_EQ(TN_SEND_FILE(0, 0x0500, 0, 0x0600, 0, ok.c_str()), VTL_ERR_TN_TRANSFER_IN_PROGRESS);
    EXPECT_TRUE(rec_.ends.empty());
}

TEST_F(FileTransfer, AMessageThatIsReceivingAFileCannotSendOne)
{
    // Reached by its addresses only when no emission message comes first.
    receive(kReceive2, chunk_frame(0, 2, "in.txt", 0x0300, 0x0400));
    ASSERT_EQ(transfer(kReceive2)->in_progress, 1);
    write_file(dir_ + "/ok.txt", "fine");
    EXPECT_EQ(TN_SEND_FILE(0, 0x0300, 0, 0x0400, 0, (dir_ + "/ok.txt").c_str()), VTL_ERR_TN_FILE_ALLOCATED);
    EXPECT_EQ(transfer(kReceive2)->in_progress, 1);
}

TEST_F(FileTransfer, WithoutARunTimeContextNothingStarts)
{
    clearTLSFipContext();
    EXPECT_EQ(TN_SEND_FILE(0, 0x8427, 0, 0x8426, 0, "/dev/null"), VTL_ERR_FCA_THREAD_STORAGE);
    EXPECT_EQ(TN_SEND_FILE(0, 0x8427, 0, 0x8426, 0, nullptr), VTL_ERR_TN_NULL_POINTER);
    EXPECT_EQ(TN_ABORT_FILE_EMISSION(), VTL_ERR_TN_NULL_POINTER);
    EXPECT_EQ(TN_SET_FILE_TRANSFER_CTX("/tmp/", nullptr, nullptr, nullptr), VTL_ERR_TN_NULL_POINTER);
    FIP_MSG_CTX stray{};
    TN_END_FILE_TRANSFER(&stray, 0);   // nothing to end, nothing touched
    EXPECT_TRUE(rec_.ends.empty());
}

TEST_F(FileTransfer, AbortEndsTheEmissionAndFreesTheStation)
{
    EXPECT_EQ(TN_ABORT_FILE_EMISSION(), 0u);
    EXPECT_TRUE(rec_.ends.empty());

    write_file(dir_ + "/a.txt", pattern(600));
    ASSERT_EQ(send(dir_ + "/a.txt"), 0u);
    idle();
    report(kSentOk);
    idle();
    EXPECT_EQ(TN_ABORT_FILE_EMISSION(), 0u);
    ASSERT_EQ(rec_.ends.size(), 1u);
    EXPECT_EQ(rec_.ends[0].direction, 1);
    EXPECT_EQ(rec_.ends[0].status, VTL_ERR_TN_TRANSFER_ABORTED);
    EXPECT_EQ(rec_.ends[0].path, dir_ + "/a.txt");
    EXPECT_EQ(current(), nullptr);
    EXPECT_EQ(file_of(kEmit), nullptr);
    EXPECT_EQ(uint32_t(transfer(kEmit)->chunk), 0u);

    // A late report changes nothing; a new emission starts from its name.
    size_t before = sent().size();
    report(kSentOk);
    EXPECT_EQ(sent().size(), before);
    ASSERT_EQ(send(dir_ + "/a.txt"), 0u);
    idle();
    EXPECT_EQ(sent().back().chunk, 0u);
}

TEST_F(FileTransfer, EndingAnotherMessageKeepsTheCurrentEmission)
{
    write_file(dir_ + "/k.txt", "keep");
    ASSERT_EQ(send(dir_ + "/k.txt"), 0u);
    TN_END_FILE_TRANSFER(entry(kEmit2), 0x1234);
    EXPECT_EQ(current(), entry(kEmit));
    EXPECT_EQ(transfer(kEmit)->in_progress, 1);
    TN_END_FILE_TRANSFER(entry(kPlain), 0x1234);   // no file transfer: nothing
    ASSERT_EQ(rec_.ends.size(), 1u);
    TN_END_FILE_TRANSFER(entry(kEmit), 0x4321);
    ASSERT_EQ(rec_.ends.size(), 2u);
    EXPECT_EQ(rec_.ends[1].status, 0x4321u);
    EXPECT_EQ(current(), nullptr);
}

TEST_F(FileTransfer, TheEndCallbackOfAnEmissionRunsWhileItIsStillCurrent)
{
    write_file(dir_ + "/c.txt", "c");
    rec_.try_send_from_end = true;
    ASSERT_EQ(send(dir_ + "/c.txt"), 0u);
    run_loopback();
    ASSERT_EQ(rec_.ends.size(), 2u);
    // The reception's end came first (from the last chunk), the emission's
    // end refused a new start.
    EXPECT_EQ(rec_.send_from_end, VTL_ERR_TN_TRANSFER_IN_PROGRESS);
    EXPECT_EQ(current(), nullptr);
}

TEST_F(FileTransfer, EmissionFailuresEndTheEmissionWithTheirStatus)
{
    // The file is 600 bytes (3 chunks) when the emission starts; what the
    // engine then reads stands in for a file cut short after the start.
    static char bytes[600];
    struct Case {
        const char *what;
        long remaining;       // bytes left to read after the start (-1: the file as it is)
        bool refuse_write;    // the driver refuses the request
        uint32_t status;
        size_t sends;
    };
    const Case cases[] = {
        {"request refused", -1, true, VTL_ERR_IOCTL, 1},
        {"nothing left to read", 0, false, VTL_ERR_TN_FILE_READ, 1},
        {"file ended before its last chunk", 100, false, VTL_ERR_TN_END_OF_FILE, 2},
    };
    std::string path = dir_ + "/f.bin";
    write_file(path, pattern(600));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fake::reset();
        rec_ = Recorder{};
        ASSERT_EQ(send(path), 0u);
        if (c.remaining >= 0) {
            fclose(transfer(kEmit)->file);
            FILE *rest = fmemopen(bytes, sizeof bytes, "rb");
            ASSERT_NE(rest, nullptr);
            ASSERT_EQ(fseek(rest, long(sizeof bytes) - c.remaining, SEEK_SET), 0);
            transfer(kEmit)->file = rest;
        }
        if (c.refuse_write)
            fake::answer_error(5);
        for (int i = 0; i < 10 && ctx_->current_emission; ++i) {
            idle();
            if (ctx_->current_emission)
                report(kSentOk);
        }
        EXPECT_EQ(current(), nullptr);
        ASSERT_EQ(rec_.ends.size(), 1u);
        EXPECT_EQ(rec_.ends[0].status, c.status);
        EXPECT_EQ(sent().size(), c.sends);
        EXPECT_EQ(file_of(kEmit), nullptr);
    }
}

// ---------------------------------------------------------------- reception

TEST_F(FileTransfer, AReceivedNameNeverLeavesTheReceptionFolder)
{
    struct Case {
        std::string name;       // bytes of the name chunk's payload
        std::string stored;     // empty: refused with 0x3000800F
    };
    const Case cases[] = {
        {"report.txt", "report.txt"},
        {"../evil.txt", "evil.txt"},
        {"../../../../../../tmp/evil2.txt", "evil2.txt"},
        {"/etc/passwd", "passwd"},
        {"..\\..\\win.ini", "win.ini"},
        {"sub/dir\\mixed/last", "last"},
        {std::string("ok\0/../../x", 11), "ok"},
        {"..", ""},
        {".", ""},
        {"", ""},
        {"dir/", ""},
        {"a/..", ""},
        {std::string(251, 'n'), ""},   // longer than a chunk holds
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        rec_ = Recorder{};
        FIP_MSG_FRAME f = chunk_frame(0, 1, c.name);
        f.length = uint16_t(6 + c.name.size());
        receive(kReceive, f);
        if (c.stored.empty()) {
            ASSERT_EQ(rec_.ends.size(), 1u);
            EXPECT_EQ(rec_.ends[0].status, VTL_ERR_TN_FILE_NAME);
            EXPECT_EQ(rec_.ends[0].path, "");
            EXPECT_EQ(transfer(kReceive)->in_progress, 0);
            EXPECT_EQ(file_of(kReceive), nullptr);
        } else {
            ASSERT_TRUE(rec_.ends.empty());
            receive(kReceive, chunk_frame(1, 1, "payload"));
            ASSERT_EQ(rec_.ends.size(), 1u);
            EXPECT_EQ(rec_.ends[0].status, 0u);
            EXPECT_EQ(rec_.ends[0].path, recv_ + c.stored);
            EXPECT_EQ(read_file(recv_ + c.stored), "payload");
            fs::remove(recv_ + c.stored);
        }
        // Nothing anywhere else.
        EXPECT_EQ(listing(dir_), (std::set<std::string>{"recv"}));
        EXPECT_TRUE(listing(recv_).empty());
    }
    EXPECT_FALSE(fs::exists("/tmp/evil2.txt"));

    // A folder and name that do not fit the path with ".dltemp".
    rec_ = Recorder{};
    std::string deep = recv_ + std::string(400, 'd') + "/";
    ASSERT_EQ(TN_SET_FILE_TRANSFER_CTX(deep.c_str(), on_progress, on_end, &rec_), 0u);
    receive(kReceive, chunk_frame(0, 1, std::string(110, 'n')));
    ASSERT_EQ(rec_.ends.size(), 1u);
    EXPECT_EQ(rec_.ends[0].status, VTL_ERR_TN_FILE_NAME);
    EXPECT_EQ(file_of(kReceive), nullptr);

    // One that fits with ".dltemp" but whose temporary name is taken, and
    // whose numbered temporary name does not fit the path.
    rec_ = Recorder{};
    std::string folder = recv_ + std::string(200, 'd') + "/" + std::string(200, 'e') + "/";
    fs::create_directories(folder);
    std::string name(FIP_TRANSFER_PATH_SIZE - 8 - folder.size(), 'n');
    write_file(folder + name + ".dltemp", "mine");
    ASSERT_EQ(TN_SET_FILE_TRANSFER_CTX(folder.c_str(), on_progress, on_end, &rec_), 0u);
    receive(kReceive, chunk_frame(0, 1, name));
    ASSERT_EQ(rec_.ends.size(), 1u);
    EXPECT_EQ(rec_.ends[0].status, VTL_ERR_TN_FILE_NAME);
    EXPECT_EQ(read_file(folder + name + ".dltemp"), "mine");
}

TEST_F(FileTransfer, AReceivedNameThatIsTakenGetsTheFirstFreeNumber)
{
    struct Case {
        std::vector<std::string> present;
        std::string name;
        std::string stored;
    };
    const Case cases[] = {
        {{}, "new.bin", "new.bin"},
        {{"report.txt", "report_1.txt"}, "report.txt", "report_2.txt"},
        {{"a.tar.gz"}, "a.tar.gz", "a.tar_1.gz"},
        {{"README"}, "README", "README_1"},
        {{"x.txt", "x_2.txt"}, "x.txt", "x_1.txt"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        rec_ = Recorder{};
        for (const std::string &p : c.present)
            write_file(recv_ + p, "old");
        receive(kReceive, chunk_frame(0, 1, c.name));
        receive(kReceive, chunk_frame(1, 1, "new"));
        ASSERT_EQ(rec_.ends.size(), 1u);
        EXPECT_EQ(rec_.ends[0].status, 0u);
        EXPECT_EQ(rec_.ends[0].path, recv_ + c.stored);
        EXPECT_EQ(read_file(recv_ + c.stored), "new");
        for (const std::string &p : c.present)
            EXPECT_EQ(read_file(recv_ + p), "old");
        fs::remove_all(recv_);
        fs::create_directory(recv_);
    }
}

TEST_F(FileTransfer, AReceivedFileNeverReplacesWhatExists)
{
    // A link to nowhere cannot be read, but its name is taken all the same.
    ASSERT_EQ(symlink((dir_ + "/nowhere").c_str(), (recv_ + "l.txt").c_str()), 0);
    receive(kReceive, chunk_frame(0, 1, "l.txt"));
    receive(kReceive, chunk_frame(1, 1, "new"));
    ASSERT_EQ(rec_.ends.size(), 1u);
    EXPECT_EQ(rec_.ends[0].path, recv_ + "l_1.txt");
    EXPECT_FALSE(fs::exists(dir_ + "/nowhere"));

    // Every numbered name taken: the file stays under its temporary name.
    rec_ = Recorder{};
    write_file(recv_ + "f.txt", "old");
    for (int n = 0; n < 256; ++n)
        write_file(recv_ + "f_" + std::to_string(n) + ".txt", "old");
    receive(kReceive, chunk_frame(0, 1, "f.txt"));
    receive(kReceive, chunk_frame(1, 1, "new"));
    ASSERT_EQ(rec_.ends.size(), 1u);
    EXPECT_EQ(rec_.ends[0].status, VTL_ERR_TN_FILE_RENAME);
    EXPECT_EQ(rec_.ends[0].path, recv_ + "f.txt.dltemp");
    EXPECT_EQ(read_file(recv_ + "f.txt.dltemp"), "new");
    EXPECT_EQ(read_file(recv_ + "f.txt"), "old");
}

// The temporary name that cannot be removed once the file has its final name:
// the file keeps one name only, the temporary one, and the move counts as
// failed.
TEST_F(FileTransfer, AReceivedFileThatCannotLoseItsTemporaryNameKeepsOnlyThatName)
{
    std::string removed;
    fail_unlink = [&](const std::string &path) {
        removed = path;
        return true;
    };
    receive(kReceive, chunk_frame(0, 1, "u.txt"));
    receive(kReceive, chunk_frame(1, 1, "data"));
    EXPECT_EQ(removed, recv_ + "u.txt.dltemp");
    ASSERT_EQ(rec_.ends.size(), 1u);
    EXPECT_EQ(rec_.ends[0].status, VTL_ERR_TN_FILE_RENAME);
    EXPECT_EQ(rec_.ends[0].path, recv_ + "u.txt.dltemp");
    EXPECT_EQ(listing(recv_), (std::set<std::string>{"u.txt.dltemp"}));
    EXPECT_EQ(read_file(recv_ + "u.txt.dltemp"), "data");
}

TEST_F(FileTransfer, ReceivedChunksOutOfOrderEndTheReception)
{
    struct Case {
        const char *what;
        std::vector<std::pair<uint32_t, std::string>> chunks;   // after the name chunk of 3 data chunks
        uint32_t status;          // 1: still receiving
        std::string temp;         // the temporary file afterwards
    };
    const std::string one = full('1');
    const Case cases[] = {
        {"a chunk skipped", {{1, one}, {3, "three"}}, VTL_ERR_TN_CHUNKS_LOST, one + "three"},
        {"a chunk twice", {{1, one}, {1, one}}, VTL_ERR_TN_CHUNKS_LOST, one + one},
        {"a chunk without payload is ignored", {{1, one}, {2, ""}}, 1, one},
        {"a payload longer than a chunk", {{1, one}, {2, std::string(300, 'z')}}, VTL_ERR_TN_CHUNKS_LOST, one},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        rec_ = Recorder{};
        receive(kReceive, chunk_frame(0, 3, "seq.txt"));
        for (const auto &[k, payload] : c.chunks) {
            FIP_MSG_FRAME f = chunk_frame(k, 3, payload);
            if (payload.size() > 250)
                f.length = uint16_t(6 + payload.size());
            receive(kReceive, f);
        }
        if (c.status == 1) {
            EXPECT_TRUE(rec_.ends.empty());
            EXPECT_EQ(transfer(kReceive)->in_progress, 1);
            TN_END_FILE_TRANSFER(entry(kReceive), 0x1234);   // the application ends it
            ASSERT_EQ(rec_.ends.size(), 1u);
            EXPECT_EQ(rec_.ends[0].status, 0x1234u);
        } else {
            ASSERT_EQ(rec_.ends.size(), 1u);
            EXPECT_EQ(rec_.ends[0].status, c.status);
        }
        // Failed: the temporary file stays, no path is reported.
        EXPECT_EQ(rec_.ends[0].path, "");
        EXPECT_EQ(read_file(recv_ + "seq.txt.dltemp"), c.temp);
        EXPECT_FALSE(fs::exists(recv_ + "seq.txt"));
        EXPECT_EQ(file_of(kReceive), nullptr);
        fs::remove(recv_ + "seq.txt.dltemp");
    }
}

// One chunk as a sender puts it on the bus.
struct Chunk {
    uint32_t chunk;
    uint32_t nb_chunks;
    std::string payload;
};
using Chunks = std::vector<Chunk>;

// The chunks of a sender that keeps to the rules: the name, then the file's
// bytes 250 at a time.
Chunks chunks_of(const std::string &name, const std::string &content)
{
    uint32_t n = uint32_t((content.size() + 249) / 250);
    Chunks out{{0, n, name}};
    for (uint32_t c = 1; c <= n; ++c)
        out.push_back({c, n, content.substr((c - 1) * 250, 250)});
    return out;
}

Chunks operator+(Chunks a, const Chunks &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Chunks first(const Chunks &all, size_t n)
{
    return Chunks(all.begin(), all.begin() + long(n));
}

// Senders that break what their name chunk announced, or send names that no
// file may carry, against the receiver: every file reported as received is
// the one a sender keeping to the rules sent under that name, byte for byte;
// a new name starts a new file; no name with control bytes is created.
TEST_F(FileTransfer, ReceptionHoldsTheSenderToWhatItsNameChunkAnnounced)
{
    const std::string a = pattern(700);          // three chunks, the last of 200 bytes
    const std::string b = pattern(300).substr(50);   // one full chunk
    const Chunks send_a = chunks_of("a.bin", a);
    const Chunks send_b = chunks_of("b.bin", b);
    const std::map<std::string, std::string> sent = {{"a.bin", a}, {"b.bin", b}};
    struct Case {
        const char *what;
        Chunks frames;
        std::vector<std::pair<uint32_t, std::string>> ends;   // status, stored name ("" none)
        std::string present = {};   // a file of someone's in the folder before
    };
    const std::string longest(247, 'm');   // with ".dltemp", as long as a name can be here
    const Case cases[] = {
        {"a sender keeping to the rules", send_a, {{0, "a.bin"}}},
        {"a data chunk announcing fewer chunks than the name",
         {{0, 5, "a.bin"}, {1, 5, a.substr(0, 250)}, {2, 2, a.substr(250, 5)}},
         {{VTL_ERR_TN_CHUNKS_LOST, ""}}},
        {"a data chunk announcing more chunks than the name",
         {{0, 1, "a.bin"}, {1, 3, a.substr(0, 250)}, {2, 3, a.substr(250, 250)}, {3, 3, a.substr(500)}},
         {{VTL_ERR_TN_CHUNKS_LOST, ""}}},
        {"a short chunk that is not the last",
         {send_a[0], send_a[1], {2, 3, a.substr(250, 3)}, send_a[3]},
         {{VTL_ERR_TN_CHUNKS_LOST, ""}}},
        {"the name chunk again before any data (its report was lost)",
         first(send_a, 1) + send_a,
         {{0, "a.bin"}}},
        {"a second file's name before any data of the first",
         first(send_a, 1) + send_b,
         {{VTL_ERR_TN_CHUNKS_LOST, ""}, {0, "b.bin"}}},
        {"the same name announcing another count before any data",
         Chunks{{0, 5, "a.bin"}} + send_a,
         {{VTL_ERR_TN_CHUNKS_LOST, ""}, {0, "a.bin"}}},
        {"a sender that starts its file again mid-way",
         first(send_a, 3) + send_a,
         {{VTL_ERR_TN_CHUNKS_LOST, ""}, {0, "a.bin"}}},
        {"a sender that goes on with its next file mid-way",
         first(send_a, 2) + send_b,
         {{VTL_ERR_TN_CHUNKS_LOST, ""}, {0, "b.bin"}}},
        {"a name with an escape sequence", chunks_of("\x1b]0;owned\x07\x1b[2Ja.bin", a),
         {{VTL_ERR_TN_FILE_NAME, ""}}},
        {"a name with a line end", chunks_of("a\nb.bin", b), {{VTL_ERR_TN_FILE_NAME, ""}}},
        {"a name with DEL", chunks_of("a\x7f.bin", b), {{VTL_ERR_TN_FILE_NAME, ""}}},
        {"a control byte before the last separator", chunks_of("\x1b[1m/b.bin", b),
         {{VTL_ERR_TN_FILE_NAME, ""}}},
        {"a name too long for the file system with its temporary ending",
         chunks_of(std::string(250, 'n'), b), {{VTL_ERR_TN_FILE_NAME, ""}}},
        {"a refused name, then a good one", chunks_of("\x1b.bin", a) + send_b,
         {{VTL_ERR_TN_FILE_NAME, ""}, {0, "b.bin"}}},
        {"a name whose temporary name is taken and too long with a number", chunks_of(longest, b),
         {{VTL_ERR_TN_FILE_NAME, ""}}, longest + ".dltemp"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fresh_folders();
        rec_ = Recorder{};
        if (!c.present.empty())
            write_file(recv_ + c.present, "mine");
        for (const Chunk &k : c.frames)
            receive(kReceive, chunk_frame(k.chunk, k.nb_chunks, k.payload));

        EXPECT_EQ(rec_.ends.size(), c.ends.size());
        std::set<std::string> stored;
        for (size_t i = 0; i < c.ends.size() && i < rec_.ends.size(); ++i) {
            const auto &[status, name] = c.ends[i];
            EXPECT_EQ(rec_.ends[i].status, status) << i;
            EXPECT_EQ(rec_.ends[i].path, name.empty() ? "" : recv_ + name) << i;
        }
        for (const End &e : rec_.ends) {
            if (e.status != 0)
                continue;
            std::string name = fs::path(e.path).filename().string();
            stored.insert(name);
            auto it = sent.find(name);
            if (it == sent.end())
                ADD_FAILURE() << "stored under a name never sent: " << name;
            else
                EXPECT_EQ(read_file(e.path), it->second) << name;
        }
        // Nothing else was stored; whatever stays is a temporary file, and no
        // entry's name holds a control byte.
        for (const std::string &name : listing(recv_)) {
            EXPECT_TRUE(stored.count(name) || name.ends_with(".dltemp")) << name;
            for (unsigned char ch : name)
                EXPECT_TRUE(ch >= 0x20 && ch != 0x7F) << name;
        }
        EXPECT_EQ(transfer(kReceive)->in_progress, 0);
        EXPECT_EQ(file_of(kReceive), nullptr);
    }
}

// FAT media have no hard links: the received file is moved by a rename onto
// an entry that the receiver made itself under the free name, so that no
// entry that was there, or that appears there meanwhile, is replaced.
TEST_F(FileTransfer, OnAFatFileSystemReceivedFilesArriveWholeUnderFreeNames)
{
    tarnova_test::FatMount fat(dir_);
    ASSERT_TRUE(fat.ok()) << fat.error();
    const std::string folder = fat.root() + "/";
    ASSERT_EQ(TN_SET_FILE_TRANSFER_CTX(folder.c_str(), on_progress, on_end, &rec_), 0u);
    // The file system has no hard links indeed.
    write_file(folder + "probe", "p");
    ASSERT_NE(link((folder + "probe").c_str(), (folder + "probe2").c_str()), 0);
    ASSERT_EQ(errno, EPERM) << strerror(errno);

    const std::string content = pattern(700);
    struct Case {
        const char *what;
        std::vector<std::string> present;   // files there before the reception
        std::string name;                   // received
        bool race;                          // a file appears at the chosen name before the move
        std::string stored;
    };
    const Case cases[] = {
        {"a free name", {}, "data.bin", false, "data.bin"},
        {"a taken name", {"data.bin"}, "data.bin", false, "data_1.bin"},
        {"two taken names", {"r.txt", "r_1.txt"}, "r.txt", false, "r_2.txt"},
        {"a file made at the name before the move", {}, "race.txt", true, "race_1.txt"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        rec_ = Recorder{};
        for (const std::string &name : listing(folder))
            ASSERT_TRUE(fs::remove(folder + name)) << name;
        for (const std::string &p : c.present)
            write_file(folder + p, "old");
        if (c.race)
            before_link = [](const std::string &to) { write_file(to, "racer"); };

        for (const Chunk &k : chunks_of(c.name, content))
            receive(kReceive, chunk_frame(k.chunk, k.nb_chunks, k.payload));

        ASSERT_EQ(rec_.ends.size(), 1u);
        EXPECT_EQ(rec_.ends[0].status, 0u);
        EXPECT_EQ(rec_.ends[0].path, folder + c.stored);
        EXPECT_EQ(read_file(folder + c.stored), content);
        std::set<std::string> expected(c.present.begin(), c.present.end());
        expected.insert(c.stored);
        if (c.race)
            expected.insert(c.name);
        EXPECT_EQ(listing(folder), expected);   // no temporary file stays
        for (const std::string &p : c.present)
            EXPECT_EQ(read_file(folder + p), "old");
        if (c.race) {
            EXPECT_EQ(read_file(folder + c.name), "racer");
        }
    }

    // A name that the file system's 255 characters hold only without the
    // temporary ending is an invalid name here too, where the file system
    // refuses it with EPERM.
    rec_ = Recorder{};
    for (const std::string &name : listing(folder))
        ASSERT_TRUE(fs::remove(folder + name)) << name;
    receive(kReceive, chunk_frame(0, 1, std::string(250, 'n')));
    ASSERT_EQ(rec_.ends.size(), 1u);
    EXPECT_EQ(rec_.ends[0].status, VTL_ERR_TN_FILE_NAME);
    EXPECT_TRUE(listing(folder).empty());
}

TEST_F(FileTransfer, FramesThatAreNoChunkOfARunningReceptionAreIgnored)
{
    // Data chunk with no reception running; a frame shorter than a header.
    receive(kReceive, chunk_frame(1, 1, "stray"));
    FIP_MSG_FRAME tiny = chunk_frame(0, 0, "");
    tiny.length = 5;
    receive(kReceive, tiny);
    // The emission message's record only sends.
    receive(kEmit, chunk_frame(0, 1, "to_emitter.txt"));
    EXPECT_TRUE(rec_.ends.empty());
    EXPECT_TRUE(rec_.progress.empty());
    EXPECT_EQ(transfer(kReceive)->in_progress, 0);
    EXPECT_EQ(transfer(kEmit)->in_progress, 0);
    EXPECT_EQ(file_of(kEmit), nullptr);
    EXPECT_TRUE(listing(recv_).empty());
}

// Two receptions at once never share a file, also when both receive the same
// name: each writes its own temporary file, the second one to end takes the
// next free name.
TEST_F(FileTransfer, TwoMessagesReceiveAtTheSameTime)
{
    struct Case {
        std::string one, two;                 // names received on the two messages
        std::string one_stored, two_stored;
    };
    const Case cases[] = {
        {"one.txt", "two.txt", "one.txt", "two.txt"},
        {"same.txt", "same.txt", "same_1.txt", "same.txt"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.two);
        fs::remove_all(recv_);
        fs::create_directory(recv_);
        rec_ = Recorder{};
        receive(kReceive, chunk_frame(0, 2, c.one));
        receive(kReceive2, chunk_frame(0, 1, c.two, 0x0300, 0x0400));
        receive(kReceive, chunk_frame(1, 2, full('a')));
        receive(kReceive2, chunk_frame(1, 1, "2a", 0x0300, 0x0400));
        receive(kReceive, chunk_frame(2, 2, "1b"));
        ASSERT_EQ(rec_.ends.size(), 2u);
        EXPECT_EQ(rec_.ends[0].destination, 0x0300);
        EXPECT_EQ(rec_.ends[0].status, 0u);
        EXPECT_EQ(rec_.ends[0].path, recv_ + c.two_stored);
        EXPECT_EQ(rec_.ends[1].destination, 0x8427);
        EXPECT_EQ(rec_.ends[1].status, 0u);
        EXPECT_EQ(rec_.ends[1].path, recv_ + c.one_stored);
        EXPECT_EQ(read_file(recv_ + c.one_stored), full('a') + "1b");
        EXPECT_EQ(read_file(recv_ + c.two_stored), "2a");
        EXPECT_EQ(listing(recv_), (std::set<std::string>{c.one_stored, c.two_stored}));
        ASSERT_EQ(rec_.progress.size(), 3u);
        EXPECT_EQ(rec_.progress[1].destination, 0x0300);
        EXPECT_EQ(rec_.progress[1].source, 0x0400);
    }
}

TEST_F(FileTransfer, AnIdleReceptionEndsAfterMoreThanFiveSeconds)
{
    receive(kReceive, chunk_frame(0, 2, "slow.txt"));
    receive(kReceive, chunk_frame(1, 2, full('h')));
    // Time stamps are whole seconds: 2 s back is still within the limit.
    transfer(kReceive)->activity_time = time(nullptr) - 2;
    idle();
    EXPECT_EQ(transfer(kReceive)->in_progress, 1);
    EXPECT_TRUE(rec_.ends.empty());

    transfer(kReceive)->activity_time = time(nullptr) - 6;
    idle();
    ASSERT_EQ(rec_.ends.size(), 1u);
    EXPECT_EQ(rec_.ends[0].direction, 0);
    EXPECT_EQ(rec_.ends[0].status, VTL_ERR_TN_TRANSFER_TIMEOUT);
    EXPECT_EQ(rec_.ends[0].path, "");
    EXPECT_EQ(read_file(recv_ + "slow.txt.dltemp"), full('h'));
    EXPECT_EQ(transfer(kReceive)->in_progress, 0);

    // A new name starts again.
    receive(kReceive, chunk_frame(0, 1, "slow.txt"));
    EXPECT_EQ(transfer(kReceive)->in_progress, 1);
}

TEST_F(FileTransfer, AnEmissionWithoutReportsIsNeverTimedOut)
{
    write_file(dir_ + "/e.txt", "e");
    ASSERT_EQ(send(dir_ + "/e.txt"), 0u);
    idle();
    transfer(kEmit)->start_time = time(nullptr) - 60;
    transfer(kEmit)->activity_time = time(nullptr) - 60;
    idle();
    EXPECT_EQ(current(), entry(kEmit));
    EXPECT_TRUE(rec_.ends.empty());
}

TEST_F(FileTransfer, AFileThatCannotBeCreatedEndsTheReception)
{
    ASSERT_EQ(TN_SET_FILE_TRANSFER_CTX((dir_ + "/missing/").c_str(), on_progress, on_end, &rec_), 0u);
    receive(kReceive, chunk_frame(0, 1, "x.txt"));
    ASSERT_EQ(rec_.ends.size(), 1u);
    EXPECT_EQ(rec_.ends[0].status, VTL_ERR_TN_NULL_POINTER);
    EXPECT_EQ(rec_.ends[0].path, "");
    EXPECT_EQ(transfer(kReceive)->in_progress, 0);
}

TEST_F(FileTransfer, ARunningReceptionIsClosedWithItsContext)
{
    receive(kReceive, chunk_frame(0, 2, "open.txt"));
    ASSERT_NE(file_of(kReceive), nullptr);
    clearTLSFipContext();   // what TN_STOP does
    ctx_ = nullptr;
    EXPECT_TRUE(rec_.ends.empty());
    EXPECT_TRUE(fs::exists(recv_ + "open.txt.dltemp"));
}

// ---------------------------------------------------------------- hostile receptions

// A received file is written into a file that the engine creates itself and
// moved to a name that nothing holds, whatever already lies in the reception
// folder or appears there during the reception.
TEST_F(FileTransfer, HostileEntriesInTheReceptionFolderAreNeverWrittenOrReplaced)
{
    const std::string outside = outside_;
    struct Case {
        const char *what;
        std::string name;                                     // received
        std::function<void()> prepare;                        // entries there before the reception
        std::function<void(const std::string &)> before_move; // entry made between choice and move
        Tree made;                                            // what before_move makes (relative to dir_)
        std::string stored;                                   // the received file's final name
    };
    auto link_to = [](const std::string &target, const std::string &at) {
        ASSERT_EQ(symlink(target.c_str(), at.c_str()), 0) << at;
    };
    const Case cases[] = {
        {"a link at the temporary name to a file outside", "pre.txt",
         [&] { link_to(outside + "victim.txt", recv_ + "pre.txt.dltemp"); }, nullptr, {}, "pre.txt"},
        {"a link at the temporary name to a missing path", "miss.txt",
         [&] { link_to(outside + "missing.txt", recv_ + "miss.txt.dltemp"); }, nullptr, {}, "miss.txt"},
        {"a relative link at the temporary name", "rel.txt",
         [&] { link_to("../outside/victim.txt", recv_ + "rel.txt.dltemp"); }, nullptr, {}, "rel.txt"},
        {"the user's own file at the temporary name", "keep.dat",
         [&] { write_file(recv_ + "keep.dat.dltemp", "mine"); }, nullptr, {}, "keep.dat"},
        {"a directory at the temporary name", "d.txt",
         [&] {
             fs::create_directory(recv_ + "d.txt.dltemp");
             write_file(recv_ + "d.txt.dltemp/inner", "inner");
         },
         nullptr, {}, "d.txt"},
        {"the numbered temporary names taken as well", "n.txt",
         [&] {
             link_to(outside + "victim.txt", recv_ + "n.txt.dltemp");
             write_file(recv_ + "n_1.txt.dltemp", "mine");
         },
         nullptr, {}, "n.txt"},
        {"a file made at the final name before the move", "race.txt", nullptr,
         [](const std::string &to) { write_file(to, "racer"); }, {{"recv/race.txt", "file: racer"}},
         "race_1.txt"},
        {"a link made at the final name before the move", "racel.txt", nullptr,
         [&](const std::string &to) { ASSERT_EQ(symlink((outside + "victim.txt").c_str(), to.c_str()), 0); },
         {{"recv/racel.txt", "link -> " + outside + "victim.txt"}}, "racel_1.txt"},
        {"the final name taken", "t.txt", [&] { write_file(recv_ + "t.txt", "old"); }, nullptr, {}, "t_1.txt"},
        {"the final name a link to nowhere", "dl.txt", [&] { link_to(outside + "none", recv_ + "dl.txt"); },
         nullptr, {}, "dl_1.txt"},
        {"a FIFO at the final name and at the temporary name", "fifo.txt",
         [&] {
             ASSERT_EQ(mkfifo((recv_ + "fifo.txt").c_str(), 0600), 0);
             ASSERT_EQ(mkfifo((recv_ + "fifo.txt.dltemp").c_str(), 0600), 0);
         },
         nullptr, {}, "fifo_1.txt"},
        {"the final name and the temporary name taken", "both.txt",
         [&] {
             write_file(recv_ + "both.txt", "old");
             link_to(outside + "victim.txt", recv_ + "both.txt.dltemp");
         },
         nullptr, {}, "both_1.txt"},
    };
    // An engine that opens a FIFO waits for a writer for ever: end the test.
    alarm(30);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fresh_folders();
        rec_ = Recorder{};
        if (c.prepare)
            c.prepare();
        Tree expected = tree(dir_);
        bool hooked = false;
        if (c.before_move)
            before_link = [&](const std::string &to) {
                hooked = true;
                c.before_move(to);
            };

        receive(kReceive, chunk_frame(0, 2, c.name));
        receive(kReceive, chunk_frame(1, 2, full('f')));
        receive(kReceive, chunk_frame(2, 2, "second"));

        ASSERT_EQ(rec_.ends.size(), 1u);
        EXPECT_EQ(rec_.ends[0].status, 0u);
        EXPECT_EQ(rec_.ends[0].path, recv_ + c.stored);
        EXPECT_EQ(hooked, bool(c.before_move));
        // Everything that was there is as it was; the received file is the
        // only new entry, and no temporary file of the engine stays.
        for (const auto &[name, what] : c.made)
            expected[name] = what;
        expected["recv/" + c.stored] = "file: " + full('f') + "second";
        EXPECT_EQ(tree(dir_), expected);
    }
    alarm(0);
}

// The temporary file of a reception that ended without success is the
// engine's own: the next reception of that name writes it again. Once
// anything else holds that name, it is taken.
TEST_F(FileTransfer, ATemporaryFileLeftByAnEndedReceptionIsWrittenAgainUnlessReplaced)
{
    auto open_descriptors = [] {
        return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{});
    };
    const auto before = open_descriptors();
    const std::string outside = outside_;
    struct Case {
        const char *what;
        std::function<void(const std::string &temp)> change;   // done to the file left behind
        std::string temp_after;                                // content at the old temporary name afterwards
    };
    const Case cases[] = {
        {"left as it is", nullptr, ""},
        {"replaced by a link",
         [&](const std::string &temp) {
             fs::remove(temp);
             ASSERT_EQ(symlink((outside + "victim.txt").c_str(), temp.c_str()), 0);
         },
         "outside"},
        {"replaced by the user's file",
         [](const std::string &temp) {
             fs::remove(temp);
             write_file(temp, "user");
         },
         "user"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fresh_folders();
        const std::string temp = recv_ + "lb.txt.dltemp";

        // A chunk lost: the reception ends and its temporary file stays.
        rec_ = Recorder{};
        receive(kReceive, chunk_frame(0, 2, "lb.txt"));
        receive(kReceive, chunk_frame(1, 2, full('1')));
        receive(kReceive, chunk_frame(3, 2, "three"));
        ASSERT_EQ(rec_.ends.size(), 1u);
        ASSERT_EQ(rec_.ends[0].status, VTL_ERR_TN_CHUNKS_LOST);
        ASSERT_EQ(read_file(temp), full('1') + "three");
        if (c.change)
            c.change(temp);

        rec_ = Recorder{};
        receive(kReceive, chunk_frame(0, 1, "lb.txt"));
        receive(kReceive, chunk_frame(1, 1, "new"));
        ASSERT_EQ(rec_.ends.size(), 1u);
        EXPECT_EQ(rec_.ends[0].status, 0u);
        EXPECT_EQ(rec_.ends[0].path, recv_ + "lb.txt");
        EXPECT_EQ(read_file(recv_ + "lb.txt"), "new");
        EXPECT_EQ(read_file(outside + "victim.txt"), "outside");
        if (c.temp_after.empty())
            EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
        else
            EXPECT_EQ(read_file(temp), c.temp_after);
        EXPECT_FALSE(fs::exists(recv_ + "lb_1.txt.dltemp"));
    }

    // What the engine keeps open for the files it left behind goes with the
    // context.
    receive(kReceive, chunk_frame(0, 2, "lb.txt"));
    receive(kReceive2, chunk_frame(0, 2, "other.txt", 0x0300, 0x0400));
    TN_END_FILE_TRANSFER(entry(kReceive), VTL_ERR_TN_TRANSFER_TIMEOUT);
    TN_END_FILE_TRANSFER(entry(kReceive2), VTL_ERR_TN_TRANSFER_TIMEOUT);
    EXPECT_GT(open_descriptors(), before);
    clearTLSFipContext();
    ctx_ = nullptr;
    EXPECT_EQ(open_descriptors(), before);
}

// On a disk that holds 8 KiB, the reception ends with the chunk that no
// longer fits, and no chunk after it counts as received.
TEST_F(FileTransfer, AFullDiskEndsTheReceptionAtTheFirstLostChunk)
{
    // A mount of our own, gone with the process whatever happens.
    ASSERT_EQ(unshare(CLONE_NEWNS), 0) << strerror(errno);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
    const std::string small = dir_ + "/small";
    ASSERT_EQ(mkdir(small.c_str(), 0700), 0);
    ASSERT_EQ(mount("tmpfs", small.c_str(), "tmpfs", 0, "size=8k"), 0) << strerror(errno);
    struct Unmount {
        std::string at;
        ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
    } unmount{small};
    ASSERT_EQ(TN_SET_FILE_TRANSFER_CTX((small + "/").c_str(), on_progress, on_end, &rec_), 0u);

    const uint32_t nb_chunks = 49;   // 12,250 bytes
    const std::string content = pattern(nb_chunks * 250);
    receive(kReceive, chunk_frame(0, nb_chunks, "big.bin"));
    ASSERT_EQ(transfer(kReceive)->in_progress, 1);
    uint32_t fed = 0;
    while (fed < nb_chunks && transfer(kReceive)->in_progress) {
        ++fed;
        receive(kReceive, chunk_frame(fed, nb_chunks, content.substr((fed - 1) * 250, 250)));
    }

    ASSERT_EQ(rec_.ends.size(), 1u);
    EXPECT_EQ(rec_.ends[0].status, VTL_ERR_TN_FILE_WRITE);
    EXPECT_EQ(rec_.ends[0].path, "");
    // What reached the disk: whole chunks, then the first lost one in part.
    std::string kept = read_file(small + "/big.bin.dltemp");
    ASSERT_LT(kept.size(), content.size());
    EXPECT_EQ(kept, content.substr(0, kept.size()));
    uint32_t whole = uint32_t(kept.size() / 250);
    EXPECT_EQ(fed, whole + 1);
    ASSERT_EQ(rec_.progress.size(), whole);
    EXPECT_EQ(rec_.progress.back().chunk, whole);
    EXPECT_FALSE(fs::exists(small + "/big.bin"));
}

// ---------------------------------------------------------------- callbacks

// The callbacks run inside the call that advanced the transfer: the calls that
// would release the run-time context under it refuse there, and work again once
// that call has returned.
TEST_F(FileTransfer, CallbacksCannotReleaseTheContextUnderTheEngine)
{
    struct Case {
        const char *what;
        uint8_t direction;
        bool end;
    };
    const Case cases[] = {
        {"reception progress", 0, false},
        {"reception end", 0, true},
        {"emission progress", 1, false},
        {"emission end", 1, true},
    };
    struct Call {
        const char *name;
        std::function<uint32_t()> run;
    };
    const Call calls[] = {
        {"TN_STOP", [] { return TN_STOP(); }},
        {"TN_DEVICE_CLOSE", [] { return TN_DEVICE_CLOSE(); }},
        {"TN_RUN", [] { return TN_RUN(TN_FORMAT_XML, "/nonexistent.xml"); }},
        {"TN_DEVICE_OPEN", [] { return TN_DEVICE_OPEN(2, 1); }},
        {"UNLOAD_CONF", [] { return UNLOAD_CONF(); }},
        {"LOAD_CONF", [] { return LOAD_CONF(nullptr, nullptr); }},
    };
    const std::string content = pattern(600);
    write_file(dir_ + "/cb.bin", content);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (!ctx_)
            start_context();
        fs::remove_all(recv_);
        fs::create_directory(recv_);
        // A descriptor the test owns, for the close that follows.
        int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(setTLSDeviceHandle(uint32_t(fd)), 0u);

        std::vector<std::string> answers;
        int calls_inside = 0;
        rec_.inside = [&](uint8_t direction, bool end) {
            if (direction != c.direction || end != c.end)
                return;
            ++calls_inside;
            for (const Call &call : calls) {
                uint32_t status = call.run();
                if (status != VTL_ERR_TN_TRANSFER_IN_PROGRESS)
                    answers.push_back(std::string(call.name) + " answered " + std::to_string(status));
            }
            EXPECT_EQ(getTLSFipContext(), ctx_);
        };
        ASSERT_EQ(send(dir_ + "/cb.bin"), 0u);
        run_loopback();

        EXPECT_GT(calls_inside, 0);
        EXPECT_TRUE(answers.empty()) << answers.front();
        // The transfer went on as if nothing had been called.
        ASSERT_EQ(rec_.ends.size(), 2u);
        EXPECT_EQ(rec_.ends[0].status, 0u);
        EXPECT_EQ(rec_.ends[1].status, 0u);
        EXPECT_EQ(read_file(recv_ + "cb.bin"), content);
        EXPECT_EQ(getTLSFipContext(), ctx_);

        // Outside the callbacks both work.
        rec_.inside = nullptr;
        EXPECT_EQ(TN_STOP(), 0u);
        EXPECT_EQ(getTLSFipContext(), nullptr);
        EXPECT_EQ(TN_DEVICE_CLOSE(), 0u);
        ctx_ = nullptr;
        rec_ = Recorder{};
    }
}

// ---------------------------------------------------------------- settings

TEST_F(FileTransfer, SettingsReplaceCallbacksAndKeepTheFolderWhenNoneIsGiven)
{
    Recorder other;
    ASSERT_EQ(TN_SET_FILE_TRANSFER_CTX(nullptr, nullptr, on_end, &other), 0u);
    EXPECT_STREQ(ctx_->transfer_directory, recv_.c_str());
    EXPECT_EQ(TN_SET_FILE_TRANSFER_CTX(std::string(600, 'd').c_str(), nullptr, nullptr, nullptr),
              VTL_ERR_TN_NULL_POINTER);
    EXPECT_STREQ(ctx_->transfer_directory, recv_.c_str());
    EXPECT_EQ(static_cast<void *>(ctx_->user_pointer), &other);

    receive(kReceive, chunk_frame(0, 1, "s.txt"));
    receive(kReceive, chunk_frame(1, 1, "s"));   // no progress callback registered: none called
    EXPECT_TRUE(rec_.progress.empty());
    EXPECT_TRUE(rec_.ends.empty());
    ASSERT_EQ(other.ends.size(), 1u);
    EXPECT_EQ(other.ends[0].path, recv_ + "s.txt");

    ASSERT_EQ(TN_SET_FILE_TRANSFER_CTX(nullptr, nullptr, nullptr, nullptr), 0u);
    receive(kReceive, chunk_frame(0, 1, "t.txt"));
    receive(kReceive, chunk_frame(1, 1, "t"));
    EXPECT_EQ(read_file(recv_ + "t.txt"), "t");
}

TEST_F(FileTransfer, FileExistsTellsWhetherAFileCanBeRead)
{
    write_file(dir_ + "/here.txt", "h");
    EXPECT_EQ(fileExists((dir_ + "/here.txt").c_str()), 1u);
    EXPECT_EQ(fileExists((dir_ + "/gone.txt").c_str()), 0u);
    EXPECT_EQ(fileExists(nullptr), 0u);
}

}  // namespace
