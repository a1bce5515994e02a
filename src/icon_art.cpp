#include "icon_art.hpp"

#include <algorithm>
#include <cmath>

namespace quenmar {

namespace {

struct Px {
  double r, g, b, a;
};

// Coverage-weighted colour of one point of the icon, in unit coordinates
// (0..1 both ways): a dark rounded tile holding an orange ring with a tail,
// the letter Q of the logo.
Px sample(double x, double y) {
  const double radius = 0.22;
  double cx = std::clamp(x, radius, 1.0 - radius), cy = std::clamp(y, radius, 1.0 - radius);
  double dx = x - cx, dy = y - cy;
  if (dx * dx + dy * dy > radius * radius) return {0, 0, 0, 0};

  // Tile: a vertical gradient from #1c1c22 to #0b0b0d.
  double t = y;
  Px tile{(28 - 17 * t) / 255.0, (28 - 17 * t) / 255.0, (34 - 21 * t) / 255.0, 1.0};

  double rx = x - 0.5, ry = y - 0.47;
  double d = std::sqrt(rx * rx + ry * ry);
  bool ring = d > 0.19 && d < 0.31;
  // The tail: a slanted bar from the ring's lower right outwards.
  double ux = x - 0.60, uy = y - 0.64;
  double along = (ux + uy) / std::sqrt(2.0), across = (ux - uy) / std::sqrt(2.0);
  bool tail = along > -0.02 && along < 0.22 && std::fabs(across) < 0.055;
  if (ring || tail) {
    double g = std::clamp((y - 0.15) / 0.7, 0.0, 1.0);
    return {1.0, (192 - 100 * g) / 255.0, (120 - 100 * g) / 255.0, 1.0};
  }
  return tile;
}

}  // namespace

Icon draw_icon(int size) {
  Icon icon;
  icon.width = size;
  icon.height = size;
  icon.rgba.resize(static_cast<std::size_t>(size) * size * 4);
  const int ss = 4;  // supersampling per axis
  for (int py = 0; py < size; ++py) {
    for (int px = 0; px < size; ++px) {
      double r = 0, g = 0, b = 0, a = 0;
      for (int sy = 0; sy < ss; ++sy) {
        for (int sx = 0; sx < ss; ++sx) {
          Px p = sample((px + (sx + 0.5) / ss) / size, (py + (sy + 0.5) / ss) / size);
          r += p.r * p.a;
          g += p.g * p.a;
          b += p.b * p.a;
          a += p.a;
        }
      }
      std::size_t i = (static_cast<std::size_t>(py) * size + px) * 4;
      double n = ss * ss;
      icon.rgba[i + 3] = static_cast<std::uint8_t>(std::lround(a / n * 255));
      if (a > 0) {
        icon.rgba[i + 0] = static_cast<std::uint8_t>(std::lround(r / a * 255));
        icon.rgba[i + 1] = static_cast<std::uint8_t>(std::lround(g / a * 255));
        icon.rgba[i + 2] = static_cast<std::uint8_t>(std::lround(b / a * 255));
      }
    }
  }
  return icon;
}

}  // namespace quenmar
