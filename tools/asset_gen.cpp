// Turns the boot page's files into a C++ unit holding a constant table of
// brotli streams, plus the policy hashes of the script files, so that the
// client serves its local pages without reading anything from disk.
//
//   asset_gen <out.cpp> <key>=<file> [<key>=<file> ...]
//
// Text files are compressed with a 22-bit window. Files that are already
// compressed (fonts, images) are stored as one uncompressed meta-block,
// since compressing them again only costs time at every request.
#include <brotli/decode.h>
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int WINDOW_BITS = 22;

struct Input {
  std::string key;
  std::string path;
  std::string bytes;
  std::string stored;
};

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool is_precompressed(std::string_view key) {
  for (auto ext : {".woff2", ".woff", ".png", ".jpg", ".webp"})
    if (ends_with(key, ext)) return true;
  return false;
}

bool read_file(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

// Writes bits least significant first, as RFC 7932 packs them.
class BitWriter {
 public:
  void put(std::uint32_t value, int count) {
    for (int i = 0; i < count; ++i) {
      if (bit_ == 0) out_.push_back('\0');
      if ((value >> i) & 1u) out_.back() = static_cast<char>(out_.back() | (1 << bit_));
      bit_ = (bit_ + 1) % 8;
    }
  }
  void align() { bit_ = 0; }
  void raw(std::string_view bytes) { out_.append(bytes); }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
  int bit_ = 0;
};

// One uncompressed meta-block holding the whole file, then an empty last
// meta-block. An empty file is only the last meta-block.
std::string store_uncompressed(std::string_view bytes) {
  BitWriter w;
  w.put(1, 1);                 // window size is not 16 bits
  w.put(WINDOW_BITS - 17, 3);  // 17 + n bits
  if (!bytes.empty()) {
    const std::size_t len = bytes.size() - 1;
    int nibbles = len < (1u << 16) ? 4 : len < (1u << 20) ? 5 : 6;
    w.put(0, 1);  // not the last meta-block
    w.put(nibbles - 4, 2);
    w.put(static_cast<std::uint32_t>(len), nibbles * 4);
    w.put(1, 1);  // uncompressed
    w.align();
    w.raw(bytes);
  }
  w.put(1, 1);  // last
  w.put(1, 1);  // and empty
  return w.take();
}

bool compress_text(std::string_view bytes, std::string& out) {
  std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
  out.assign(size, '\0');
  bool ok = BrotliEncoderCompress(BROTLI_MAX_QUALITY, WINDOW_BITS, BROTLI_MODE_TEXT, bytes.size(),
                                  reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                                  reinterpret_cast<std::uint8_t*>(out.data()));
  out.resize(size);
  return ok;
}

bool round_trips(const Input& in) {
  std::string back(in.bytes.size() + 1, '\0');
  std::size_t size = back.size();
  auto r = BrotliDecoderDecompress(in.stored.size(), reinterpret_cast<const std::uint8_t*>(in.stored.data()),
                                   &size, reinterpret_cast<std::uint8_t*>(back.data()));
  back.resize(size);
  return r == BROTLI_DECODER_RESULT_SUCCESS && back == in.bytes;
}

// "'sha256-<base64>'", the form a content security policy accepts.
std::string csp_hash(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

// The policy refuses inline scripts and style elements, so a page that
// carries one would break silently at run time; refuse it here instead.
std::string inline_content_problem(std::string_view html) {
  std::string lower(html);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower.find("<style") != std::string::npos) return "has a <style> element";
  for (std::size_t at = lower.find("<script"); at != std::string::npos; at = lower.find("<script", at + 1)) {
    std::size_t end = lower.find('>', at);
    std::string_view tag = std::string_view(lower).substr(at, end == std::string::npos ? end : end - at);
    if (tag.find(" src=") == std::string_view::npos) return "has an inline <script>";
  }
  return "";
}

std::string c_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

void write_bytes(std::ostream& os, const std::string& name, std::string_view bytes) {
  os << "constexpr unsigned char " << name << "[] = {";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 20 == 0) os << "\n ";
    char buf[8];
    std::snprintf(buf, sizeof buf, " %u,", static_cast<unsigned char>(bytes[i]));
    os << buf;
  }
  os << "\n};\n";
}

