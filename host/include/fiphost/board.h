// The board model behind the host's PCI and register calls (driver side).
#pragma once

#include "fipmodel/board.h"

#include <memory>

namespace fiphost {

// The board of this process. Unless a test installed one, it is built from the
// model settings in the environment at the first PCI call; null when there is
// no usable board (the reason was printed on standard error).
fipmodel::Board* board();
// Replaces the board (null: none) and forgets every mapping handed out.
void install_board(std::unique_ptr<fipmodel::Board> board);
// Number of regions mapped with mmap_device_memory and not unmapped.
unsigned mapped_regions();

} // namespace fiphost
