// The application's icon artwork.
#pragma once

#include <string_view>
#include <vector>

#include "app.hpp"

namespace quenmar {

// The 32 x 32 default window icon compiled into the client (4,096 bytes of
// RGBA with fully transparent corners).
Icon default_icon_pixels();

// The icon as PNG files of 32, 128 and 256 pixels a side, drawn when the
// client was built (the same pictures as the package's icons/ folder).
struct IconFile {
  int size = 0;
  std::string_view png;
};
std::vector<IconFile> icon_files();

}  // namespace quenmar
