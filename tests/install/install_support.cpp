/*
 * Replaces the controller's page commands with a memory held in the test process and prepares the
 * thread context that an installation reads. Constructing a FakeController publishes a fresh
 * memory through one shared pointer and registers the callbacks that work on it, so it must exist
 * before the installation starts, and one serves at a time. heap_copy() turns a Station into a
 * configuration that ThreadContext hands to the context. The resulting bytes become text that can
 * be compared line by line with a stored dump.
 */
#include "install_support.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include <tarnova/conf.h>
#include <tarnova/tls.h>

namespace install_test {

namespace {

Memory *current = nullptr;

uint32_t write_page(uint16_t page, const uint8_t *data)
{
    Memory &m = *current;
    // Counted before the page is logged, so a failing write is logged too: with fail_write_at = 5
    // the sixth call fails, stores nothing and leaves six entries.
    const int index = static_cast<int>(m.pages_written.size());
    m.pages_written.push_back(page);
    if (index == m.fail_write_at) return m.write_failure;
    if (page >= FIP_MEMORY_PAGES) return 0x30004000u;
    memcpy(&m.bytes[page * FIP_PAGE_BYTES], data, FIP_PAGE_BYTES);
    return 0;
}

uint32_t read_page(uint16_t page, uint8_t *data)
{
    Memory &m = *current;
    if (page >= FIP_MEMORY_PAGES) return 0x30004000u;
    memcpy(data, &m.bytes[page * FIP_PAGE_BYTES], FIP_PAGE_BYTES);
    // Only the copy handed out is changed; the default of -1 matches no 16-bit page number.
    if (page == m.corrupt_page) data[17] ^= 0x01;
    return 0;
}

uint32_t reset(uint32_t, int)
{
    ++current->resets;
    return 0;
}

}  // namespace

namespace {

template <typename T>
T *heap_array(const T *from, size_t count)
{
    if (count == 0 || from == nullptr) return nullptr;
    T *to = static_cast<T *>(malloc(count * sizeof(T)));
    memcpy(to, from, count * sizeof(T));
    return to;
}

}  // namespace

FIP_USERCONF *heap_copy(Station &s)
{
    const FIP_USERCONF *from = s.get();
    // get() has refreshed counts and pointers, but this copy still points into the station. The
    // pointers are replaced below so that the context can own the result.
    FIP_USERCONF *conf = heap_array(from, 1);
    conf->this_station = heap_array(&s.station, 1);
    conf->arbiter = heap_array(&s.arbiter, 1);
    conf->arbiter->ba_1_instructions =
        reinterpret_cast<char (*)[FIP_BA_INSTRUCTION_SIZE]>(heap_array(s.ba1.data(), s.ba1.size()));
    conf->arbiter->ba_2_instructions =
        reinterpret_cast<char (*)[FIP_BA_INSTRUCTION_SIZE]>(heap_array(s.ba2.data(), s.ba2.size()));
    conf->variables = heap_array(s.variables.data(), s.variables.size());
    conf->messages = heap_array(s.messages.data(), s.messages.size());
    conf->nb_tags = 0;
    conf->tags = nullptr;
    return conf;
}

ThreadContext::ThreadContext(FIP_USERCONF *conf)
{
    EXPECT_EQ(0u, initTLS());
    EXPECT_EQ(0u, setTLSDeviceType(1));
    EXPECT_EQ(0u, setTLSDeviceHandle(7));
    EXPECT_EQ(0u, setTLSFipUserConf(conf));
    EXPECT_NE(nullptr, getTLSFipCodeConf());
}

ThreadContext::~ThreadContext()
{
    clearTLSFipCodeAccess();
}

std::string memory_dump(const std::vector<uint8_t> &bytes)
{
    std::ostringstream out;
    for (uint32_t page = 0; page < FIP_MEMORY_PAGES; ++page) {
        const uint8_t *p = &bytes[page * FIP_PAGE_BYTES];
        if (std::all_of(p, p + FIP_PAGE_BYTES, [](uint8_t b) { return b == 0; })) continue;
        char text[64];
        snprintf(text, sizeof text, "page %4u (words 0x%05X):\n", page, page * 64);
        out << text;
        for (uint32_t w = 0; w < 64; ++w) {
            snprintf(text, sizeof text, " %02X%02X", p[2 * w], p[2 * w + 1]);
            out << text;
            if (w % 8 == 7) out << "\n";
        }
    }
    return out.str();
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << path;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void expect_same_dump(const std::string &expected, const std::string &actual)
{
    std::istringstream a(actual), e(expected);
    std::string la, le, page = "(start)";
    while (true) {
        const bool more_a = static_cast<bool>(std::getline(a, la));
        const bool more_e = static_cast<bool>(std::getline(e, le));
        if (!more_a && !more_e) break;
        // Remembers the latest page header of the expected dump for the failure message.
        if (le.rfind("page", 0) == 0) page = le;
        ASSERT_EQ(le, la) << "in " << page;
    }
}

Memory &memory()
{
    return *current;
}

FakeController::FakeController() : m(*(current = new Memory()))
{
    // Static, because only its address is registered and it must outlive the constructor.
    static const FIP_INSTALL_IO fake = {write_page, read_page, reset};
    fip_install_set_io(&fake);
}

FakeController::~FakeController()
{
    // The callbacks go first, so none can reach the memory once it is deleted.
    fip_install_set_io(nullptr);
    delete current;
    current = nullptr;
}

}  // namespace install_test
