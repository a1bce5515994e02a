// Draws the application's icon at any size. The build uses it for the
// compiled-in window icon and for the PNG files under icons/.
#pragma once

#include "app.hpp"

namespace quenmar {

Icon draw_icon(int size);

}  // namespace quenmar
