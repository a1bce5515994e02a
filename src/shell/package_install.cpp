// Installing a verified package: unpacking beside the application
// directory with libarchive, then swapping the new directory into place.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

#include "log.hpp"
#include "shell/package_paths.hpp"
#include "text.hpp"
#include "update_service.hpp"
#include "version_stamp.hpp"

namespace quenmar::shell {

namespace {

namespace fs = std::filesystem;

// The most an installed file or folder may allow: whatever the package says,
// no setuid, setgid or sticky bit, and nobody but the owner may write.
constexpr mode_t INSTALLED_MODE_MASK = 0755;

struct ReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

fs::path join(const fs::path& base, const std::vector<std::string>& parts, std::size_t from) {
  fs::path p = base;
  for (std::size_t i = from; i < parts.size(); ++i) p /= parts[i];
  return p;
}

class Unpacker {
 public:
  Unpacker(const fs::path& staging) : staging_(staging) {}

  Status run(const fs::path& package);

 private:
  Status entry(archive_entry* e);
  Status place(archive_entry* e, const std::vector<std::string>& parts);
  Status copy_data();
  // The entry's name as the archive gives it, for messages; kept as a copy
  // because renaming the entry frees libarchive's own.
  static std::string where(archive_entry* e) {
    const char* name = archive_entry_pathname(e);
    return debug_str(name ? name : "");
  }

  fs::path staging_;
  std::optional<std::string> top_;
  std::unique_ptr<archive, ReadDeleter> in_{archive_read_new()};
  std::unique_ptr<archive, WriteDeleter> out_{archive_write_disk_new()};
};

Status Unpacker::run(const fs::path& package) {
  archive_read_support_filter_gzip(in_.get());
  archive_read_support_format_tar(in_.get());
  // Our own checks refuse what leaves the staging folder; libarchive's
  // guards stay on beneath them so that nothing is written through a link.
  archive_write_disk_set_options(out_.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                 ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                 ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  if (archive_read_open_filename(in_.get(), package.c_str(), 1 << 16) != ARCHIVE_OK)
    return err(std::string("cannot read the package: ") + archive_error_string(in_.get()));
  while (true) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(in_.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN)
      return err(std::string("cannot read the package: ") + archive_error_string(in_.get()));
    if (auto st = entry(e); !st) return st;
  }
  if (!top_) return err("package is empty");
  return {};
}

Status Unpacker::entry(archive_entry* e) {
  const char* raw = archive_entry_pathname(e);
  auto parts = safe_components(raw ? raw : "");
  if (!parts) return err("package entry " + where(e) + " leaves the staging folder");
  if (parts->empty()) return {};  // the archive's "./"
  if (!top_) top_ = parts->front();
  if (parts->front() != *top_ || (parts->size() == 1 && archive_entry_filetype(e) != AE_IFDIR))
    return err("package entry " + where(e) + " is outside the package's top folder");
  if (parts->size() == 1) return {};  // the top folder is the staging folder itself
  return place(e, *parts);
}

Status Unpacker::place(archive_entry* e, const std::vector<std::string>& parts) {
  const std::string name = where(e);
  auto type = archive_entry_filetype(e);
  if (const char* hard = archive_entry_hardlink(e)) {
    auto target = safe_components(hard);
    if (!target || target->size() < 2 || target->front() != *top_)
      return err("package link " + name + " points outside the staging folder");
    archive_entry_set_hardlink(e, join(staging_, *target, 1).c_str());
  } else if (type == AE_IFLNK) {
    const char* target = archive_entry_symlink(e);
    if (!link_stays_inside(parts, target ? target : ""))
      return err("package link " + name + " points outside the staging folder");
  } else if (type != AE_IFREG && type != AE_IFDIR) {
    return err("package entry " + name + " is not a file, folder or link");
  }
  archive_entry_set_pathname(e, join(staging_, parts, 1).c_str());
  if (type != AE_IFLNK) archive_entry_set_perm(e, archive_entry_perm(e) & INSTALLED_MODE_MASK);
  if (archive_write_header(out_.get(), e) < ARCHIVE_WARN)
    return err("cannot unpack " + name + ": " + archive_error_string(out_.get()));
  if (archive_entry_size(e) > 0)
    if (auto st = copy_data(); !st) return err("cannot unpack " + name + ": " + st.error());
  if (archive_write_finish_entry(out_.get()) < ARCHIVE_WARN)
    return err("cannot unpack " + name + ": " + archive_error_string(out_.get()));
  return {};
}

Status Unpacker::copy_data() {
  while (true) {
    const void* buffer = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int r = archive_read_data_block(in_.get(), &buffer, &size, &offset);
    if (r == ARCHIVE_EOF) return {};
    if (r < ARCHIVE_WARN) return err(archive_error_string(in_.get()));
    if (archive_write_data_block(out_.get(), buffer, size, offset) < ARCHIVE_WARN)
      return err(archive_error_string(out_.get()));
  }
}

// Links are checked once more on disk: a link may lead through another
// link, which the text of its target alone does not show.
Status check_links_on_disk(const fs::path& staging) {
  std::error_code ec;
  const fs::path root = fs::canonical(staging, ec);
  if (ec) return err("cannot check the unpacked package: " + ec.message());
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_symlink(ec)) continue;
    // The target is resolved from the link's folder rather than through the
    // link itself, so that a dangling link is judged by where it points.
    fs::path target = fs::read_symlink(it->path(), ec);
    fs::path resolved = ec ? fs::path() : fs::weakly_canonical(it->path().parent_path() / target, ec);
    auto rel = resolved.lexically_relative(root);
    if (ec || rel.empty() || *rel.begin() == "..")
      return err("package link " + debug_str(it->path().lexically_relative(root).string()) +
                 " points outside the staging folder");
  }
  if (ec) return err("cannot check the unpacked package: " + ec.message());
  return {};
}

