// The menu window's theme choice, stored in the app's settings as its raw
// value ("macTheme") and offered on the settings page in allCases() order.
// A stored value the app does not know (other letter case included) yields
// nothing; callers then use system. Plain value; any thread.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace tiderun::kit {

class AppThemePreference {
 public:
  enum Case { system, light, dark };
  // The scheme a choice forces on the menu window; system forces none.
  enum class ColorScheme { light, dark };

  constexpr AppThemePreference(Case c) : case_(c) {}  // NOLINT: implicit by design

  static std::optional<AppThemePreference> fromRawValue(std::string_view raw);
  static const std::array<AppThemePreference, 3>& allCases();

  Case value() const { return case_; }
  std::string_view rawValue() const;  // "system", "light", "dark"
  std::string_view title() const;     // "跟随系统", "浅色", "深色"
  std::optional<ColorScheme> colorScheme() const;

  bool operator==(const AppThemePreference&) const = default;

 private:
  Case case_;
};

}  // namespace tiderun::kit
