/*
 * Draws the window icon on each call instead of storing a bitmap.
 */
#include "icon.hpp"

#include "icon_art.hpp"

namespace quenmar {

Icon default_icon_pixels() { return draw_icon(32); }

}  // namespace quenmar
