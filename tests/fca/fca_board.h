// The driver's board record bound to a board model of this process whose
// controller is the one given, through the host layer's PCI and register calls.
#pragma once

#include "fiphost/board.h"
#include "fipmodel/board.h"

#include <memory>
#include <stdexcept>
#include <string>

#include "fipdrv.h"

class FcaBoard {
public:
    explicit FcaBoard(std::unique_ptr<fipmodel::Fullfip2> controller)
    {
        fipmodel::BoardSettings settings;
        std::string error;
        auto board = fipmodel::Board::create(settings, error, std::move(controller));
        if (!board)
            throw std::runtime_error(error);
        board_ = board.get();
        fiphost::install_board(std::move(board));
        vtl_device_attach();
    }
    ~FcaBoard()
    {
        vtl_device_detach();
        fiphost::install_board(nullptr);
    }
    FcaBoard(const FcaBoard&) = delete;
    FcaBoard& operator=(const FcaBoard&) = delete;

    DeviceInfo* device() { return pldi; }
    fipmodel::Board& board() { return *board_; }
    fipmodel::Fullfip2& controller() { return board_->fullfip2(); }

private:
    fipmodel::Board* board_ = nullptr;
};
