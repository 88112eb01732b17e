/*
 * Feeds hand-written probe lines and batch replies to the checkpoint functions and compares the
 * results as exact bytes or exact error texts, so no tmux server is needed. Probe lines are parsed
 * first; then whole replies are decoded and restored into escape sequences, and last come the two
 * text helpers, for line endings and for unfinished tails. The restore tests build their input
 * through the parser or the decoder, so a parsing fault shows up there too. Tables name their
 * rows, and an empty expected error or payload picks the other branch of the loop.
 */
#include "host/stream/checkpoint.h"

#include <gtest/gtest.h>

namespace tiderun::stream {
namespace {

// Supplies the tag, so callers write the other 12 fields: the pane ID, six numbers and five flags.
// It adds no line feed; a test that builds a whole reply must append one.
std::string Line(const std::string& fields) { return std::string(kPaneStateTag) + "|" + fields; }

// The six numbers all differ, so two of them read in the wrong order would show. Origin mode is on
// here, which makes the cursor row count: 3 has to lie inside the region 2..20 for the line to
// parse.
TEST(ParseCheckpointTest, ParsesEveryField) {
  auto cp = ParseCheckpoint(Line("%7|80|24|5|3|2|20|1|1|0|1|0"));
  ASSERT_TRUE(cp.has_value()) << cp.error().text();
  EXPECT_EQ(cp->pane_id, "%7");
  EXPECT_EQ(cp->width, 80);
  EXPECT_EQ(cp->height, 24);
  EXPECT_EQ(cp->cursor_x, 5);
  EXPECT_EQ(cp->cursor_y, 3);
  EXPECT_EQ(cp->scroll_top, 2);
  EXPECT_EQ(cp->scroll_bottom, 20);
  EXPECT_TRUE(cp->alternate);
  EXPECT_TRUE(cp->origin);
  EXPECT_FALSE(cp->wrap);
  EXPECT_TRUE(cp->insert);
  EXPECT_FALSE(cp->cursor_visible);
}

// Rows sit on both sides of the limits. With width 80, cursor column 80 parses and 81 fails; with
// height 24, an inclusive region bottom of 23 parses and 24 fails. A flag of 2 is a readable
// number, so it is a mode error, whereas an empty flag is a field error. Field numbers start after
// the pane ID, hence 1 for the height. Cursor row 1 fails only because origin mode is on and the
// region starts at row 2.
TEST(ParseCheckpointTest, ErrorTable) {
  struct Case {
    const char* name;
    std::string line;
    std::string error;  // empty: parses
  } cases[] = {
      {"valid", Line("%0|80|24|0|0|0|23|0|0|1|0|1"), ""},
      {"plus sign", Line("%0|+80|24|0|0|0|23|0|0|1|0|1"), ""},
      {"cursor parked at width", Line("%0|80|24|80|0|0|23|0|0|1|0|1"), ""},
      {"wrong tag", "other-state-v1|%0|80|24|0|0|0|23|0|0|1|0|1", "invalid pane checkpoint header"},
      {"too few fields", Line("%0|80|24|0|0|0|23|0|0|1|0"), "invalid pane checkpoint header"},
      {"too many fields", Line("%0|80|24|0|0|0|23|0|0|1|0|1|1"), "invalid pane checkpoint header"},
      {"pane without percent", Line("0|80|24|0|0|0|23|0|0|1|0|1"), "invalid pane checkpoint header"},
      {"empty pane", Line("|80|24|0|0|0|23|0|0|1|0|1"), "invalid pane checkpoint header"},
      {"pane letter", Line("%a|80|24|0|0|0|23|0|0|1|0|1"), "invalid checkpoint pane ID"},
      {"pane bare percent", Line("%|80|24|0|0|0|23|0|0|1|0|1"), "invalid checkpoint pane ID"},
      {"negative width", Line("%0|-1|24|0|0|0|23|0|0|1|0|1"), "invalid checkpoint field 0"},
      {"word height", Line("%0|80|x|0|0|0|23|0|0|1|0|1"), "invalid checkpoint field 1"},
      {"empty cursor flag", Line("%0|80|24|0|0|0|23|0|0|1|0|"), "invalid checkpoint field 10"},
      {"alternate 2", Line("%0|80|24|0|0|0|23|2|0|1|0|1"), "invalid checkpoint mode"},
      {"cursor flag 7", Line("%0|80|24|0|0|0|23|0|0|1|0|7"), "invalid checkpoint mode"},
      {"zero width", Line("%0|0|24|0|0|0|23|0|0|1|0|1"), "checkpoint geometry is inconsistent"},
      {"cursor row = height", Line("%0|80|24|0|24|0|23|0|0|1|0|1"),
       "checkpoint geometry is inconsistent"},
      {"cursor past width", Line("%0|80|24|81|0|0|23|0|0|1|0|1"),
       "checkpoint geometry is inconsistent"},
      {"region reversed", Line("%0|80|24|0|0|10|5|0|0|1|0|1"), "checkpoint geometry is inconsistent"},
      {"region past height", Line("%0|80|24|0|0|0|24|0|0|1|0|1"),
       "checkpoint geometry is inconsistent"},
      {"origin cursor above region", Line("%0|80|24|0|1|2|20|0|1|1|0|1"),
       "checkpoint geometry is inconsistent"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message. A failed ASSERT leaves the whole test, so the rows after
    // it do not run.
    SCOPED_TRACE(c.name);
    auto cp = ParseCheckpoint(c.line);
    if (c.error.empty()) {
      EXPECT_TRUE(cp.has_value()) << cp.error().text();
    } else {
      ASSERT_FALSE(cp.has_value());
      EXPECT_EQ(cp.error().text(), c.error);
    }
  }
}

// One empty line between the probes counts as a grid and normalises to nothing, while two adjacent
// probes have no grid at all. The bad probe row uses the same text twice, so the comparison of the
// probes passes and the parser's error comes through.
TEST(DecodeCheckpointCaptureTest, Table) {
  const std::string probe = Line("%0|80|24|5|3|0|23|0|0|1|0|1");
  // Valid by itself and different only in the width, so the comparison of the two probes is what
  // must reject it.
  const std::string other = Line("%0|100|24|5|3|0|23|0|0|1|0|1");
  struct Case {
    const char* name;
    std::string output;
    std::string error;
    std::string grid;
  } cases[] = {
      {"grid", probe + "\na\nb\r\nc\n" + probe + "\n", "", "a\r\nb\r\nc"},
      {"one empty grid line", probe + "\n\n" + probe + "\n", "", ""},
      {"no final newline", probe + "\na\n" + probe, "incomplete checkpoint response", ""},
      {"no newline at all", probe, "incomplete checkpoint response", ""},
      {"empty", "", "incomplete checkpoint response", ""},
      {"only probes", probe + "\n" + probe + "\n", "missing captured grid", ""},
      {"one line", probe + "\n", "missing captured grid", ""},
      {"probes differ", probe + "\na\n" + other + "\n", "pane state changed while capturing snapshot",
       ""},
      {"bad probe", "x|y\na\nx|y\n", "invalid pane checkpoint header", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeCheckpointCapture(c.output);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(got->grid, c.grid);
      EXPECT_EQ(got->checkpoint.width, 80);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

// Terminal positions are one-based with the row first, so column 5, row 3 becomes "4;6". On the
// normal screen no margins or modes are sent.
TEST(RestoreGridTest, NormalScreenPlacesCursor) {
  auto cp = ParseCheckpoint(Line("%0|80|24|5|3|0|23|0|0|1|0|1"));
  ASSERT_TRUE(cp.has_value());
  auto got = RestoreGrid(*cp, "grid");
  EXPECT_TRUE(got.restored);
  EXPECT_EQ(got.payload, "grid\x1b[4;6H");
}

TEST(RestoreGridTest, AlternateScreenRestoresMarginsAndModes) {
  // Region rows 2..20, origin mode, cursor at row 5 column 0.
  auto cp = ParseCheckpoint(Line("%0|80|24|0|5|2|20|1|1|1|0|1"));
  ASSERT_TRUE(cp.has_value()) << cp.error().text();
  // Order matters in this payload. The switch comes before the grid so that the text lands on the
  // alternate screen, and the cursor comes after the margins and origin mode because setting
  // either moves it home. With origin mode on, rows count from the top margin: 5 - 2 + 1 = 4.
  auto got = RestoreGrid(*cp, "G");
  EXPECT_TRUE(got.restored);
  EXPECT_EQ(got.payload, "\x1b[?1049hG\x1b[3;21r\x1b[?6h\x1b[4;1H\x1b[?7h\x1b[4l\x1b[?25h");

  // The opposite flags. Without origin mode the row is absolute, so row 5, column 9 gives "6;10",
  // and the full region 0..23 gives "1;24".
  auto plain = ParseCheckpoint(Line("%0|80|24|9|5|0|23|1|0|0|1|0"));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(RestoreGrid(*plain, "G").payload,
            "\x1b[?1049hG\x1b[1;24r\x1b[?6l\x1b[6;10H\x1b[?7l\x1b[4h\x1b[?25l");
}

// Column 80 of 80 is a wrap still pending, which a cursor position cannot express. The grid then
// goes out untouched, without even the switch to the alternate screen that this probe reports.
TEST(RestoreGridTest, ParkedCursorGivesGridAlone) {
  auto cp = ParseCheckpoint(Line("%0|80|24|80|3|0|23|1|0|1|0|1"));
  ASSERT_TRUE(cp.has_value());
  auto got = RestoreGrid(*cp, "a\r\nb");
  EXPECT_FALSE(got.restored);
  EXPECT_EQ(got.payload, "a\r\nb");
}

// The second batch's reply on the alternate screen, as tmux gives it: the
// probe, the cut line, history, the cut, the normal screen, the cut, the
// alternate screen, the probe.
// The second batch's reply on the alternate screen, as tmux gives it: the
// probe, the cut line, history, the cut, the normal screen, the cut, the
// alternate screen, the probe.
TEST(AlternateCaptureTest, DecodesAndRestoresTheScreenBeneath) {
  const std::string probe = Line("%1|80|24|4|2|0|23|1|0|1|0|1") + "\n";
  // Puts the same cut line in all three places. The fields are the history size and the saved
  // column and row; the default nonce is the one the loop below decodes with.
  auto reply = [&](const std::string& fields, const std::string& history, const std::string& normal,
                   const std::string& alternate, const std::string& nonce = "n0nce") {
    std::string cut = std::string(kNormalScreenTag) + "-" + nonce + fields + "\n";
    return probe + cut + history + cut + normal + cut + alternate + probe;
  };
  // The ending shared by the rows that succeed, since they share one probe: cursor column 4, row 2
  // becomes "3;5".
  const std::string modes = "\x1b[1;24r\x1b[?6l\x1b[3;5H\x1b[?7h\x1b[4l\x1b[?25h";
  struct Case {
    const char* name;
    std::string output;
    std::string payload;  // empty: fails with "invalid normal screen capture"
  } cases[] = {
      {"history, normal and alternate", reply("|2|0|7", "h1\nh2\n", "n1\nn2\n", "a1\na2\n"),
       "h1\r\nh2\r\nn1\r\nn2\x1b[8;1H\x1b[?1049h\x1b[Ha1\r\na2" + modes},
      // With no history tmux's range falls onto the screen: that line goes.
      {"no history", reply("|0|3|1", "\n", "n1\n", "a1\n"), "n1\x1b[2;4H\x1b[?1049h\x1b[Ha1" + modes},
      {"empty parts", reply("|5|0|7", "", "", "a1\n"), "\x1b[8;1H\x1b[?1049h\x1b[Ha1" + modes},
      {"cursor parked past the normal screen's edge", reply("|0|80|0", "", "n\n", "a\n"),
       "n\x1b[1;80H\x1b[?1049h\x1b[Ha" + modes},
      {"another nonce", reply("|2|0|7", "h\n", "n\n", "a\n", "other"), ""},
      {"a cut missing", probe + std::string(kNormalScreenTag) + "-n0nce|0|0|0\nh\n" + std::string(kNormalScreenTag) +
                            "-n0nce|0|0|0\nn\na\n" + probe, ""},
      {"no alternate screen", reply("|2|0|7", "h\n", "n\n", ""), ""},
      // Saved before the screen shrank.
      {"cursor below the screen", reply("|0|90|30", "", "n\n", "a\n"), "n\x1b[24;80H\x1b[?1049h\x1b[Ha" + modes},
      {"two fields", reply("|0|0", "", "n\n", "a\n"), ""},
      {"negative history", reply("|-1|0|0", "", "n\n", "a\n"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeAlternateCapture(c.output, "n0nce");
    // An empty payload can stand for failure because a successful one contains at least the switch
    // to the alternate screen.
    if (c.payload.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), "invalid normal screen capture");
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().text();
    // History and normal screen each lost their final line feed in decoding, so a CR LF must join
    // them, but only when there is history. The saved cursor is placed before the switch, which is
    // when the terminal stores it; the cursor then goes home so the alternate grid starts at the
    // top left. Saved positions are clamped to the screen: column 90, row 30 on 80 by 24 becomes
    // "24;80".
    auto restored = RestoreAlternate(*got);
    EXPECT_TRUE(restored.restored);
    EXPECT_EQ(restored.payload, c.payload);
  }
  // The probes must still agree.
  std::string changed = reply("|0|0|0", "", "", "a\n");
  // Searching from the end replaces the closing probe and keeps the opening one. The new line
  // parses and moves the cursor from column 4 to 5, so only the comparison can fail.
  changed.replace(changed.rfind(probe), probe.size(), Line("%1|80|24|5|2|0|23|1|0|1|0|1") + "\n");
  auto got = DecodeAlternateCapture(changed, "n0nce");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "pane state changed while capturing snapshot");
}

// The two functions differ only at the end of the text: the payload form drops one final line
// ending, the other keeps it as CR LF. An existing CR LF is not doubled, and a lone CR stays as it
// is in both.
TEST(NormalizeTest, LineEndings) {
  struct Case {
    std::string in, payload, endings;
  } cases[] = {
      {"a\nb\r\nc\n", "a\r\nb\r\nc", "a\r\nb\r\nc\r\n"},
      {"", "", ""},
      {"\n", "", "\r\n"},
      {"x\r\n", "x", "x\r\n"},
      {"\nx", "\r\nx", "\r\nx"},
      {"no newline\r", "no newline\r", "no newline\r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(NormalizeSnapshotPayload(c.in), c.payload);
    EXPECT_EQ(NormalizeSnapshotLineEndings(c.in), c.endings);
  }
}

// A complete character inside an open title does not end the title, so the tail starts at the
// escape. Stray continuation bytes have no lead byte to complete and leave no tail. Some literals
// are split in two because a hex escape would otherwise swallow the next character, as in "\x07"
// before "after".
TEST(IncompleteTailTest, FindsTheSequenceTmuxHasNotFinished) {
  struct Case {
    const char* name;
    std::string data;
    std::string tail;  // what IncompleteTailStart leaves at the end
  } cases[] = {
      {"clean text", "line 1\r\n", ""},
      {"empty", "", ""},
      {"whole wide character", "x\xe4\xb8\xad", ""},
      {"one byte of three", "line 784 \xe4", "\xe4"},
      {"two bytes of three", "\xe4\xb8", "\xe4\xb8"},
      {"three bytes of four", "a\xf0\x9f\x8e", "\xf0\x9f\x8e"},
      {"lead of two", "\xc3", "\xc3"},
      {"whole two-byte", "\xc3\xa9", ""},
      {"stray continuation", "a\xb8\xad", ""},
      {"lone escape", "text\x1b", "\x1b"},
      {"open CSI", "a\x1b[3", "\x1b[3"},
      {"open CSI with parameters", "\x1b[1;4", "\x1b[1;4"},
      {"private CSI", "\x1b[?104", "\x1b[?104"},
      {"finished CSI", "\x1b[31mred", ""},
      {"finished CSI then half a character", "\x1b[0m\xe4\xb8", "\xe4\xb8"},
      {"CSI aborted by CAN", "\x1b[3\x18", ""},
      {"open title", "\x1b]2;ti", "\x1b]2;ti"},
      {"title with a wide character", "\x1b]2;\xe4\xb8\xad", "\x1b]2;\xe4\xb8\xad"},
      {"title ended by BEL", "\x1b]2;title\x07" "after", ""},
      {"title ended by ST", "\x1b]2;title\x1b\\after", ""},
      {"open DCS", "\x1bPq#0", "\x1bPq#0"},
      {"charset escape open", "\x1b(", "\x1b("},
      {"charset escape done", "\x1b(B", ""},
      {"two-byte escape", "\x1b" "7", ""},
      {"older open CSI ended by a later escape", "\x1b[3\x1b[0m", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t start = IncompleteTailStart(c.data);
    // Must stop the test here, since substr throws when the start lies past the end. A start equal
    // to the size is valid and gives the empty tail.
    ASSERT_LE(start, c.data.size());
    EXPECT_EQ(c.data.substr(start), c.tail);
  }
}

}  // namespace
}  // namespace tiderun::stream
