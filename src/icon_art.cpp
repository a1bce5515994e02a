#include "icon_art.hpp"

#include <algorithm>
#include <cmath>

namespace quenmar {

namespace {

struct Px {
  double r, g, b, a;
};

Px mix(const Px& a, const Px& b, double t) {
  return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t, 1.0};
}

Px hex(int rgb) {
  return {((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0, 1.0};
}

// The boot page's backdrop: a radial glow from the top centre fading into
// the near-black of the window.
Px tile_colour(double x, double y) {
  double dx = (x - 0.5) / 1.2, dy = y / 0.9;
  double t = std::clamp(std::sqrt(dx * dx + dy * dy) / 0.62, 0.0, 1.0);
  return mix(hex(0x1c1c22), hex(0x0b0b0d), t);
}

// The emphasised letter of the logo: light amber at the top, deep orange below.
Px letter_colour(double y) {
  double t = std::clamp((y - 0.16) / 0.68, 0.0, 1.0);
  return t < 0.5 ? mix(hex(0xffc078), hex(0xff8c28), t / 0.5)
                 : mix(hex(0xff8c28), hex(0xd76b12), (t - 0.5) / 0.5);
}

// Colour of one point of the icon, in unit coordinates (0..1 both ways): a
// dark rounded tile with a thin rim, holding the letter Q of the logo as an
// orange ring whose tail is cut off from it by a narrow stencil gap.
Px sample(double x, double y) {
  // Signed distance to the rounded tile's outline, negative inside.
  const double radius = 0.22;
  double qx = std::fabs(x - 0.5) - (0.5 - radius), qy = std::fabs(y - 0.5) - (0.5 - radius);
  double ox = std::max(qx, 0.0), oy = std::max(qy, 0.0);
  double outline = std::sqrt(ox * ox + oy * oy) + std::min(std::max(qx, qy), 0.0) - radius;
  if (outline > 0) return {0, 0, 0, 0};
  double edge = -outline;

  double rx = x - 0.5, ry = y - 0.47;
  double d = std::sqrt(rx * rx + ry * ry);
  bool ring = d > 0.19 && d < 0.31;
  // The tail: a slanted bar from the ring's lower right outwards.
  double ux = x - 0.60, uy = y - 0.64;
  double along = (ux + uy) / std::sqrt(2.0), across = (ux - uy) / std::sqrt(2.0);
  bool tail = along > 0.0 && along < 0.22 && std::fabs(across) < 0.055;
  bool gap = along > -0.035 && along <= 0.0 && std::fabs(across) < 0.075;
  if (tail || (ring && !gap)) return letter_colour(y);
  if (edge < 0.018) return hex(0x26262c);
  return tile_colour(x, y);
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
