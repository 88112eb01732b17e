#include "host/remote/http.h"

#include <curl/curl.h>

#include <cstdlib>

#include "base/strings.h"

namespace tiderun::remote {

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  const Context* ctx;
  HttpReply reply;
  bool truncated = false;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  size_t room = kMaxReplyBytes - t->reply.body.size();
  if (n > room) {
    // Keep what fits and stop reading: the reply is cut at the bound.
    t->reply.body.append(data, room);
    t->truncated = true;
    return 0;
  }
  t->reply.body.append(data, n);
  return n;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  if (StartsWith(line, "HTTP/")) {
    // "HTTP/1.1 502 Bad Gateway\r\n" -> "502 Bad Gateway"; a later status
    // line (after "100 Continue") replaces an earlier one.
    size_t sp = line.find(' ');
    t->reply.status_line =
        sp == std::string_view::npos ? std::string() : std::string(TrimSpace(line.substr(sp + 1)));
  }
  return n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx->Done() ? 1 : 0;
}

}  // namespace

HttpClient::HttpClient(HttpOptions options) : options_(options) { GlobalInit(); }

HttpClient::~HttpClient() {
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

void* HttpClient::Borrow() {
  {
    MutexLock lock(mu_);
    if (!idle_.empty()) {
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void HttpClient::Return(void* handle) {
  MutexLock lock(mu_);
  if (idle_.size() < options_.max_idle) {
    idle_.push_back(handle);
  } else {
    curl_easy_cleanup(static_cast<CURL*>(handle));
  }
}

Result<HttpReply> HttpClient::Do(const Context& ctx, const std::string& method,
                                 const std::string& url, const std::vector<std::string>& headers,
                                 const std::string* body) {
  if (ctx.Done()) return Fail(ctx.Err());
  CURL* curl = static_cast<CURL*>(Borrow());
  if (curl == nullptr) return Fail("http: cannot create a request");
  curl_easy_reset(curl);  // keeps the connection cache

  Transfer t{.ctx = &ctx};
  char errbuf[CURL_ERROR_SIZE] = {0};
  auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
      ctx.Remaining(options_.timeout));
  if (timeout > options_.timeout) timeout = options_.timeout;
  if (timeout.count() < 1) timeout = std::chrono::milliseconds(1);

  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  // libcurl would add "Expect: 100-continue" for larger bodies; the relay
  // answers at once.
  list = curl_slist_append(list, "Expect:");

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method == "GET") curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  if (body != nullptr) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  } else if (method == "POST") {
    // No body, so no form content type either.
    list = curl_slist_append(list, "Content-Type:");
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXCONNECTS, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXAGE_CONN, static_cast<long>(options_.idle_lifetime.count()));
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca != nullptr && *ca != '\0') {
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca);
  }

  CURLcode rc = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &t.reply.status);
  curl_slist_free_all(list);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  Return(curl);

  if (rc == CURLE_WRITE_ERROR && t.truncated) rc = CURLE_OK;
  if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Done()) return Fail(ctx.Err());
  if (rc != CURLE_OK) {
    std::string text = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc);
    return Fail(method + " " + url + ": " + text);
  }
  return std::move(t.reply);
}

}  // namespace tiderun::remote
