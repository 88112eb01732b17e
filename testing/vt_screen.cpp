/*
 * Feeds a byte stream to libvterm and reads the resulting screen back as text. Reset creates the
 * terminal; before it, Write drops its bytes, Rows is empty and Cursor gives 0,0. Write passes on
 * complete characters and holds back an unfinished one, so what Rows and Cursor show can lag the
 * input by that one character.
 */
#include "testing/vt_screen.h"

#include <vterm.h>

#include "base/strings.h"
#include "base/utf8.h"

namespace tiderun::testing {

// U+20AC takes the three-byte branch: 0xe0 | 2, 0x80 | 0x02 and 0x80 | 0x2c give e2 82 ac.
std::string Utf8(uint32_t c) {
  std::string out;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  }
  return out;
}

namespace {

// An indexed colour is written as its decimal number, any other as hex: 255, 128, 0 gives
// "#ff8000".
std::string Color(VTermColor c) {
  if (VTERM_COLOR_IS_INDEXED(&c)) return std::to_string(c.indexed.idx);
  return Sprintf("#%02x%02x%02x", c.rgb.red, c.rgb.green, c.rgb.blue);
}

}  // namespace

VtScreen::~VtScreen() {
  if (vt_) vterm_free(vt_);
}

void VtScreen::Reset(int columns, int rows) {
  if (vt_) vterm_free(vt_);
  vt_ = vterm_new(rows, columns);
  vterm_set_utf8(vt_, 1);
  // The screen belongs to its terminal and went with the old one, so the pointer must be fetched
  // again.
  screen_ = vterm_obtain_screen(vt_);
  vterm_screen_enable_altscreen(screen_, 1);
  vterm_screen_reset(screen_, 1);
  columns_ = columns;
  rows_ = rows;
  // Half a character from the old stream must not join the first bytes of the new one.
  held_.clear();
}

void VtScreen::Write(std::string_view bytes) {
  if (!vt_) return;
  // Declared out here because bytes points into it until the end of the function.
  std::string joined;
  if (!held_.empty()) {
    joined = std::move(held_) + std::string(bytes);
    held_.clear();
    bytes = joined;
  }
  // For "a" followed by e2 82 the cut is 1: "a" goes in and two bytes wait. A later ac completes
  // the character.
  size_t cut = CutUtf8Start(bytes);
  held_.assign(bytes.substr(cut));
  if (cut > 0) vterm_input_write(vt_, bytes.data(), cut);
}

std::vector<std::string> VtScreen::Rows(bool attributes) const {
  std::vector<std::string> out;
  for (int r = 0; r < rows_; ++r) {
    std::string text, attrs;
    for (int c = 0; c < columns_;) {
      VTermScreenCell cell;
      vterm_screen_get_cell(screen_, VTermPos{r, c}, &cell);
      if (cell.chars[0] == 0) {
        // An empty cell becomes a space, which keeps later text in its column; the value -1 marks
        // the second half of a wide character and adds nothing.
        text.push_back(' ');
      } else if (cell.chars[0] != static_cast<uint32_t>(-1)) {
        for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i) {
          text += Utf8(cell.chars[i]);
        }
      }
      if (attributes) {
        std::string a;
        if (cell.attrs.bold) a += "b";
        if (cell.attrs.underline) a += "u";
        if (cell.attrs.italic) a += "i";
        if (cell.attrs.reverse) a += "r";
        if (!VTERM_COLOR_IS_DEFAULT_FG(&cell.fg)) a += "f" + Color(cell.fg);
        if (!VTERM_COLOR_IS_DEFAULT_BG(&cell.bg)) a += "g" + Color(cell.bg);
        // Kept apart from the text, so a blank cell in reverse is still listed after its space is
        // trimmed. Bold with foreground 1 and background 4 at column 3 gives " 3:bf1g4".
        if (!a.empty()) attrs += Sprintf(" %d:%s", c, a.c_str());
      }
      // A wide character moves on by 2 columns; the minimum of 1 keeps the loop advancing.
      c += cell.width > 0 ? cell.width : 1;
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    out.push_back(text + (attrs.empty() ? "" : " |" + attrs));
  }
  return out;
}

void VtScreen::Cursor(int* x, int* y) const {
  VTermPos pos{0, 0};
  if (vt_) vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
  *x = pos.col;
  *y = pos.row;
}

}  // namespace tiderun::testing
