/*
 * Reads a directory once into a map from file name to body and content type, then answers requests
 * from that map alone. Load fills the map and hands it out as a shared pointer to const, so Find
 * reads contents that no longer change. The content type is settled at load time from the ending
 * of the name; the status and headers are added when Find builds an answer.
 */
#include "relay/web_files.h"

#include <filesystem>
#include <system_error>

#include "base/files.h"
#include "base/strings.h"

namespace tiderun::relay {

std::string WebContentType(std::string_view name) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json"},
  };
  for (const auto& [ext, type] : kTypes) {
    // The strict size test keeps the start of substr in range and sends a bare ".js" to the
    // default. "app.js" is compared from 6 - 3 = 3, which gives ".js". Case counts, so "APP.JS"
    // gets the default too.
    if (name.size() > ext.size() && name.substr(name.size() - ext.size()) == ext) return std::string(type);
  }
  return "application/octet-stream";
}

Result<std::shared_ptr<const WebFiles>> WebFiles::Load(const std::string& dir) {
  auto files = std::make_shared<WebFiles>();
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return Fail(Sprintf("web viewer directory %s: %s", dir.c_str(), ec.message().c_str()));
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    if (name.empty() || name.front() == '.') continue;
    // Follows symbolic links, so a link to a regular file is loaded; an entry whose status cannot
    // be read is skipped without failing the load.
    if (!entry.is_regular_file(ec) || ec) continue;
    auto body = ReadFile(entry.path().string());
    if (!body) return Fail(Sprintf("web viewer directory %s: %s", dir.c_str(), body.error().text().c_str()));
    files->files_[name] = File{WebContentType(name), std::move(*body)};
  }
  if (!files->files_.contains("index.html")) {
    return Fail(Sprintf("web viewer directory %s has no index.html", dir.c_str()));
  }
  return std::shared_ptr<const WebFiles>(std::move(files));
}

std::optional<HttpResponse> WebFiles::Find(std::string_view path) const {
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::string_view name = path.substr(1);
  if (name.empty()) name = "index.html";
  // The rest of the path is one key, with nothing decoded or split: "/sub/deep.js" looks up
  // "sub/deep.js", a key Load never makes.
  auto it = files_.find(name);
  if (it == files_.end()) return std::nullopt;
  HttpResponse reply;
  reply.status = 200;
  reply.content_type = it->second.content_type;
  reply.body = it->second.body;
  reply.headers = {
      {"Content-Security-Policy", kWebContentSecurityPolicy},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"Cross-Origin-Opener-Policy", "same-origin"},
      {"Cross-Origin-Resource-Policy", "same-origin"},
      {"X-Frame-Options", "DENY"},
      {"Permissions-Policy", "camera=(self), microphone=(), geolocation=()"},
  };
  return reply;
}

}  // namespace tiderun::relay
