// The application's icon artwork.
#pragma once

#include "app.hpp"

namespace quenmar {

// The 32 x 32 default window icon compiled into the client (4,096 bytes of
// RGBA with fully transparent corners).
Icon default_icon_pixels();

}  // namespace quenmar
