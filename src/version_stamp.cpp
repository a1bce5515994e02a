#include "version_stamp.hpp"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "posix_io.hpp"

namespace quenmar {

namespace {

// Bounds far above what a real client has, so that a broken file cannot
// make the reader allocate much.
constexpr std::size_t MAX_NAMES_BYTES = 1 << 20;
constexpr std::size_t MAX_STAMP_BYTES = 256;

}  // namespace

Result<std::string> read_version_stamp(const std::filesystem::path& executable) {
  const Fd file(::open(executable.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return err("cannot open " + executable.string() + ": " + os_error_text(errno));
  auto read_at = [&](void* out, std::size_t size, std::uint64_t offset) {
    return read_exact_at(file.get(), out, size, offset);
  };
  const std::string not_elf = executable.string() + " is not a 64-bit ELF file of this machine";
  Elf64_Ehdr header{};
  if (!read_at(&header, sizeof header, 0) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB ||
      header.e_shentsize != sizeof(Elf64_Shdr))
    return err(not_elf);
  // The section count is a 16-bit field, so the table is never large.
  if (header.e_shnum == 0 || header.e_shstrndx >= header.e_shnum)
    return err(executable.string() + " has no readable section table");
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  if (!read_at(sections.data(), sections.size() * sizeof(Elf64_Shdr), header.e_shoff))
    return err(executable.string() + " has no readable section table");
  const Elf64_Shdr& names_section = sections[header.e_shstrndx];
  if (names_section.sh_size == 0 || names_section.sh_size > MAX_NAMES_BYTES)
    return err(executable.string() + " has no readable section names");
  std::string names(names_section.sh_size, '\0');
  if (!read_at(names.data(), names.size(), names_section.sh_offset))
    return err(executable.string() + " has no readable section names");
  const std::string_view wanted(VERSION_STAMP_SECTION);
  for (const auto& section : sections) {
    if (section.sh_name >= names.size()) continue;
    // A std::string keeps a NUL after its bytes, so a name that the file
    // leaves open still ends there.
    if (std::string_view(names.c_str() + section.sh_name) != wanted) continue;
    if (section.sh_type != SHT_PROGBITS || section.sh_size == 0 || section.sh_size > MAX_STAMP_BYTES)
      return err(executable.string() + " has a broken version stamp");
    std::string stamp(section.sh_size, '\0');
    if (!read_at(stamp.data(), stamp.size(), section.sh_offset))
      return err(executable.string() + " has a broken version stamp");
    auto end = stamp.find('\0');
    if (end == std::string::npos || end == 0) return err(executable.string() + " has a broken version stamp");
    stamp.resize(end);
    return stamp;
  }
  return err(executable.string() + " has no version stamp");
}

}  // namespace quenmar
