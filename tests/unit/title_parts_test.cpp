#include "title_parts.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "text.hpp"

using namespace quenmar;

namespace {

// One title change as the joiner sees it: a part of `document`, a whole
// command between parts, or a part that the caller refused as cut short.
struct Step {
  enum Kind { Part, Whole, Cut } kind = Part;
  std::string document;
  std::string text;
  // What comes out: "" for nothing, "=" and the joined command, "!" and the
  // reason for a dropped command.
  std::string want;
};

Step part(std::string document, std::string text, std::string want = "") {
  return {Step::Part, std::move(document), std::move(text), std::move(want)};
}
Step whole(std::string want = "") {
  return {Step::Whole, "", "", std::move(want)};
}
Step cut(std::string document) {
  return {Step::Cut, std::move(document), "", ""};
}

std::string run(TitleParts& parts, const Step& step) {
  switch (step.kind) {
    case Step::Whole: {
      auto lost = parts.interrupt();
      return lost ? "!" + *lost : "";
    }
    case Step::Cut: parts.abandon(step.document); return "";
    case Step::Part: break;
  }
  auto out = parts.add(step.document, step.text);
  if (!out) return "!" + out.error();
  return *out ? "=" + **out : "";
}

std::string repeat(std::size_t n, const std::string& unit) {
  std::string s;
  for (std::size_t i = 0; i < n; i++) s += unit;
  return s;
}

struct Case {
  const char* name;
  std::vector<Step> steps;
};

void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    TitleParts parts;
    for (std::size_t i = 0; i < c.steps.size(); i++)
      EXPECT_EQ(run(parts, c.steps[i]), c.steps[i].want) << c.name << ", step " << i + 1;
  }
}

TEST(TitleParts, JoinsPartsInOrderFromOneDocument) {
  run_cases({
      {"three parts",
       {part("d", "1/3:app/open"), part("d", "2/3:?url=https"),
        part("d", "3/3:%3A", "=app/open?url=https%3A")}},
      {"two commands one after the other",
       {part("d", "1/2:ab"), part("d", "2/2:cd", "=abcd"), part("d", "1/2:ef"),
        part("d", "2/2:gh", "=efgh")}},
      {"pieces keep colons, slashes and the part mark",
       {part("d", "1/2:a:b/c#"), part("d", "2/2:#3/4:x", "=a:b/c##3/4:x")}},
      {"a whole command before and after", {whole(), part("d", "1/2:a"), part("d", "2/2:b", "=ab"), whole()}},
      {"parts of ten and more",
       {part("d", "1/10:0"), part("d", "2/10:1"), part("d", "3/10:2"), part("d", "4/10:3"),
        part("d", "5/10:4"), part("d", "6/10:5"), part("d", "7/10:6"), part("d", "8/10:7"),
        part("d", "9/10:8"), part("d", "10/10:9", "=0123456789")}},
  });
}

TEST(TitleParts, DropsBrokenCommandsWithOneReasonEach) {
  run_cases({
      {"a missing part, then the rest of that command",
       {part("d", "1/4:a"), part("d", "3/4:c", "!part 3 of 4 came after part 1 of 4"), part("d", "4/4:d"),
        part("d", "1/2:x"), part("d", "2/2:y", "=xy")}},
      {"a missing last part, then a new command",
       {part("d", "1/2:a"), part("d", "1/2:x", "!part 1 of 2 came after part 1 of 2"),
        part("d", "2/2:y", "=xy")}},
      {"a restart in the middle",
       {part("d", "1/3:a"), part("d", "2/3:b"), part("d", "1/2:x", "!part 1 of 2 came after part 2 of 3"),
        part("d", "2/2:y", "=xy")}},
      {"a part repeated",
       {part("d", "1/3:a"), part("d", "2/3:b"), part("d", "2/3:b", "!part 2 of 3 came after part 2 of 3"),
        part("d", "3/3:c")}},
      {"another count in the middle",
       {part("d", "1/3:a"), part("d", "2/4:b", "!part 2 of 4 came after part 1 of 3")}},
      {"the first part lost", {part("d", "2/3:b", "!part 2 of 3 came first"), part("d", "3/3:c"), whole()}},
      {"a whole command between parts",
       {part("d", "1/3:a"), whole("!a whole command came after part 1 of 3"), part("d", "2/3:b"),
        part("d", "3/3:c"), part("d", "1/2:x"), part("d", "2/2:y", "=xy")}},
      {"a part cut short is reported by the caller",
       {part("d", "1/3:a"), cut("d"), part("d", "3/3:c"), part("d", "1/2:x"), part("d", "2/2:y", "=xy")}},
  });
}

