// The one rule for terminal names, used by renames from every caller.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tiderun::model {

inline constexpr char kNameEmptyText[] = "终端名称不能为空";
inline constexpr char kNameTooLongText[] = "终端名称最多 48 个字符";
inline constexpr char kNameControlText[] = "终端名称不能包含控制字符";
inline constexpr size_t kMaxDisplayNameCodePoints = 48;

// The kinds of the three refusals.
inline constexpr ErrorKind kNameEmptyKind{"name empty"};
inline constexpr ErrorKind kNameTooLongKind{"name too long"};
inline constexpr ErrorKind kNameControlKind{"name has a control character"};

// Trims Unicode white space from both ends and checks what is left: not empty
// (kNameEmptyKind), at most 48 code points, an invalid UTF-8 byte counting as
// one (kNameTooLongKind), and no control character U+0000..U+001F or
// U+007F..U+009F (kNameControlKind). Returns the trimmed text unchanged otherwise.
[[nodiscard]] Result<std::string> NormalizeDisplayName(std::string_view proposed);

}  // namespace tiderun::model
