// Fixtures for the update service's tests: temporary folders, throwaway
// minisign keys, tar.gz packages written with libarchive, and the local
// HTTPS server of tests/e2e/fake_update_server.py.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "file_io.hpp"
#include "python_fake.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"

namespace quenmar::testing {

namespace fs = std::filesystem;

// Packs up to three bytes into the top of a 24-bit number and cuts that into four 6-bit indexes.
// For "M" (0x4D) the number is 0x4D0000, the indexes are 19 and 16, and the result is "TQ==".
// Empty input gives an empty text.
inline std::string base64(std::string_view raw) {
  static const char* A = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < raw.size(); i += 3) {
    std::size_t rest = std::min<std::size_t>(3, raw.size() - i);
    unsigned n = 0;
    // Without the cast a byte of 0x80 or above could be sign-extended and set bits that belong to
    // its neighbours.
    for (std::size_t k = 0; k < rest; ++k) n |= static_cast<unsigned char>(raw[i + k]) << (16 - 8 * k);
    // `rest` bytes fill `rest` + 1 characters, so one byte leaves two '=' and two bytes leave one.
    for (std::size_t k = 0; k < 4; ++k) out += k <= rest ? A[(n >> (18 - 6 * k)) & 63] : '=';
  }
  return out;
}

// The shell gets the text as it stands, so a caller may put variable assignments in front and has
// to quote arguments itself. With input from /dev/null a tool that asks a question meets end of
// file instead of hanging the test. Any non-zero exit status gives false.
inline bool run_quietly(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1 </dev/null").c_str()) == 0;
}

// A key pair made by the minisign tool, without a password.
struct MinisignKey {
  fs::path pub, sec;

  // -W leaves out the password, so later calls of sign() need no prompt, and -f overwrites a key
  // of the same name.
  static MinisignKey make(const fs::path& dir, const std::string& name) {
    MinisignKey k{dir / (name + ".pub"), dir / (name + ".sec")};
    if (!run_quietly("minisign -G -W -f -p " + k.pub.string() + " -s " + k.sec.string()))
      throw std::runtime_error("minisign -G failed");
    return k;
  }
  // The .minisig text of the file (pre-hashed unless `legacy`).
  std::string sign(const fs::path& file, bool legacy = false) const {
    // The signature also stays on disk beside the file, so it shows up in a listing of that
    // folder.
    fs::path sig = file.string() + ".minisig";
    if (!run_quietly("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + sec.string() + " -m " +
                     file.string() + " -x " + sig.string()))
      throw std::runtime_error("minisign -S failed");
    return read_file(sig);
  }
  std::string pub_text() const { return read_file(pub); }
};

struct TarEntry {
  enum Kind { File, Dir, Symlink, Hardlink, Fifo } kind = File;
  std::string path;
  std::string content;  // file data, or the link's target
  int mode = 0644;

  static TarEntry file(std::string p, std::string data, int mode = 0644) {
    return {File, std::move(p), std::move(data), mode};
  }
  static TarEntry dir(std::string p) { return {Dir, std::move(p), "", 0755}; }
  static TarEntry symlink(std::string p, std::string target) {
    return {Symlink, std::move(p), std::move(target), 0777};
  }
  static TarEntry hardlink(std::string p, std::string target) {
    return {Hardlink, std::move(p), std::move(target), 0644};
  }
  static TarEntry fifo(std::string p) { return {Fifo, std::move(p), "", 0644}; }
};

// Writes the entries as they are: libarchive's writer keeps hostile names.
inline void write_tar_gz(const fs::path& out, const std::vector<TarEntry>& entries) {
  // Entries go out in the order given, which matters to tests where a later entry builds on an
  // earlier link.
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  if (archive_write_open_filename(a, out.c_str()) != ARCHIVE_OK) throw std::runtime_error("cannot write tar");
  for (const auto& e : entries) {
    archive_entry* h = archive_entry_new();
    archive_entry_set_pathname(h, e.path.c_str());
    archive_entry_set_perm(h, e.mode);
    archive_entry_set_mtime(h, 1700000000, 0);
    switch (e.kind) {
      case TarEntry::File:
        archive_entry_set_filetype(h, AE_IFREG);
        // The tar header carries the length, so the size is set before the header is written and
        // has to equal the data written after it.
        archive_entry_set_size(h, static_cast<la_int64_t>(e.content.size()));
        break;
      case TarEntry::Dir: archive_entry_set_filetype(h, AE_IFDIR); break;
      case TarEntry::Symlink:
        archive_entry_set_filetype(h, AE_IFLNK);
        archive_entry_set_symlink(h, e.content.c_str());
        break;
      case TarEntry::Hardlink:
        // A hard link is a regular-file entry that names its target by the path inside the
        // archive. It gets no size here and no data follows it.
        archive_entry_set_filetype(h, AE_IFREG);
        archive_entry_set_hardlink(h, e.content.c_str());
        break;
      case TarEntry::Fifo: archive_entry_set_filetype(h, AE_IFIFO); break;
    }
    archive_write_header(a, h);
    if (e.kind == TarEntry::File) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(h);
  }
  // Closing writes the end of the archive and the gzip trailer. With no entries the result is
  // still a readable archive, just an empty one.
  archive_write_close(a);
  archive_write_free(a);
}

// The layout of a packaged client under `top`, with a marker file.
inline std::vector<TarEntry> package_entries(const std::string& top, const std::string& version) {
  // `top` comes without a trailing slash. VERSION has no newline, so tests can compare it exactly
  // with the version they asked for.
  return {
      TarEntry::dir(top + "/"),
      TarEntry::file(top + "/quen-mar", "#!/bin/sh\necho client " + version + "\n", 0755),
      TarEntry::file(top + "/quenmar", "#!/bin/sh\nexec \"$(dirname \"$0\")/quen-mar\" \"$@\"\n", 0755),
      TarEntry::dir(top + "/lib/"),
      TarEntry::file(top + "/lib/libdemo.so.1.2", "library " + version),
      TarEntry::symlink(top + "/lib/libdemo.so.1", "libdemo.so.1.2"),
      TarEntry::file(top + "/VERSION", version),
  };
}

// tests/e2e/fake_update_server.py as a child process, ended with the fixture.
class FakeUpdateServer {
 public:
  // The certificates are made before it listens, so its port may take a while.
  FakeUpdateServer(const fs::path& root, const fs::path& certs)
      : process_("fake_update_server.py",
                 {"--root", root.string(), "--certs", certs.string(), "--lifetime", "120"},
                 std::chrono::seconds(60)),
        ca_file_(certs / "ca.pem"),
        ca_dir_(certs / "ca") {}
  int port() const { return process_.port(); }
  // `path` comes without a leading slash. The host is an IP address, so the server's certificate
  // has to be valid for 127.0.0.1.
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port()) + "/" + path;
  }
  const fs::path& ca_file() const { return ca_file_; }
  const fs::path& ca_dir() const { return ca_dir_; }

 private:
  PythonFake process_;
  fs::path ca_file_, ca_dir_;
};

}  // namespace quenmar::testing
