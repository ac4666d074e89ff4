// Register-level access to a controller model for the tests: a test walks a
// command step by step and checks the registers the way the driver sees them.
// The whole commands below poll USTATE for SV and FR as the driver does (the
// model raises them only after a few polls), wait for BUSY to clear before a
// command code, and pause 10 us after SV before the status, as the driver does
// for the variable, event and message commands.
#pragma once

#include "fipmodel/fullfip2.h"

#include <chrono>
#include <cstdint>
#include <vector>

struct ModelRegs {
    fipmodel::Fullfip2& chip;

    uint8_t rd(uint8_t off) { return static_cast<uint8_t>(chip.read(off, 1)); }
    void wr(uint8_t off, uint8_t v) { chip.write(off, 1, v); }

    uint8_t ustate() { return rd(0x00); }
    // Polls USTATE until every bit of mask is set (a bounded number of polls).
    bool wait(uint8_t mask)
    {
        for (unsigned i = 0; i < 100000; ++i)
            if ((ustate() & mask) == mask)
                return true;
        return false;
    }
    bool wait_sv() { return wait(0x90); }
    bool wait_sv_fr() { return wait(0x98); }
    // Polls USTATE until BUSY is clear (a bounded number of polls).
    bool wait_idle()
    {
        for (unsigned i = 0; i < 100000; ++i)
            if ((ustate() & 0x80) == 0)
                return true;
        return false;
    }
    // The pause before the status of a variable, event or message command: a
    // bounded wait on the monotonic clock.
    static void settle()
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(10);
        while (std::chrono::steady_clock::now() < end) {
        }
    }
    uint8_t uflags() { return rd(0x04); }
    uint8_t varstate() { return rd(0x08); }
    uint16_t size()
    {
        uint8_t lo = rd(0x0C);
        return static_cast<uint16_t>((rd(0x10) << 8) | lo);
    }
    void key(uint16_t k)
    {
        wr(0x08, static_cast<uint8_t>(k >> 8));
        wr(0x0C, static_cast<uint8_t>(k));
    }
    void time(uint16_t t)
    {
        wr(0x10, static_cast<uint8_t>(t >> 8));
        wr(0x14, static_cast<uint8_t>(t));
    }
    void uswitch(uint8_t v) { wr(0x04, v); }
    // UCOM 0, then the polls until BUSY has cleared.
    void end()
    {
        wr(0x00, 0);
        wait_idle();
    }
    // A command code once BUSY is clear; 0 ends the command in progress.
    void ucom(uint8_t c)
    {
        if (c != 0)
            wait_idle();
        wr(0x00, c);
    }
    // FIFO bytes, each after a poll that shows FR (as the driver does).
    std::vector<uint8_t> fifo_in(size_t n)
    {
        std::vector<uint8_t> out;
        for (size_t i = 0; i < n; ++i) {
            wait_sv_fr();
            out.push_back(rd(0x1C));
        }
        return out;
    }
    void fifo_out(const std::vector<uint8_t>& bytes)
    {
        for (uint8_t b : bytes) {
            wait_sv_fr();
            wr(0x1C, b);
        }
    }

    // Whole commands: status after the data, as the driver sees it.
    uint8_t write_cmd(uint8_t code, int key_value, const std::vector<uint8_t>& bytes, int sw = -1)
    {
        if (sw >= 0)
            uswitch(static_cast<uint8_t>(sw));
        if (key_value >= 0)
            key(static_cast<uint16_t>(key_value));
        ucom(code);
        wait_sv();
        settle();
        uint8_t st = varstate();
        if (!(st & 0x80)) {
            fifo_out(bytes);
            wait_sv_fr();
            st = varstate();
        }
        end();
        return st;
    }
    // Reads SIZE bytes (or `count` when given) after the status.
    uint8_t read_cmd(uint8_t code, int key_value, std::vector<uint8_t>& data, int count = -1, int sw = -1)
    {
        if (sw >= 0)
            uswitch(static_cast<uint8_t>(sw));
        if (key_value >= 0)
            key(static_cast<uint16_t>(key_value));
        ucom(code);
        wait_sv();
        settle();
        uint8_t st = varstate();
        data.clear();
        if (!(st & 0x80)) {
            data = fifo_in(count >= 0 ? static_cast<size_t>(count) : size());
            wait_sv();   // FR may have fallen after the last byte
            st = varstate();
        }
        end();
        return st;
    }
    uint8_t simple_cmd(uint8_t code, int key_value = -1, int sw = -1)
    {
        std::vector<uint8_t> none;
        return write_cmd(code, key_value, none, sw);
    }
    uint8_t w_phy(uint16_t page, const std::vector<uint8_t>& bytes) { return write_cmd(0x80, page, bytes); }
    uint8_t r_phy(uint16_t page, std::vector<uint8_t>& bytes) { return read_cmd(0x20, page, bytes, 128); }
};
