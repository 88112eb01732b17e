/*
 * Splits URL text into scheme, user info, host, path, query and fragment, and puts parts of it
 * back together. Parsing cuts pieces off in a fixed order, fragment, scheme, query, then
 * authority, and what is left is the path. Nothing is percent-decoded, and host keeps its port and
 * brackets until the accessors separate them.
 */
#include "host/remote/url.h"

#include <cctype>

namespace tiderun::remote {

namespace {

bool ValidScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return true;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Splits "host:port" or "[v6]:port" at the port colon; npos when no port.
size_t PortColon(std::string_view host) {
  // Colons inside the brackets belong to the address: "[::1]:80" gives 5, the colon after "]", and
  // "[::1]" gives npos.
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return std::string_view::npos;
    return close + 1 < host.size() && host[close + 1] == ':' ? close + 1 : std::string_view::npos;
  }
  return host.rfind(':');
}

}  // namespace

std::string URL::Hostname() const {
  std::string_view h = host;
  size_t colon = PortColon(h);
  if (colon != std::string_view::npos) h = h.substr(0, colon);
  // Brackets are stripped after the port, so "[::1]:443" becomes "::1".
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h);
}

std::string URL::Port() const {
  size_t colon = PortColon(host);
  return colon == std::string::npos ? std::string() : host.substr(colon + 1);
}

std::string URL::RequestURI() const {
  std::string uri = path.empty() ? "/" : path;
  // has_query is tested rather than raw_query, so "/a?" keeps its bare question mark. The fragment
  // is left out.
  if (has_query) uri += "?" + raw_query;
  return uri;
}

std::string URL::Cleaned() const { return scheme + "://" + host + path; }

Result<URL> ParseURL(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return Fail("net/url: invalid control character in URL");
    if (c == ' ') return Fail("invalid character \" \" in URL");
  }
  if (text.empty()) return Fail("empty url");
  URL u;
  std::string_view rest = text;
  // Cut first, because a fragment may itself contain ":", "?" or "/".
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  // A scheme ends at the first ":" when everything before it is scheme text.
  size_t colon = rest.find(':');
  size_t first_sep = rest.find_first_of("/?");
  if (colon != std::string_view::npos && (first_sep == std::string_view::npos || colon < first_sep)) {
    if (colon == 0) return Fail("missing protocol scheme");
    if (ValidScheme(rest.substr(0, colon))) {
      u.scheme = Lower(rest.substr(0, colon));
      rest = rest.substr(colon + 1);
    } else {
      return Fail("first path segment in URL cannot contain colon");
    }
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = rest.substr(q + 1);
    u.has_query = true;
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // The last "@" separates, so "a@b@h" has user info "a@b" and host "h".
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.user_info = authority.substr(0, at);
      authority = authority.substr(at + 1);
    }
    if (!authority.empty() && authority[0] == '[' &&
        authority.find(']') == std::string_view::npos) {
      return Fail("missing ']' in host");
    }
    u.host = authority;
    size_t pc = PortColon(authority);
    // An IPv6 address needs brackets; a bare "::1" would leave the port colon ambiguous.
    if (!authority.empty() && authority[0] != '[' &&
        authority.find(':') != authority.rfind(':')) {
      return Fail("invalid host: too many colons");
    }
    if (pc != std::string_view::npos) {
      std::string_view port = authority.substr(pc + 1);
      for (char c : port) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return Fail("invalid port after host");
      }
      // The length test comes first so that std::stoul never sees a number too large to convert.
      // "65536" passes it and fails on value; an empty port, as in "h:", is accepted.
      if (port.size() > 5 || (!port.empty() && std::stoul(std::string(port)) > 65535)) {
        return Fail("invalid port after host");
      }
    }
  }
  u.path = rest;
  return u;
}

// Works byte by byte, so "a/b c" becomes "a%2Fb%20c" and each byte of a UTF-8 character gets its
// own escape. "%" is escaped too, so applying this twice changes the result.
std::string EscapeUrlPathSegment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : segment) {
    bool keep = std::isalnum(c) || std::string_view("-._~$&+,:;=@").find(static_cast<char>(c)) !=
                                       std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace tiderun::remote
