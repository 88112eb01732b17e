// The fixed records of the three supported terminal applications, shared by
// every desktop layer so the records never differ between platforms, and the
// small text rules the layers have in common.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/terminal/desktop.h"

namespace tiderun::terminal {

inline constexpr char kAdapterImplemented[] = "implemented";
inline constexpr char kAdapterNotInstalled[] = "not-installed";

// The bundle identifiers in their fixed order: Terminal.app, Ghostty, iTerm2.
const std::vector<std::string>& SupportedBundleIDs();

// The record of a supported application, installed at `path` (not installed
// when `path` is empty). Any other identifier gives a record with only the
// identifier set and not installed.
App MakeApp(std::string_view bundle_id, std::string_view path);

// The display name ("Terminal.app", "Ghostty", "iTerm2"); empty for others.
std::string AppName(std::string_view bundle_id);

// Trimmed, with "/dev/" put in front unless already there; empty stays empty.
std::string DevicePath(std::string_view tty);

}  // namespace tiderun::terminal
