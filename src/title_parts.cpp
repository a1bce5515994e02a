#include "title_parts.hpp"

#include <fmt/format.h>

#include <charconv>

#include "text.hpp"

namespace quenmar {

namespace {

// Enough for any count of parts that a command of the longest length needs.
constexpr std::size_t NUMBER_DIGITS = 5;
// How much of an unreadable part its record shows.
constexpr std::size_t SHOWN_BYTES = 24;

// A decimal number without sign or leading zeros, at the start of `text`,
// ended by `end`; `text` is left after the end character.
std::optional<std::size_t> read_number(std::string_view& text, char end) {
  const auto stop = text.find(end);
  if (stop == std::string_view::npos || stop == 0 || stop > NUMBER_DIGITS || text[0] == '0')
    return std::nullopt;
  std::size_t value = 0;
  auto [at, ec] = std::from_chars(text.data(), text.data() + stop, value);
  if (ec != std::errc() || at != text.data() + stop) return std::nullopt;
  text.remove_prefix(stop + 1);
  return value;
}

std::optional<TitleParts::Part> read_part(std::string_view text) {
  auto number = read_number(text, '/');
  auto count = number ? read_number(text, ':') : std::nullopt;
  if (!count || *count < 2 || *number > *count || text.empty()) return std::nullopt;
  return TitleParts::Part{*number, *count, text};
}

// The start of a text, cut at a character boundary.
std::string_view head(std::string_view text) {
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    next_code_point(text, i);
    if (i > SHOWN_BYTES) break;
    end = i;
  }
  return text.substr(0, end);
}

std::string over_long() {
  return fmt::format("longer than {} code units", LONGEST_COMMAND_UNITS);
}

}  // namespace

Result<std::optional<std::string>> TitleParts::add(std::string_view document, std::string_view text) {
  const auto part = read_part(text);
  if (!part) return skip(document, fmt::format("unreadable part {}", debug_str(head(text))));
  if (part->number == 1) {
    // A first part begins a new command: one still under way will never
    // be finished.
    std::optional<std::string> lost;
    if (mode_ == Mode::Joining)
      lost = document == document_
                 ? fmt::format("part 1 of {} came after part {} of {}", part->count, have_, count_)
                 : fmt::format("the document changed after part {} of {}", have_, count_);
    reset(Mode::Joining);
    document_ = document;
    count_ = part->count;
    if (!take(*part)) return skip(document, lost.value_or(over_long()));
    if (lost) return err(*lost);
    return std::optional<std::string>();
  }
  // The rest of a command that was dropped and reported already.
  if (mode_ == Mode::Skipping && document == document_) return std::optional<std::string>();
  if (mode_ != Mode::Joining)
    return skip(document, fmt::format("part {} of {} came first", part->number, part->count));
  if (document != document_)
    return skip(document, fmt::format("the document changed after part {} of {}", have_, count_));
  if (part->number != have_ + 1 || part->count != count_)
    return skip(document, fmt::format("part {} of {} came after part {} of {}", part->number, part->count,
                                      have_, count_));
  if (!take(*part)) return skip(document, over_long());
  if (have_ < count_) return std::optional<std::string>();
  std::string command = std::move(text_);
  reset(Mode::Idle);
  return std::optional<std::string>(std::move(command));
}

std::optional<std::string> TitleParts::interrupt() {
  if (mode_ != Mode::Joining) return std::nullopt;
  const std::string document = document_;
  return skip(document, fmt::format("a whole command came after part {} of {}", have_, count_)).text;
}

void TitleParts::abandon(std::string_view document) {
  reset(Mode::Skipping);
  document_ = document;
}

bool TitleParts::take(const Part& part) {
  units_ += utf16_units(part.piece);
  // Every piece holds at least one code unit, so a count above the longest
  // length cannot make a command the page would send.
  if (count_ > LONGEST_COMMAND_UNITS || units_ > LONGEST_COMMAND_UNITS) return false;
  text_.append(part.piece);
  have_ = part.number;
  return true;
}

Error TitleParts::skip(std::string_view document, std::string reason) {
  reset(Mode::Skipping);
  document_ = document;
  return err(std::move(reason));
}

void TitleParts::reset(Mode mode) {
  mode_ = mode;
  document_.clear();
  count_ = have_ = units_ = 0;
  text_.clear();
  text_.shrink_to_fit();
}

}  // namespace quenmar
