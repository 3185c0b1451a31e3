/*
 * Pins down the UTF-8, escaping and white-space rules with GoogleTest, mostly as tables of input
 * and expected result that a loop feeds to one function. The tests share no state, so their order
 * doesn't matter. Each loop names its input with SCOPED_TRACE and checks with EXPECT, so a bad row
 * is identified in the failure message and the later rows still run.
 */
#include "text/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace text {
namespace {

TEST(Text, BlankRuleCoversUnicodeWhiteSpace) {
  const std::string_view blank[] = {
      "",
      " ",
      "\t\v\f\r",
      "\u00a0",
      "\u0085",
      "\u1680",
      "\u2000\u200a",
      "\u2028\u2029",
      "\u202f\u205f\u3000 \t",
  };
  for (std::string_view line : blank) {
    SCOPED_TRACE(line);
    EXPECT_TRUE(is_blank(line));
  }
  // Zero-width space, BOM and next-to-blank characters are not White_Space.
  const std::string_view not_blank[] = {" x ", "\u200b", "\ufeff", "\u180e", "\u2060", "\u00a0."};
  for (std::string_view line : not_blank) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(is_blank(line));
  }
}

TEST(Text, Utf8Validity) {
  struct Case {
    std::string text;
    bool valid;
  };
  // Each bad row breaks one rule: in E0 80 AF the second byte is below the A0 that lead E0 needs,
  // and in F4 90 80 80 it is above the 8F that F4 allows.
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"\u00e9\u2192\U0001F600\U0010FFFF", true},
      {"\x80", false},
      {"\xC0\xAF", false},          // overlong
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xE2\x86", false},          // cut short
      {"\xFF", false},
      {"ok\xC3", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(valid_utf8(c.text), c.valid);
  }
}

TEST(Text, LossyDecodingReplacesEachBadByte) {
  struct Case {
    std::string bytes, text;
  };
  // Replacement counts bytes, not sequences: the cut E2 86 gives two question marks, and the A
  // after it survives. Some literals are split because a \x escape takes in every hex digit that
  // follows, so "\xFF" joined to "b" would be read as one escape. In the row with C3 A9, the
  // character sits at offsets 7 and 8, across the first eight-byte boundary.
  const Case cases[] = {
      {"ok \u2192", "ok \u2192"},
      {"a\xFF"
       "b",
       "a?b"},
      {"\xE2\x86"
       "A",
       "??A"},
      {"\xED\xA0\x80", "???"},
      {"\xC3\xA9\xC3", "\u00e9?"},
      {"\xF0\x9F\x98\x80\x80", "\U0001F600?"},
      // Bad bytes and sequences on either side of the eight-byte ASCII steps.
      {"0123456789abcdef\xFF", "0123456789abcdef?"},
      {"0123456\xC3\xA9\x80"
       "89abcdef",
       "0123456\u00e9?89abcdef"},
      {"01234567\xE2\x86\x92"
       "abcdefgh\xC0",
       "01234567\u2192abcdefgh?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(lossy_utf8(c.bytes), c.text);
  }
}

TEST(Text, TerminalSafeEscapesControlsBidiAndBadBytes) {
  struct Case {
    std::string text, shown;
  };
  const Case cases[] = {
      {"plain: a b ~ \\ \"", "plain: a b ~ \\ \""},
      {"\x1b]0;title\x07\r\n\t", "\\u001b]0;title\\u0007\\u000d\\u000a\\u0009"},
      {std::string("a\0b", 3), "a\\u0000b"},
      {"\x7f", "\\u007f"},
      // C1: U+0080 (the first), U+009B (CSI), U+009F (the last); U+00A0 is no control.
      {"\u0080\u009b\u009f\u00a0", "\\u0080\\u009b\\u009f\u00a0"},
      {"\u061c\u200e\u200f", "\\u061c\\u200e\\u200f"},
      {"\u202a\u202b\u202c\u202d\u202e", "\\u202a\\u202b\\u202c\\u202d\\u202e"},
      {"\u2066\u2067\u2068\u2069", "\\u2066\\u2067\\u2068\\u2069"},
      // Their neighbours stay.
      {"\u061b\u200d\u2010\u2029\u202f\u2065\u206a", "\u061b\u200d\u2010\u2029\u202f\u2065\u206a"},
      {"caf\u00e9 \u2192 \U0001F600", "caf\u00e9 \u2192 \U0001F600"},
      // A raw C1 byte is no UTF-8, and neither is a cut sequence.
      {"a\x9b"
       "b\xE2\x86",
       "a\\x9bb\\xe2\\x86"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(terminal_safe(c.text), c.shown);
  }
}

TEST(Text, TrimRemovesWhiteSpaceAtBothEndsOnly) {
  // The no-break space inside the braces stays, since trimming stops at the first character from
  // each end that isn't White_Space.
  EXPECT_EQ(trim_white_space("\u3000 {\u00a0} \r\u2029"), "{\u00a0}");
  EXPECT_EQ(trim_white_space("\u200b{}"), "\u200b{}");
  EXPECT_EQ(trim_white_space(" \u2028 "), "");
}

// The lengths that the JSON reader and writer go by, at the ends of each range.
TEST(Text, SequenceAndInvalidLengths) {
  struct Case {
    std::string bytes;
    std::size_t valid;    // utf8_length
    std::size_t invalid;  // invalid_length, where valid is 0
  };
  // E0 A0 is a correct start that lacks its third byte, so the invalid part is 2 long; in E0 9F BF
  // the second byte can't follow E0, so only the lead counts.
  const Case cases[] = {
      {"\xC2\x80", 2, 0},
      {"\xDF\xBF", 2, 0},
      {"\xC1\xBF", 0, 1},
      {"\xC2", 0, 1},
      {"\xC2\x41", 0, 1},
      {"\xE0\xA0\x80", 3, 0},
      {"\xE0\x9F\xBF", 0, 1},
      {"\xE0\xA0", 0, 2},
      {"\xED\x9F\xBF", 3, 0},
      {"\xED\xA0\x80", 0, 1},
      {"\xEF\xBF\xBF", 3, 0},
      {"\xEF\xBF", 0, 2},
      {"\xF0\x90\x80\x80", 4, 0},
      {"\xF0\x8F\xBF\xBF", 0, 1},
      {"\xF0\x90\x80", 0, 3},
      {"\xF4\x8F\xBF\xBF", 4, 0},
      {"\xF4\x90\x80\x80", 0, 1},
      {"\xF4\x8F", 0, 2},
      {"\xF5\x80\x80\x80", 0, 1},
      {"\x80", 0, 1},
      {"\xFF", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    const char* end = c.bytes.data() + c.bytes.size();
    EXPECT_EQ(utf8_length(c.bytes.data(), end), c.valid);
    // invalid_length is defined only where utf8_length gives 0, so the 0 in the last column of
    // valid rows is never compared.
    if (c.valid == 0) {
      EXPECT_EQ(invalid_length(c.bytes.data(), end), c.invalid);
    }
  }
}

}  // namespace
}  // namespace text