TEST(TitleParts, JoinsOnlyPartsOfTheSameDocument) {
  run_cases({
      {"the document changes in the middle",
       {part("a", "1/3:a"), part("b", "2/3:b", "!the document changed after part 1 of 3"),
        part("b", "3/3:c")}},
      {"the new document begins its own command",
       {part("a", "1/2:a"), part("b", "1/2:x", "!the document changed after part 1 of 2"),
        part("b", "2/2:y", "=xy")}},
      {"the old document goes on after the new one began",
       {part("a", "1/2:a"), part("b", "1/2:x", "!the document changed after part 1 of 2"),
        part("a", "2/2:b", "!the document changed after part 1 of 2"), part("a", "1/2:c"),
        part("a", "2/2:d", "=cd")}},
      {"the rest of a dropped command in another document is reported",
       {part("a", "2/2:b", "!part 2 of 2 came first"), part("b", "2/2:b", "!part 2 of 2 came first")}},
  });
}

TEST(TitleParts, BoundsTheJoinedCommand) {
  const std::size_t longest = LONGEST_COMMAND_UNITS;
  ASSERT_EQ(longest, 8207u);
  const std::size_t half = longest / 2;
  run_cases({
      {"the longest command",
       {part("d", "1/2:" + repeat(half, "a")), part("d", "2/2:" + repeat(longest - half, "b"),
                                                    "=" + repeat(half, "a") + repeat(longest - half, "b"))}},
      {"one unit more, then the rest of it",
       {part("d", "1/3:" + repeat(half, "a")),
        part("d", "2/3:" + repeat(longest - half + 1, "b"), "!longer than 8207 code units"),
        part("d", "3/3:c"), part("d", "1/2:x"), part("d", "2/2:y", "=xy")}},
      {"code units, not bytes: two-byte characters",
       {part("d", "1/2:" + repeat(half, "\u00e9")),
        part("d", "2/2:" + repeat(longest - half, "\u00e9"), "=" + repeat(longest, "\u00e9"))}},
      {"characters outside the basic plane count twice",
       {part("d", "1/2:" + repeat(half / 2, "\U0001F682")),
        part("d", "2/2:" + repeat((longest - half) / 2 + 1, "\U0001F682"), "!longer than 8207 code units")}},
      {"a count that no command of the longest length needs",
       {part("d", "1/8208:a", "!longer than 8207 code units"), part("d", "2/8208:b")}},
      {"the first part alone too long",
       {part("d", "1/2:" + repeat(longest + 1, "a"), "!longer than 8207 code units"), part("d", "2/2:b")}},
  });
}

TEST(TitleParts, RefusesUnreadableParts) {
  struct Bad {
    std::string text, shown;
  };
  const std::vector<Bad> bad = {
      {"", "\"\""},
      {"x", "\"x\""},
      {"1/2", "\"1/2\""},
      {"1/2:", "\"1/2:\""},
      {"1:2/a", "\"1:2/a\""},
      {"0/2:a", "\"0/2:a\""},
      {"01/2:a", "\"01/2:a\""},
      {"1/02:a", "\"1/02:a\""},
      {"+1/2:a", "\"+1/2:a\""},
      {"1/-2:a", "\"1/-2:a\""},
      {"1/1:a", "\"1/1:a\""},
      {"3/2:a", "\"3/2:a\""},
      {"1/123456:a", "\"1/123456:a\""},
      {" 1/2:a", "\" 1/2:a\""},
      {"x" + repeat(40, "\u00e9"), "\"x" + repeat(11, "\u00e9") + "\""},
  };
  for (const auto& b : bad) {
    TitleParts parts;
    EXPECT_EQ(run(parts, part("d", "1/2:a")), "");
    EXPECT_EQ(run(parts, part("d", b.text)), "!unreadable part " + b.shown) << b.text;
    // What was under way is gone; a new command joins.
    EXPECT_EQ(run(parts, part("d", "2/2:b")), "") << b.text;
    EXPECT_EQ(run(parts, part("d", "1/2:x")), "") << b.text;
    EXPECT_EQ(run(parts, part("d", "2/2:y")), "=xy") << b.text;
  }
}

TEST(TitleParts, CountsUtf16Units) {
  EXPECT_EQ(utf16_units(""), 0u);
  EXPECT_EQ(utf16_units("abc"), 3u);
  EXPECT_EQ(utf16_units("\u00e9\u20ac"), 2u);
  EXPECT_EQ(utf16_units("\U0001F682"), 2u);
}

}  // namespace
