/*
 * Maps the three theme choices to their stored text, their title and the scheme they force.
 * rawValue() holds the only spelling of the stored texts, and fromRawValue() finds a choice by
 * comparing against it, so both directions agree. A new choice needs an entry in allCases() as
 * well as in the three switches, or its stored value will not be read back.
 */
#include "kit/theme.h"

namespace tiderun::kit {

std::optional<AppThemePreference> AppThemePreference::fromRawValue(std::string_view raw) {
  for (auto c : allCases()) {
    if (c.rawValue() == raw) return c;
  }
  return std::nullopt;
}

const std::array<AppThemePreference, 3>& AppThemePreference::allCases() {
  static const std::array<AppThemePreference, 3> cases = {system, light, dark};
  return cases;
}

std::string_view AppThemePreference::rawValue() const {
  switch (case_) {
    case system:
      return "system";
    case light:
      return "light";
    case dark:
      return "dark";
  }
  return "system";
}

std::string_view AppThemePreference::title() const {
  switch (case_) {
    case system:
      return "跟随系统";
    case light:
      return "浅色";
    case dark:
      return "深色";
  }
  return "跟随系统";
}

std::optional<AppThemePreference::ColorScheme> AppThemePreference::colorScheme() const {
  switch (case_) {
    case system:
      return std::nullopt;
    case light:
      return ColorScheme::light;
    case dark:
      return ColorScheme::dark;
  }
  return std::nullopt;
}

}  // namespace tiderun::kit
