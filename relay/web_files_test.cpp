// The web viewer's files: what is served, with which headers, and what is not.
#include "relay/web_files.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "relay/api.h"
#include "device/transport.h"
#include "relay/server.h"

namespace tiderun::relay {

// These talk to the relay as a device does, through the device's transport.
using namespace device;
namespace {

// Compares names exactly, case included. An absent header gives "", so the EXPECT_EQ on its value
// fails without ending the test.
std::string Header(const HttpResponse& r, const std::string& name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return "";
}

class WebFilesTest : public ::testing::Test {
 protected:
  // Lays out three files to be served and three that must stay out of reach: one with a leading
  // dot, one in a subdirectory and one beside the web directory.
  void SetUp() override {
    web_ = dir_.Join("web");
    std::filesystem::create_directories(web_ + "/sub");
    ASSERT_TRUE(WriteFileAtomic(web_ + "/index.html", "<!doctype html><title>x</title>", 0644));
    ASSERT_TRUE(WriteFileAtomic(web_ + "/app.js", "console.log(1)", 0644));
    ASSERT_TRUE(WriteFileAtomic(web_ + "/app.css", "body{}", 0644));
    ASSERT_TRUE(WriteFileAtomic(web_ + "/.secret", "no", 0644));
    ASSERT_TRUE(WriteFileAtomic(web_ + "/sub/deep.js", "no", 0644));
    ASSERT_TRUE(WriteFileAtomic(dir_.Join("outside.txt"), "no", 0644));
  }
  TempDir dir_;
  std::string web_;
};

TEST_F(WebFilesTest, ServesOnlyTheFilesOfItsDirectoryWithAStrictPolicy) {
  auto files = WebFiles::Load(web_);
  ASSERT_TRUE(files) << files.error().text();
  // index.html, app.js and app.css; Load passes over .secret for its dot and sub because it is no
  // regular file.
  EXPECT_EQ((*files)->size(), 3u);
  struct Case {
    const char* path;
    bool found;
    const char* type;
  } cases[] = {
      {"/", true, "text/html; charset=utf-8"},
      {"/index.html", true, "text/html; charset=utf-8"},
      {"/app.js", true, "text/javascript; charset=utf-8"},
      {"/app.css", true, "text/css; charset=utf-8"},
      {"/.secret", false, ""},
      {"/sub/deep.js", false, ""},
      {"/sub", false, ""},
      {"/../outside.txt", false, ""},
      {"/%2e%2e/outside.txt", false, ""},
      {"app.js", false, ""},
      {"", false, ""},
  };
  // The paths not found cover each way out: a dot name, a subdirectory and its file, a parent step
  // both plain and percent-encoded, and paths without the leading slash. All fail by matching no
  // key or by the slash test in Find.
  for (const auto& c : cases) {
    auto r = (*files)->Find(c.path);
    ASSERT_EQ(r.has_value(), c.found) << c.path;
    // The assertion above has already shown that this case expects no answer, so there are no
    // headers to look at.
    if (!r) continue;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->content_type, c.type) << c.path;
    EXPECT_EQ(Header(*r, "Content-Security-Policy"), kWebContentSecurityPolicy);
    EXPECT_EQ(Header(*r, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(Header(*r, "X-Frame-Options"), "DENY");
  }
  EXPECT_EQ((*files)->Find("/app.js")->body, "console.log(1)");
  // The policy allows nothing inline and no other origin.
  std::string csp = kWebContentSecurityPolicy;
  // One search covers 'unsafe-inline', 'unsafe-eval' and the other source keywords that begin the
  // same way.
  EXPECT_EQ(csp.find("unsafe"), std::string::npos);
  // Catches a source given by scheme or full origin, since both http: and https: contain this
  // text.
  EXPECT_EQ(csp.find("http"), std::string::npos);
  EXPECT_NE(csp.find("script-src 'self'"), std::string::npos);
}

TEST_F(WebFilesTest, RefusesADirectoryWithoutTheApp) {
  auto missing = WebFiles::Load(dir_.Join("nothing"));
  ASSERT_FALSE(missing);
  // rfind from position 0 can match only at the start, so this tests the prefix; the system's own
  // message follows it and is left open.
  EXPECT_EQ(missing.error().text().rfind("web viewer directory " + dir_.Join("nothing") + ": ", 0), 0u)
      << missing.error().text();
  // This directory exists and holds deep.js, so the load gets past opening and reading and fails
  // only on the index.html check.
  auto empty = WebFiles::Load(web_ + "/sub");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "web viewer directory " + web_ + "/sub has no index.html");
}

TEST_F(WebFilesTest, TheRelayServesTheAppAtItsRootBesideItsEndpoints) {
  auto files = WebFiles::Load(web_);
  ASSERT_TRUE(files);
  ServerOptions options;
  // Port 0 lets the system choose a free port, which port() reports below; a fixed one could clash
  // with another process.
  options.listen = "127.0.0.1:0";
  options.data_dir = dir_.Join("data");
  options.api.web = *files;
  auto server = Server::Start(options);
  ASSERT_TRUE(server) << server.error().text();
  auto http = *ParseRelayUrl("http://127.0.0.1:" + std::to_string((*server)->port()));
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/", 200, "<!doctype html><title>x</title>"},
      {"GET", "/?from=qr", 200, "<!doctype html><title>x</title>"},
      {"GET", "/app.js", 200, "console.log(1)"},
      {"GET", "/healthz", 200, "ok\n"},
      {"POST", "/app.js", 404, "{\"error\":\"not found\"}"},
      {"GET", "/.secret", 404, "{\"error\":\"not found\"}"},
      {"GET", "/v1/app.js", 404, "{\"error\":\"not found\"}"},
      {"GET", "/v1/pairing/claims", 405, "{\"error\":\"method not allowed\"}"},
  };
  // The fixture has no file called healthz, so that answer comes from the relay's own endpoint. A
  // query does not hinder finding "/". A wrong method gives 404 on a web file but 405 on an
  // endpoint the relay knows.
  for (const auto& c : cases) {
    auto reply = HttpCall(http, c.method, c.target, {}, "");
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(reply->status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(reply->body, c.body) << c.method << " " << c.target;
  }
}

}  // namespace
}  // namespace tiderun::relay
