// A "/dev/fip" descriptor of a running fipdrv and the controller commands the
// tests send through it (request and reply as the library exchanges them).
#pragma once

#include "bus/station_image.h"

#include <tarnova/fip_devctl.h>

#include <devctl.h>

#include <cstdint>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

class FipDevice {
public:
    FipDevice() : fd_(open("/dev/fip", O_RDWR)) {}
    ~FipDevice()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    FipDevice(const FipDevice&) = delete;
    FipDevice& operator=(const FipDevice&) = delete;

    bool ok() const { return fd_ >= 0; }

    // One request: the buffer is sized from the code and zero beyond the
    // request bytes. Returns the handler's result, or -1 when devctl failed.
    int cmd(uint32_t code, std::vector<uint8_t>& buf, const std::vector<uint8_t>& request = {})
    {
        size_t n = ((code >> 16) & 0x3FFF) - 16;
        buf.assign(n, 0);
        for (size_t i = 0; i < request.size() && i < n; ++i)
            buf[i] = request[i];
        int info = -1;
        if (devctl(fd_, static_cast<int>(code), buf.data(), n, &info) != EOK)
            return -1;
        return info;
    }
    // The status byte of a command (or 0xFFFF when the request failed).
    int status(uint32_t code, const std::vector<uint8_t>& request = {})
    {
        std::vector<uint8_t> buf;
        return cmd(code, buf, request) == 0 ? buf[0] : 0xFFFF;
    }

    bool reset()
    {
        std::vector<uint8_t> buf;
        int info = -1;
        return devctl(fd_, static_cast<int>(DCMD_FIP_FULLFIP_RESET), nullptr, 0, &info) == EOK && info == 0;
    }
    int w_phy(uint16_t page, const std::vector<uint8_t>& bytes)
    {
        std::vector<uint8_t> req = {static_cast<uint8_t>(page), static_cast<uint8_t>(page >> 8)};
        req.insert(req.end(), bytes.begin(), bytes.end());
        return status(DCMD_FIP_W_PHY, req);
    }
    // Writes every page of the image; true when each write was accepted.
    bool load(const station_image::Image& image)
    {
        for (auto& [page, bytes] : image.pages())
            if (w_phy(page, bytes) != 0x00)
                return false;
        return true;
    }
    // Config_Evt of an access key, as the library writes it.
    int define_event(uint16_t key, uint16_t code)
    {
        uint32_t a = station_image::kZone + 16u * key + 8;
        return status(DCMD_FIP_W_WORD, {static_cast<uint8_t>(a), static_cast<uint8_t>(a >> 8),
                                        static_cast<uint8_t>(a >> 16), 0, static_cast<uint8_t>(code >> 8),
                                        static_cast<uint8_t>(code)});
    }
    int w_var(uint16_t key, const std::vector<uint8_t>& value)
    {
        std::vector<uint8_t> req = {static_cast<uint8_t>(key), static_cast<uint8_t>(key >> 8)};
        req.insert(req.end(), value.begin(), value.end());
        return status(DCMD_FIP_W_VAR, req);
    }
    // R_VAR: status, then PDU type, length and value.
    int r_var(uint16_t key, std::vector<uint8_t>& data)
    {
        std::vector<uint8_t> buf;
        if (cmd(DCMD_FIP_R_VAR, buf, {static_cast<uint8_t>(key), static_cast<uint8_t>(key >> 8)}) != 0)
            return 0xFFFF;
        size_t size = static_cast<size_t>(buf[1] | buf[2] << 8);
        data.assign(buf.begin() + 3, buf.begin() + 3 + static_cast<long>(size));
        return buf[0];
    }
    // One event: status 0x00 with code and parameter, or the refusal.
    int r_evt(uint16_t& code, uint16_t& param)
    {
        std::vector<uint8_t> buf;
        if (cmd(DCMD_FIP_R_EVT, buf) != 0)
            return 0xFFFF;
        code = static_cast<uint16_t>(buf[1] << 8 | buf[2]);
        param = static_cast<uint16_t>(buf[3] << 8 | buf[4]);
        return buf[0];
    }
    std::vector<std::pair<uint16_t, uint16_t>> events()
    {
        std::vector<std::pair<uint16_t, uint16_t>> out;
        uint16_t code = 0, param = 0;
        while (r_evt(code, param) == 0x00)
            out.emplace_back(code, param);
        return out;
    }
    // A station of the test network: reset, configuration, reset, START.
    bool bring_up(const station_image::Image& image)
    {
        return reset() && load(image) && reset() && status(DCMD_FIP_START, {0x00, 0x06}) == 0x00;
    }

private:
    int fd_;
};
