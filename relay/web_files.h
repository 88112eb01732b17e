// The web viewer's static files, served by the relay at its root.
//
// The files of one directory (the bundle that the build writes and the
// install copies beside the relay) are read once at start-up and kept in
// memory; a request can only ever name one of them, so no path from the
// network reaches the file system. Every answer carries a strict Content
// Security Policy: scripts, styles and connections from the relay's own
// origin only, no inline script, nothing framed.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "relay/api.h"

namespace tiderun::relay {

inline constexpr char kWebContentSecurityPolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src 'self'; "
    "connect-src 'self'; media-src 'self'; manifest-src 'self'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

class WebFiles {
 public:
  // Reads the regular files directly inside `dir` (no subdirectories, no
  // names beginning with "."). The directory must hold "index.html".
  // Errors: "web viewer directory %s: %s", "web viewer directory %s has no index.html".
  [[nodiscard]] static Result<std::shared_ptr<const WebFiles>> Load(const std::string& dir);

  // The answer to GET of `path` ("/" is index.html), or nothing when the
  // path names no web file.
  std::optional<HttpResponse> Find(std::string_view path) const;

  size_t size() const { return files_.size(); }

 private:
  struct File {
    std::string content_type;
    std::string body;
  };
  std::map<std::string, File, std::less<>> files_;  // by name, without the leading "/"
};

// The content type of a file name, by its extension.
std::string WebContentType(std::string_view name);

}  // namespace tiderun::relay