void write_unit(std::ostream& os, const std::vector<Input>& inputs, const std::vector<std::string>& hashes) {
  os << "// Generated by tools/asset_gen from the boot page's files; do not edit.\n"
        "#include <array>\n\n#include \"assets.hpp\"\n\nnamespace quenmar {\n\nnamespace {\n\n";
  for (std::size_t i = 0; i < inputs.size(); ++i)
    write_bytes(os, "STORED_" + std::to_string(i), inputs[i].stored);
  os << "\nconstexpr std::array<AssetEntry, " << inputs.size() << "> ENTRIES{{\n";
  for (std::size_t i = 0; i < inputs.size(); ++i)
    os << "    {" << c_string(inputs[i].key) << ", STORED_" << i << ", sizeof STORED_" << i << ", "
       << inputs[i].bytes.size() << "},\n";
  os << "}};\n\nconstexpr std::array<std::string_view, " << hashes.size() << "> SCRIPT_HASHES{{\n";
  for (const auto& h : hashes) os << "    " << c_string(h) << ",\n";
  os << "}};\n\n}  // namespace\n\n"
        "extern const std::span<const AssetEntry> ASSET_TABLE{ENTRIES};\n"
        "extern const std::span<const std::string_view> ASSET_SCRIPT_HASHES{SCRIPT_HASHES};\n"
        "extern const std::span<const AssetPageHash> ASSET_PAGE_HASHES{};\n\n"
        "}  // namespace quenmar\n";
}

bool load(Input& in) {
  if (!read_file(in.path, in.bytes)) {
    std::cerr << "asset_gen: cannot read " << in.path << " for " << in.key;
    if (in.path.find("node_modules") != std::string::npos)
      std::cerr << " (the npm packages are not installed; run scripts/setup)";
    std::cerr << "\n";
    return false;
  }
  if (ends_with(in.key, ".html")) {
    if (auto problem = inline_content_problem(in.bytes); !problem.empty()) {
      std::cerr << "asset_gen: " << in.path << " " << problem << ", which the page's policy refuses\n";
      return false;
    }
  }
  if (is_precompressed(in.key)) {
    in.stored = store_uncompressed(in.bytes);
  } else if (!compress_text(in.bytes, in.stored)) {
    std::cerr << "asset_gen: brotli could not compress " << in.path << "\n";
    return false;
  }
  if (!round_trips(in)) {
    std::cerr << "asset_gen: the stored stream of " << in.path << " does not decode to the file\n";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: asset_gen <out.cpp> <key>=<file>...\n";
    return 2;
  }
  std::vector<Input> inputs;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    auto eq = arg.find('=');
    if (eq == std::string::npos || arg.empty() || arg[0] != '/') {
      std::cerr << "asset_gen: expected /<key>=<file>, got " << arg << "\n";
      return 2;
    }
    inputs.push_back({arg.substr(0, eq), arg.substr(eq + 1), "", ""});
  }
  std::sort(inputs.begin(), inputs.end(), [](const Input& a, const Input& b) { return a.key < b.key; });
  std::vector<std::string> hashes;
  for (auto& in : inputs) {
    if (!load(in)) return 1;
    if (ends_with(in.key, ".js")) hashes.push_back(csp_hash(in.bytes));
  }
  std::ostringstream unit;
  write_unit(unit, inputs, hashes);
  // Written through a temporary name so that a failed run never leaves a
  // half-written unit that a later build would take as up to date.
  std::string out = argv[1], tmp = out + ".tmp";
  {
    std::ofstream os(tmp, std::ios::binary);
    os << unit.str();
    if (!os) {
      std::cerr << "asset_gen: cannot write " << tmp << "\n";
      return 1;
    }
  }
  if (std::rename(tmp.c_str(), out.c_str()) != 0) {
    std::cerr << "asset_gen: cannot rename " << tmp << " to " << out << "\n";
    return 1;
  }
  return 0;
}