Status check_layout(const fs::path& staging) {
  std::error_code ec;
  for (auto name : {CLIENT_NAME, LAUNCHER_NAME}) {
    auto st = fs::symlink_status(staging / name, ec);
    if (ec || !fs::is_regular_file(st)) return err("package has no " + std::string(name) + " at its top");
  }
  return {};
}

// Writes the unpacked files to the disk before the swap, so that a power
// loss after it cannot leave the new version with empty files.
void flush_to_disk(const fs::path& staging) {
  int fd = ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::syncfs(fd);
  ::close(fd);
}

std::string errno_text(int e) {
  return std::strerror(e);
}

// The version of the client in the application directory as its executable
// says; nothing when that cannot be read (a folder made by hand, or a client
// from before the executables carried their version).
std::optional<SemVer> installed_version(const fs::path& app_dir) {
  auto stamp = read_version_stamp(app_dir / CLIENT_NAME);
  auto version = stamp ? SemVer::parse(*stamp) : Result<SemVer>(err(stamp.error()));
  if (!version) {
    log::info(log::UPDATES, "the installed version is unknown ({}); the update replaces it",
              stamp ? "version stamp " + debug_str(*stamp) + " is not a semantic version" : stamp.error());
    return std::nullopt;
  }
  return *version;
}

