// Commands that are too long for one document title travel in parts: the
// page script writes them one title at a time, and the game window's title
// handler joins them here before the command goes its usual way.
//
// A part's title is the title marker, then TITLE_PART_MARK, the part's
// number and the number of parts, and a piece of the command:
//
//   mavocmd:#<number>/<count>:<piece>
//
// Numbers are decimal without leading zeros, 1 <= number <= count, and
// count >= 2: a command that fits in one title is always sent whole, in
// the plain "mavocmd:<command>" form. The pieces joined in the order of
// their numbers give the command text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"

namespace quenmar {

// Follows the title marker in a part's title. No command starts with it.
inline constexpr std::string_view TITLE_PART_MARK = "#";

// The longest command the page interface can produce, in UTF-16 code
// units: a presence card of 2048 code units, each of which may take three
// bytes in UTF-8, as base64url after its command path. Pairing tokens (3000
// characters) and the capability report are shorter; the page sends no link
// that would make a longer command.
inline constexpr std::size_t LONGEST_COMMAND_UNITS =
    std::string_view("presence/set?p=").size() + (3 * 2048 + 2) / 3 * 4;

// Joins the parts of one command. It holds at most one command under way,
// of at most LONGEST_COMMAND_UNITS, and it joins parts only when they come
// one after the other, in order, from the same document.
class TitleParts {
 public:
  // One part: `document` names the document whose title it was (any text
  // the caller chooses; only equality counts), `part` is the title after
  // the title marker and TITLE_PART_MARK. Gives the whole command after its
  // last part, nothing while parts are still to come, or the reason why a
  // command was dropped. A first part always begins a new command, even
  // when it drops the one under way.
  Result<std::optional<std::string>> add(std::string_view document, std::string_view part);

  // A whole command came between the parts: the command under way, if any,
  // is dropped, and the reason is given.
  std::optional<std::string> interrupt();

  // The caller refused a part of `document` itself and reported it: the
  // command under way is dropped without a reason of its own, and so are
  // the rest of its parts.
  void abandon(std::string_view document);

  // A part's title as read.
  struct Part {
    std::size_t number = 0;
    std::size_t count = 0;
    std::string_view piece;
  };

 private:
  // Skipping: the rest of a dropped command's parts go without a record.
  enum class Mode { Idle, Joining, Skipping };

  bool take(const Part& part);
  Error skip(std::string_view document, std::string reason);
  void reset(Mode mode);

  Mode mode_ = Mode::Idle;
  std::string document_;
  std::size_t count_ = 0;
  std::size_t have_ = 0;
  std::size_t units_ = 0;
  std::string text_;
};

}  // namespace quenmar
