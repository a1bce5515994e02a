// Draws the application's icon at the bundle's sizes and writes them as PNG
// files, so that the packaged icons and the compiled-in window icon are the
// same picture.
//
//   icon_gen <icons directory>
#include <zlib.h>

#include <cstdint>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "icon_art.hpp"

namespace {

void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

void put_chunk(std::string& out, const char* type, const std::string& data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  put_u32(out, static_cast<std::uint32_t>(
                   crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

// An 8-bit RGBA PNG: each row is preceded by filter type 0 (none).
bool encode_png(const quenmar::Icon& icon, std::string& out) {
  std::string raw;
  for (int y = 0; y < icon.height; ++y) {
    raw += '\0';
    raw.append(reinterpret_cast<const char*>(icon.rgba.data()) + static_cast<std::size_t>(y) * icon.width * 4,
               static_cast<std::size_t>(icon.width) * 4);
  }
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
                static_cast<uLong>(raw.size()), Z_BEST_COMPRESSION) != Z_OK)
    return false;
  packed.resize(size);

  std::string header;
  put_u32(header, static_cast<std::uint32_t>(icon.width));
  put_u32(header, static_cast<std::uint32_t>(icon.height));
  header += std::string("\x08\x06\x00\x00\x00", 5);  // depth 8, RGBA, deflate, adaptive filters, no interlace
  out = "\x89PNG\r\n\x1a\n";
  put_chunk(out, "IHDR", header);
  put_chunk(out, "IDAT", packed);
  put_chunk(out, "IEND", "");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: icon_gen <icons directory>\n";
    return 2;
  }
  const std::string dir = argv[1];
  const std::vector<std::pair<int, std::string>> files = {
      {32, "32x32.png"}, {128, "128x128.png"}, {256, "128x128@2x.png"}};
  for (const auto& [size, name] : files) {
    std::string png;
    if (!encode_png(quenmar::draw_icon(size), png)) {
      std::cerr << "icon_gen: cannot compress " << name << "\n";
      return 1;
    }
    std::ofstream os(dir + "/" + name, std::ios::binary);
    os << png;
    if (!os) {
      std::cerr << "icon_gen: cannot write " << dir << "/" << name << "\n";
      return 1;
    }
  }
  return 0;
}