// The lock that orders the sweeps, the claims and the swaps of every client
// that updates this application directory: an exclusive lock on the folder
// that holds it, which lives as long as the folder does. When the folder
// cannot be locked the guard holds nothing; `held()` tells.
class FolderGuard {
 public:
  explicit FolderGuard(const fs::path& folder) {
    fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return;
    int r;
    do r = ::flock(fd_, LOCK_EX);
    while (r != 0 && errno == EINTR);
    if (r != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~FolderGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderGuard(const FolderGuard&) = delete;
  FolderGuard& operator=(const FolderGuard&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

fs::path sibling_template(const fs::path& app_dir, LeftoverKind kind) {
  return app_dir.parent_path() /
         ("." + app_dir.filename().string() + "." + std::string(leftover_label(kind)) + "-XXXXXX");
}

// Makes and locks a new sibling; the caller holds the folder's guard, so no
// sweep sees it between its making and its lock.
Result<std::unique_ptr<HeldSibling>> make_sibling(const fs::path& app_dir, LeftoverKind kind) {
  std::string name = sibling_template(app_dir, kind).string();
  int fd = -1;
  if (kind == LeftoverKind::Download) {
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return err("cannot create the download file: " + errno_text(errno));
  } else {
    if (!::mkdtemp(name.data()))
      return err("cannot create the " + std::string(leftover_label(kind)) + " folder: " + errno_text(errno));
    fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      int saved = errno;
      ::rmdir(name.c_str());
      return err("cannot open " + name + ": " + errno_text(saved));
    }
  }
  // A fresh file or folder is locked by nobody else; the lock cannot wait.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int saved = errno;
    ::close(fd);
    std::error_code ec;
    fs::remove(name, ec);
    return err("cannot lock " + name + ": " + errno_text(saved));
  }
  return std::make_unique<HeldSibling>(name, fd, kind != LeftoverKind::Old);
}

// Removes one leftover when no process holds it. It is opened without
// following links, and only when it is of the kind its name says.
void remove_if_unheld(const fs::path& path, LeftoverKind kind) {
  int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  if (kind != LeftoverKind::Download) flags |= O_DIRECTORY;
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) return;
  struct stat st {};
  bool right_kind =
      ::fstat(fd, &st) == 0 && (kind == LeftoverKind::Download ? S_ISREG(st.st_mode) : S_ISDIR(st.st_mode));
  if (right_kind && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec)
      log::warn(log::UPDATES, "could not remove the update leftover {}: {}", path.string(), ec.message());
    else
      log::info(log::UPDATES, "removed the update leftover {}", path.string());
  }
  ::close(fd);
}

Status remove_old(const fs::path& old) {
  std::error_code ec;
  fs::remove_all(old, ec);
  if (ec)
    log::warn(log::UPDATES, "could not remove the previous version at {}: {}", old.string(), ec.message());
  return {};
}

// The second half of the swap by two renames, after the old version has
// stepped aside to `old_dir`. A failure says where the old version now is.
Status rename_new_into_place(const fs::path& staging, const fs::path& app_dir, const fs::path& old_dir) {
  if (::rename(staging.c_str(), app_dir.c_str()) == 0) return {};
  std::string reason = errno_text(errno);
  if (::rename(old_dir.c_str(), app_dir.c_str()) == 0)
    return err("cannot swap in the new version: " + reason + "; the previous version is back at " +
               app_dir.string());
  return err("cannot swap in the new version: " + reason + "; the previous version is at " +
             old_dir.string() + " (" + errno_text(errno) + " when moving it back)");
}

}  // namespace

Status check_installable(const fs::path& app_dir) {
  std::error_code ec;
  if (!fs::is_directory(app_dir, ec)) return err("application directory " + app_dir.string() + " is missing");
  if (!fs::is_regular_file(app_dir / LAUNCHER_NAME, ec))
    return err("the client does not run from a packaged application directory");
  if (::access(app_dir.c_str(), W_OK | X_OK) != 0 ||
      ::access(app_dir.parent_path().c_str(), W_OK | X_OK) != 0)
    return err("application directory " + app_dir.string() + " is not writable");
  return {};
}

Status unpack_package(const fs::path& package, const fs::path& staging) {
  std::error_code ec;
  // libarchive refuses to write through any link on the path, so the
  // staging folder is named without links of its own.
  fs::path root = fs::canonical(staging, ec);
  if (ec) return err("cannot use the staging folder: " + ec.message());
  if (auto st = Unpacker(root).run(package); !st) return st;
  if (auto st = check_links_on_disk(root); !st) return st;
  return check_layout(root);
}

