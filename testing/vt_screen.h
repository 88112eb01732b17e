// A terminal emulator for tests (libvterm): fed with the bytes a viewer
// receives, it shows what a terminal would, row by row, with the cursor.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct VTerm;
struct VTermScreen;

namespace tiderun::testing {

// Encodes one code point as UTF-8.
std::string Utf8(uint32_t code_point);

class VtScreen {
 public:
  VtScreen() = default;
  VtScreen(int columns, int rows) { Reset(columns, rows); }
  ~VtScreen();
  VtScreen(const VtScreen&) = delete;
  VtScreen& operator=(const VtScreen&) = delete;

  // Starts over with a blank screen of the given size.
  void Reset(int columns, int rows);
  bool ready() const { return vt_ != nullptr; }
  int columns() const { return columns_; }
  int rows() const { return rows_; }

  // Feeds bytes as a terminal reads them from its stream. A character split
  // across two writes is held until its end arrives: libvterm would show
  // each half as a replacement character, where a terminal shows the
  // character.
  void Write(std::string_view bytes);

  // The visible rows, trailing spaces trimmed. With `attributes`, each row
  // also lists the cells whose attributes are not plain ("| 3:bf1" is bold
  // with foreground colour 1 at column 3).
  std::vector<std::string> Rows(bool attributes = false) const;
  void Cursor(int* x, int* y) const;

 private:
  VTerm* vt_ = nullptr;
  VTermScreen* screen_ = nullptr;
  int columns_ = 0, rows_ = 0;
  std::string held_;  // the start of a character cut short
};

}  // namespace tiderun::testing
