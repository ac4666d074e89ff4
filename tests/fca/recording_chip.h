// Records every register access of the controller model (through its tap) and
// can change what a read returns, so that a test sees the exact register
// sequence of a handler and can steer states the model would not show.
#pragma once

#include "fipmodel/fullfip2.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

struct RegAccess {
    bool write;
    uint8_t offset;
    uint8_t value;
};

class RegRecorder {
public:
    fipmodel::Fullfip2::Tap tap()
    {
        return [this](bool write, uint8_t offset, uint8_t value) -> uint8_t {
            if (!write && filter)
                value = filter(offset, value);
            if (recording)
                log.push_back({write, offset, value});
            return value;
        };
    }

    void clear() { log.clear(); }
    size_t count(bool write, uint8_t offset) const
    {
        size_t n = 0;
        for (auto& a : log)
            n += a.write == write && a.offset == offset;
        return n;
    }
    // Every register write in order: offset and value.
    std::vector<std::pair<uint8_t, uint8_t>> writes() const
    {
        std::vector<std::pair<uint8_t, uint8_t>> out;
        for (auto& a : log)
            if (a.write)
                out.emplace_back(a.offset, a.value);
        return out;
    }
    std::vector<uint8_t> values(bool write, uint8_t offset) const
    {
        std::vector<uint8_t> out;
        for (auto& a : log)
            if (a.write == write && a.offset == offset)
                out.push_back(a.value);
        return out;
    }
    // The log in the notation of the sequence tables: "R00 W08 ..." (direction and offset).
    std::string shape() const
    {
        std::string s;
        char buf[8];
        for (auto& a : log) {
            std::snprintf(buf, sizeof buf, "%s%c%02X", s.empty() ? "" : " ", a.write ? 'W' : 'R', a.offset);
            s += buf;
        }
        return s;
    }

    std::vector<RegAccess> log;
    bool recording = true;
    std::function<uint8_t(uint8_t offset, uint8_t value)> filter;
};

// Expands the short notation of a handler's register sequence into the shape
// RegRecorder::shape gives. Tokens: B (busy check), S (USWITCH), K (KEY),
// T (TIME), U (UCOM code), U0, sv svfr sveoc (a wait: polls of USTATE until the
// flags show, as the model raises them `delay` polls after the command code,
// every `depth`-th FIFO byte or the timer's last byte; after any other FIFO
// byte one poll shows FR again), efr eb (one poll each), op and UF
// (UFLAGS), US (USTATE), VS (VARSTATE), SZ (SIZE, low then high), Fo / Fi (one
// FIFO byte), svfrFo / svfrFi (wait_sv_fr then one FIFO byte), sl (the 10 us
// sleep, no access), and N*X for N times X.
inline std::string expand_sequence(const std::string& notation, unsigned delay = fipmodel::kDefaultFlagDelay,
                                   unsigned depth = fipmodel::kDefaultFifoDepth)
{
    std::string out;
    auto add = [&](const char* s) {
        if (!out.empty())
            out += ' ';
        out += s;
    };
    // The model's countdowns: polls before SV, FR and EOC show.
    bool busy = false;
    unsigned sv = 0, fr = 0, eoc = 0, moved = 0, ending = 0;
    auto poll = [&] {
        add("R00");
        if (busy) {
            sv -= sv > 0;
            fr -= fr > 0;
            eoc -= eoc > 0;
        } else {
            ending -= ending > 0;
        }
    };
    auto wait = [&](bool for_fr, bool for_eoc) {
        for (;;) {
            bool shown = sv == 0 && (!for_fr || fr == 0) && (!for_eoc || eoc == 0);
            poll();
            if (shown)
                return;
        }
    };
    auto fifo = [&](const char* access) {
        wait(true, false);
        add(access);
        if (++moved % depth == 0)
            fr = delay;
        eoc = delay;   // only the timer's last byte raises EOC; only the timer waits for it
    };
    size_t i = 0;
    while (i < notation.size()) {
        while (i < notation.size() && notation[i] == ' ')
            ++i;
        size_t j = notation.find(' ', i);
        std::string tok = notation.substr(i, j == std::string::npos ? std::string::npos : j - i);
        i = j == std::string::npos ? notation.size() : j;
        if (tok.empty())
            continue;
        int times = 1;
        size_t star = tok.find('*');
        if (star != std::string::npos) {
            times = std::stoi(tok.substr(0, star));
            tok = tok.substr(star + 1);
        }
        for (int t = 0; t < times; ++t) {
            if (tok == "B" || tok == "efr" || tok == "US")
                poll();
            else if (tok == "eb") {
                for (bool clear = false; !clear;) {
                    clear = ending == 0;
                    poll();
                }
            }
            else if (tok == "sv")
                wait(false, false);
            else if (tok == "svfr")
                wait(true, false);
            else if (tok == "sveoc")
                wait(false, true);
            else if (tok == "op" || tok == "UF")
                add("R04");
            else if (tok == "S")
                add("W04");
            else if (tok == "K")
                add("W08 W0C");
            else if (tok == "T")
                add("W10 W14");
            else if (tok == "U") {
                add("W00");
                busy = true;
                sv = fr = delay;
                moved = 0;
            } else if (tok == "U0") {
                add("W00");
                busy = false;
                ending = delay;
            } else if (tok == "VS")
                add("R08");
            else if (tok == "SZ")
                add("R0C R10");
            else if (tok == "Fo")
                add("W1C");
            else if (tok == "Fi")
                add("R1C");
            else if (tok == "svfrFo")
                fifo("W1C");
            else if (tok == "svfrFi")
                fifo("R1C");
            else if (tok == "sl")
                ;
            else
                add(("?" + tok).c_str());
        }
    }
    return out;
}
