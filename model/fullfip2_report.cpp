// FULLFIP2 controller model: the report, what the controller finds in its
// memory as text (its variables, messaging channels, segments and the
// arbiter's programs), and the report file written at each START.
#include "fullfip2_impl.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace fipmodel {

namespace {

// The arbiter's own tables (request FIFOs and the presence table) fill the
// zone's first 1000 words; programs start on a page boundary after them.
constexpr uint32_t kBaTablesWords = 1000;

} // namespace

void Fullfip2::Impl::report_variables_and_messages(std::string& out) const
{
    char line[96];
    std::snprintf(line, sizeof line, "subscriber %u\n", static_cast<unsigned>(net(36)));
    out += line;
    uint32_t z = zone();
    uint32_t nkeys = z < kMemoryWords ? std::min<uint32_t>(net(16) / 16u, (kMemoryWords - z) / 16) : 0;
    auto [fdt, entries] = frame_descriptors();
    std::vector<uint32_t> seen;   // id << 16 | descriptor pointer: the table's padding repeats its last entry
    for (uint32_t e = 0; e < entries; ++e) {
        uint32_t b = fdt + 16 * e;
        uint16_t id = memory[b];
        uint16_t td = memory[b + 1];
        uint32_t v = memory[b + 2] >> 4;
        uint32_t tag = static_cast<uint32_t>(id) << 16 | memory[b + 2];
        if (v == 0 || std::find(seen.begin(), seen.end(), tag) != seen.end())
            continue;
        seen.push_back(tag);
        if (v == 1) {
            std::snprintf(line, sizeof line, "message 0x%04X channel %u %s\n", id,
                          static_cast<unsigned>(memory[b + 8]), td == 0 ? "send" : "receive");
            out += line;
            continue;
        }
        if (v < 3 || v >= nkeys)
            continue;
        uint32_t k = z + 16 * v;
        uint16_t vtd = memory[k];
        if (!(vtd & 0x300))
            continue;
        uint16_t ptl = memory[k + 9];
        // Bytes of the variable's frame after PDU and length: the value and,
        // when refreshed, its status byte (a consumer's descriptor counts 2 more).
        unsigned length = (vtd & 0x100) ? (ptl & 0xFFu) : ((ptl & 0xFFu) >= 2 ? (ptl & 0xFFu) - 2 : 0);
        std::snprintf(line, sizeof line, "variable 0x%04X key %u %s pdu 0x%02X length %u", id,
                      static_cast<unsigned>(v), (vtd & 0x100) ? "produced" : "consumed",
                      static_cast<unsigned>(ptl >> 8), length);
        out += line;
        if (memory[k + 15] != id) {
            std::snprintf(line, sizeof line, " descriptor-id 0x%04X", memory[k + 15]);
            out += line;
        }
        out += '\n';
    }
    if (z < kMemoryWords) {
        std::snprintf(line, sizeof line, "reception-fifo 0x%04X\n", net(16));
        out += line;
        for (int c = 0; c < kEmissionChannels; ++c) {
            if (!channel_built(c))
                continue;
            std::snprintf(line, sizeof line, "emission-fifo %d 0x%04X\n", c, net(20 + c));
            out += line;
        }
    }
    for (int i = 0; i < 256; ++i) {
        if (memory[0x100 + i] == 2) {
            std::snprintf(line, sizeof line, "segment %d\n", i);
            out += line;
        }
    }
}

// Decodes the program at p (absolute) up to its end word; returns the
// address after it and adds the antiduplication slots it names to tables.
uint32_t Fullfip2::Impl::report_program(uint32_t p, uint32_t limit, std::string& out,
                                        std::vector<std::pair<uint32_t, uint32_t>>& tables) const
{
    uint32_t z = ba_zone();
    char text[64];
    std::snprintf(text, sizeof text, "program 0x%04X", p - z);
    out += text;
    uint32_t a = p;
    for (int n = 0; n < 65536 && a < limit; ++n) {
        uint16_t op = memory[a];
        uint16_t x = mem(a + 1);
        const char* name = nullptr;
        uint32_t words = 2;
        switch (op) {
        case 0x0023:
            name = "SEND_ID_DAT";
            words = 3;
            tables.emplace_back(z + mem(a + 2), z + mem(a + 2) + 2);
            break;
        case 0x0025: name = "SEND_ID_MSG"; break;
        case 0x0004: name = "SEND_MSG"; break;
        case 0x000B: name = "SEND_APER"; break;
        case 0x0010: name = "WAIT_TIME"; break;
        case 0x0031: name = "WAIT_SYNC"; break;
        case 0x0038:
            std::snprintf(text, sizeof text, " SUSPEND(0x%04X,0x%04X)", x, mem(a + 2));
            out += text;
            a += 3;
            continue;
        case 0x0022:
            out += " END\n";
            return a + 1;
        default:
            std::snprintf(text, sizeof text, " BAD(0x%04X)\n", op);
            out += text;
            return a + 1;
        }
        std::snprintf(text, sizeof text, " %s(0x%04X)", name, x);
        out += text;
        a += words;
    }
    out += " UNTERMINATED\n";
    return a;
}

void Fullfip2::Impl::report_arbiter(std::string& out) const
{
    if (net(32) == 0) {
        out += "arbiter none\n";
        return;
    }
    uint32_t z = ba_zone();
    uint32_t limit = std::min<uint32_t>(z + 0x10000, kMemoryWords);
    char line[48];
    std::snprintf(line, sizeof line, "arbiter-zone 0x%05X\n", z);
    out += line;
    std::vector<std::pair<uint32_t, uint32_t>> tables;   // antiduplication tables [from, to)
    uint32_t first = (z + kBaTablesWords + kPageWords - 1) / kPageWords * kPageWords;
    for (uint32_t p = first; p < limit; p += kPageWords) {
        bool table = false;
        for (const auto& t : tables)
            table = table || (t.first < p + kPageWords && t.second > p);
        if (table || !is_ba_opcode(memory[p]))
            continue;
        uint32_t end = report_program(p, limit, out, tables);
        p = (end - 1) / kPageWords * kPageWords;   // the next page starts after the program
    }
}

std::string Fullfip2::Impl::report() const
{
    std::string out;
    report_variables_and_messages(out);
    report_arbiter(out);
    return out;
}

void Fullfip2::Impl::write_report() const
{
    std::string text = report();
    int fd = ::open(report_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool ok = fd >= 0;
    for (size_t done = 0; ok && done < text.size();) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        ok = n > 0;
        if (ok)
            done += static_cast<size_t>(n);
    }
    if (fd >= 0 && ::close(fd) != 0)
        ok = false;
    if (!ok)
        std::fprintf(stderr, "fipmodel: FIP_MODEL_CONTROLLER_REPORT: cannot write %s: %s\n", report_file.c_str(),
                     std::strerror(errno));
}

} // namespace fipmodel
