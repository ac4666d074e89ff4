// Writer of binary station configurations ("NAVOR 4.00" files) for tests,
// benchmarks and seed files. The bytes the reader skips are filled with a
// non-zero pattern so that a reader taking a field from the wrong offset shows.
#ifndef TARNOVA_TESTS_TOOLS_CNF_WRITER_H
#define TARNOVA_TESTS_TOOLS_CNF_WRITER_H

#include <cstdint>
#include <string>
#include <vector>

namespace cnf {

// Builds the byte image of a configuration in memory from plain structs that the caller fills in.
// encode walks a File in one fixed order: header, two programs, messages, network block,
// variables. put16 and putFill append to the same string, so a field's offset is simply the sum of
// what was appended before it. Adding, moving or resizing one append therefore shifts everything
// after it.
struct Message {
    uint16_t source_identifier = 0;
    uint16_t destination_identifier = 0;
    uint8_t source_segment = 0;
    uint8_t destination_segment = 0;
    uint8_t type = 0;
};

struct Network {
    uint16_t speed = 0;
    uint16_t t_slot = 0;
    uint16_t turn_around = 0;
    uint16_t silence = 0;
    uint8_t frame_type = 0;
};

struct Variable {
    uint16_t identifier = 0;
    uint16_t pdu = 0;
    uint16_t length = 0;
    uint16_t msg_channel = 0xFFFF;
    uint8_t type = 0;
    uint8_t refreshment_type = 0;
    uint8_t promptitude_type = 0;
    uint8_t messages_service = 0;
    uint16_t refreshment_period = 0;
    uint16_t promptitude_period = 0;
};

struct File {
    // The explicit length 11 keeps the final zero byte; without it the string would stop at 10
    // characters and all later offsets would move by one.
    std::string header = std::string("NAVOR 4.00\0", 11);
    std::vector<std::string> program1;  // each at most 15 bytes; 15 leaves no zero
    std::vector<std::string> program2;
    std::vector<Message> messages;
    Network network;
    std::vector<Variable> variables;
};

constexpr char kFill = '\xA5';

// The low byte goes first whatever the host's byte order: 0x1234 is written as 34 12.
inline void put16(std::string &out, uint16_t v)
{
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}

inline void putFill(std::string &out, size_t n)
{
    out.append(n, kFill);
}

// Counts are written as the vectors' sizes, cut to 16 bits.
inline std::string encode(const File &f)
{
    std::string out = f.header;
    // With the default 11-byte header the first program's count lands at offset 273.
    putFill(out, 262);
    for (const auto *program : {&f.program1, &f.program2}) {
        put16(out, static_cast<uint16_t>(program->size()));
        for (const std::string &text : *program) {
            // Cutting and then padding gives records of exactly 15 bytes: a 2-character text gets
            // 13 zeros, a 20-character one loses its last 5.
            std::string record = text.substr(0, 15);
            record.resize(15, '\0');
            out += record;
        }
    }
    put16(out, static_cast<uint16_t>(f.messages.size()));
    // One message takes 527 bytes: 2+2+4+1+1+512+1+4.
    for (const Message &m : f.messages) {
        put16(out, m.source_identifier);
        put16(out, m.destination_identifier);
        putFill(out, 4);
        out.push_back(static_cast<char>(m.source_segment));
        out.push_back(static_cast<char>(m.destination_segment));
        putFill(out, 512);
        out.push_back(static_cast<char>(m.type));
        putFill(out, 4);
    }
    // The network block is 34 bytes and has no count, so it is written even when the lists are
    // empty; such a file with the default header is 315 bytes long.
    putFill(out, 2);
    put16(out, f.network.speed);
    put16(out, f.network.t_slot);
    put16(out, f.network.turn_around);
    put16(out, f.network.silence);
    putFill(out, 17);
    out.push_back(static_cast<char>(f.network.frame_type));
    putFill(out, 6);
    put16(out, static_cast<uint16_t>(f.variables.size()));
    // One variable takes 566 bytes, 550 of them fill (510+38+2).
    for (const Variable &v : f.variables) {
        put16(out, v.identifier);
        putFill(out, 510);
        put16(out, v.pdu);
        put16(out, v.length);
        put16(out, v.msg_channel);
        putFill(out, 38);
        out.push_back(static_cast<char>(v.type));
        out.push_back(static_cast<char>(v.refreshment_type));
        out.push_back(static_cast<char>(v.promptitude_type));
        out.push_back(static_cast<char>(v.messages_service));
        put16(out, v.refreshment_period);
        put16(out, v.promptitude_period);
        putFill(out, 2);
    }
    return out;
}

} // namespace cnf

#endif
