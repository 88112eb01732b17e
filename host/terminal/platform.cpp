/*
 * Picks the desktop implementation at compile time: macOS builds get MacDesktop, every other
 * platform gets LinuxDesktop.
 */
#include "host/terminal/desktop.h"

#ifdef __APPLE__
#include "host/terminal/macos.h"
#else
#include "host/terminal/linux_desktop.h"
#endif

namespace tiderun::terminal {

std::unique_ptr<Desktop> PlatformDesktop() {
#ifdef __APPLE__
  return std::make_unique<MacDesktop>();
#else
  return std::make_unique<LinuxDesktop>();
#endif
}

}  // namespace tiderun::terminal
