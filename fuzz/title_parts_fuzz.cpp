// Joining the parts of a title command. Input: one event per line. A line
// that begins with "w" is a whole command between parts, "c" a part of
// document a that the caller refused as cut short, "b" a part of document
// b; any other line is a part of document a. The rest of the line is the
// part's text after the part mark ("<number>/<count>:<piece>").
//
// Properties:
// - a joined command is at most the longest command the page can send;
// - it comes out at the last of `count` parts numbered 1 to `count`, which
//   were the last `count` events, all of one document, and it is their
//   pieces in that order.
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "text.hpp"
#include "title_parts.hpp"

namespace {

struct Event {
  char kind = 'a';  // 'a' or 'b': a part of that document; 'w' whole; 'c' cut
  std::string_view text;
};

// The part's number, count and piece, read the way the page writes them.
struct Written {
  std::size_t number = 0, count = 0;
  std::string_view piece;
};

std::optional<std::size_t> number_before(std::string_view& text, char end) {
  std::size_t value = 0, i = 0;
  for (; i < text.size() && i < 6 && text[i] >= '0' && text[i] <= '9'; ++i)
    value = value * 10 + (text[i] - '0');
  if (i == 0 || i > 5 || i >= text.size() || text[i] != end || text[0] == '0') return std::nullopt;
  text.remove_prefix(i + 1);
  return value;
}

std::optional<Written> written(std::string_view text) {
  auto number = number_before(text, '/');
  auto count = number ? number_before(text, ':') : std::nullopt;
  if (!count) return std::nullopt;
  return Written{*number, *count, text};
}

}  // namespace

FUZZ_QUIET_START()

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = quenmar::fuzz::as_text(data, size);
  std::vector<Event> events;
  while (!input.empty() && events.size() < 4096) {
    const auto end = input.find('\n');
    std::string_view line = input.substr(0, end);
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
    Event e;
    if (!line.empty() && (line[0] == 'w' || line[0] == 'c' || line[0] == 'b')) {
      e.kind = line[0];
      line.remove_prefix(1);
    }
    e.text = line;
    events.push_back(e);
  }

  quenmar::TitleParts parts;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto& e = events[i];
    if (e.kind == 'w') {
      (void)parts.interrupt();
      continue;
    }
    if (e.kind == 'c') {
      parts.abandon("a");
      continue;
    }
    auto out = parts.add(e.kind == 'b' ? "b" : "a", e.text);
    if (!out || !*out) continue;
    const std::string& joined = **out;
    FUZZ_CHECK(quenmar::utf16_units(joined) <= quenmar::LONGEST_COMMAND_UNITS, joined);
    const auto last = written(e.text);
    FUZZ_CHECK(last && last->number == last->count && last->count <= i + 1, e.text);
    std::string pieces;
    for (std::size_t k = i + 1 - last->count; k <= i; ++k) {
      const auto& before = events[k];
      const auto part = written(before.text);
      FUZZ_CHECK(before.kind == e.kind && part && part->count == last->count &&
                     part->number == k - (i + 1 - last->count) + 1,
                 before.text);
      pieces.append(part->piece);
    }
    FUZZ_CHECK(pieces == joined, joined);
  }
  return 0;
}
