// The small URL parser of the relay connection: enough of RFC 3986 for the
// relay URLs (scheme, user information, host with port, path, query,
// fragment), with the checks that matter for a configured address.
//
// Error texts never repeat the URL itself, because its user information may
// hold a secret and the text ends up in the host status.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tiderun::remote {

struct URL {
  std::string scheme;     // lower case
  std::string user_info;  // as written, without the "@"
  std::string host;       // host with port as written ("[::1]:8080")
  std::string path;       // as written, "" or beginning with "/"
  std::string raw_query;  // without the "?"
  bool has_query = false;
  std::string fragment;   // without the "#"

  // The host without its port and without IPv6 brackets.
  std::string Hostname() const;
  // The port text, empty when none is written.
  std::string Port() const;
  // Path and query as sent in a request line: "/" when the path is empty.
  std::string RequestURI() const;
  // scheme://host/path, without user information, query and fragment.
  std::string Cleaned() const;
};

// Parses an absolute or relative URL. Fails on control characters and
// spaces, a missing scheme before ":", and a port that is not a number.
[[nodiscard]] Result<URL> ParseURL(std::string_view text);

// Percent-encodes `segment` for use as one path segment: everything except
// letters, digits and "-._~$&+,:;=@" is escaped, "/" included.
std::string EscapeUrlPathSegment(std::string_view segment);

}  // namespace tiderun::remote
