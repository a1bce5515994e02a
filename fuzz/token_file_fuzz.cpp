// The stored pairing token. Input: the bytes of the token file, written to
// a file in the run's temporary folder and read back.
//
// Properties:
// - a token is read exactly when the file is UTF-8 and holds something
//   besides white space; it is then the file's text with the white space
//   at both ends removed, byte for byte, so it is not empty, is UTF-8 and
//   neither begins nor ends with white space;
// - reading leaves the file as it was: its bytes and its permissions.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "fuzz_support.hpp"
#include "steam.hpp"
#include "text_rules.hpp"

namespace {

std::filesystem::path TOKEN_FILE;

std::string file_bytes(std::string_view input) {
  std::ifstream in(TOKEN_FILE, std::ios::binary);
  FUZZ_CHECK(static_cast<bool>(in), input);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

mode_t file_mode(std::string_view input) {
  struct stat st {};
  FUZZ_CHECK(::stat(TOKEN_FILE.c_str(), &st) == 0, input);
  return st.st_mode;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quenmar::fuzz::quiet_logs();
  TOKEN_FILE = quenmar::fuzz::run_dir() / "token";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = quenmar::fuzz::as_text(data, size);
  {
    std::ofstream out(TOKEN_FILE, std::ios::binary | std::ios::trunc);
    out.write(input.data(), static_cast<std::streamsize>(input.size()));
    FUZZ_CHECK(static_cast<bool>(out), input);
  }
  // Permissions vary with the input, so that a rewrite would show.
  const mode_t mode = (size % 2 ? 0600 : 0640);
  ::chmod(TOKEN_FILE.c_str(), mode);

  const auto token = quenmar::read_stored_token(TOKEN_FILE);

  const auto trimmed = quenmar::fuzz::trimmed_code_points(input);
  const bool usable = trimmed && !trimmed->empty();
  FUZZ_CHECK(token.has_value() == usable, input);
  if (token) {
    FUZZ_CHECK(*token == quenmar::fuzz::utf8_text(*trimmed), input);
    FUZZ_CHECK(input.find(*token) != std::string_view::npos, input);
    auto cps = quenmar::fuzz::utf8_code_points(*token);
    FUZZ_CHECK(cps && !cps->empty() && !quenmar::fuzz::white_space(cps->front()) &&
                   !quenmar::fuzz::white_space(cps->back()),
               input);
  }
  FUZZ_CHECK(file_bytes(input) == input && (file_mode(input) & 07777) == mode, input);
  return 0;
}