HeldSibling::~HeldSibling() {
  if (remove_) {
    std::error_code ec;
    fs::remove_all(path_, ec);  // while the lock is still held
  }
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<HeldSibling>> claim_sibling(const fs::path& app_dir, LeftoverKind kind) {
  FolderGuard guard(app_dir.parent_path());
  return make_sibling(app_dir, kind);
}

void remove_leftovers(const fs::path& app_dir) {
  const fs::path folder = app_dir.parent_path();
  FolderGuard guard(folder);
  // Without the guard a sweep could meet another client's sibling between
  // its making and its lock, so it waits for a later update instead.
  if (!guard.held()) return;
  const std::string app_name = app_dir.filename().string();
  std::error_code ec;
  std::vector<std::pair<fs::path, LeftoverKind>> found;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (auto kind = leftover_kind(app_name, it->path().filename().string()))
      found.emplace_back(it->path(), *kind);
  for (const auto& [path, kind] : found) remove_if_unheld(path, kind);
}

Status swap_into_place(const fs::path& staging, const fs::path& app_dir, const SemVer& incoming,
                       SwapMode swap) {
  std::error_code ec;
  auto mode = fs::status(app_dir, ec).permissions();
  // mkdtemp made it owner-only; it takes the old directory's mode, within
  // what an installed folder may allow.
  if (!ec) fs::permissions(staging, mode & static_cast<fs::perms>(INSTALLED_MODE_MASK), ec);
  flush_to_disk(staging);
  // A sweep by another client waits until the old version is gone, wherever
  // the swap leaves it for that moment.
  FolderGuard guard(app_dir.parent_path());
  // Another client of this directory may have installed a version of its
  // own while this one downloaded; the version this client runs, which the
  // offer was compared with, says nothing about that. Under the guard no
  // other swap can come between this look and the swap.
  if (auto installed = installed_version(app_dir); installed && compare_precedence(*installed, incoming) >= 0)
    return err("the application directory already holds version " + installed->to_string() +
               ", not older than " + incoming.to_string() + "; nothing was installed");
  if (swap == SwapMode::ExchangeFirst) {
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, app_dir.c_str(), RENAME_EXCHANGE) == 0)
      return remove_old(staging);  // the staging path now holds the old version
    if (errno != EINVAL && errno != ENOSYS)
      return err("cannot swap in the new version: " + errno_text(errno));
  }
  // Without an atomic exchange the old version steps aside first; for the
  // moment between the two renames it stays whole under its new name.
  auto old = make_sibling(app_dir, LeftoverKind::Old);
  if (!old) return err("cannot swap in the new version: " + old.error());
  fs::path old_dir = (*old)->path() / app_dir.filename();
  if (::rename(app_dir.c_str(), old_dir.c_str()) != 0) {
    int saved = errno;
    ::rmdir((*old)->path().c_str());
    return err("cannot swap in the new version: " + errno_text(saved));
  }
  if (auto st = rename_new_into_place(staging, app_dir, old_dir); !st) {
    ::rmdir((*old)->path().c_str());  // empty again when the old version went back
    return st;
  }
  return remove_old((*old)->path());
}

Status install_package(const fs::path& package, const fs::path& app_dir, const SemVer& incoming) {
  if (auto st = check_installable(app_dir); !st) return st;
  // Removed when it goes, whatever happened: after a swap it holds the old
  // version or nothing, and after a failure the unfinished new one.
  auto staging = claim_sibling(app_dir, LeftoverKind::Staging);
  if (!staging) return err(staging.error());
  auto st = unpack_package(package, (*staging)->path());
  if (st) st = swap_into_place((*staging)->path(), app_dir, incoming);
  return st;
}

}  // namespace quenmar::shell
