#include "internal/web/handler.hpp"

#include <string>

#include <gtest/gtest.h>

#include "internal/api/server.hpp"

namespace orvane::web {
namespace {

std::string_view Embedded(std::string_view name) {
  for (const File& f : EmbeddedFiles())
    if (f.name == name) return f.data;
  return {};
}

TEST(EmbeddedFiles, HoldThePageAndThePlayerWithTheirTags) {
  for (const char* name : {"index.html", "app.js", "style.css", "license.txt", "third-party-notices.txt",
                           "vendor/hls.light.min.js", "vendor/hls.js-LICENSE.txt", "vendor/README.md"}) {
    SCOPED_TRACE(name);
    const std::string_view data = Embedded(name);
    EXPECT_FALSE(data.empty());
    const std::string tag = Tag(data);
    EXPECT_EQ(tag.size(), 18u);
    EXPECT_EQ(tag.front(), '"');
    EXPECT_EQ(tag.back(), '"');
    EXPECT_EQ(tag.find_first_of("+/="), std::string::npos) << tag;
  }
  EXPECT_NE(Embedded("vendor/hls.js-LICENSE.txt").find("Apache License"), std::string_view::npos);
  EXPECT_NE(Embedded("vendor/README.md").find("1.5.20"), std::string_view::npos);
}

TEST(Tag, IsTheFirstTwelveBytesOfTheSha256) {
  // SHA-256("") = e3b0c44298fc1c149afbf4c8996fb924...; its first 12 bytes in URL-safe base64.
  EXPECT_EQ(Tag(""), "\"47DEQpj8HBSa-_TI\"");
}

// The handler as the API server mounts it: security headers around it.
class Web : public ::testing::Test {
 protected:
  void SetUp() override {
    api_.Web = Handler();
    handler_ = api_.Handler();
  }
  api::RecordedResponse Do(std::string method, std::string target,
                           std::vector<std::pair<std::string, std::string>> headers = {}) {
    api::Request r = api::NewRequest(std::move(method), std::move(target));
    for (auto& [k, v] : headers) r.headers.Add(k, v);
    api::RecordedResponse w;
    handler_(w, r);
    return w;
  }
  api::Server api_;
  api::HttpHandler handler_;
};

TEST_F(Web, AnswersTheRequestTable) {
  const std::string shell_tag = Tag(Embedded("index.html"));
  const std::string app_tag = Tag(Embedded("app.js"));
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string etag;          // expected ETag; empty: none
    std::string_view body;     // expected body; "-" : not checked
    std::string location = {};
    std::string content_type = {};
  };
  const std::string_view shell = Embedded("index.html");
  const std::string_view app = Embedded("app.js");
  const Case cases[] = {
      {"root is the shell", "GET", "/", {}, 200, shell_tag, shell, "", "text/html; charset=utf-8"},
      {"page address", "GET", "/cameras/new", {}, 200, shell_tag, shell, "", "text/html; charset=utf-8"},
      {"settings address", "GET", "/settings/storage", {}, 200, shell_tag, shell},
      {"unknown script", "GET", "/nope.js", {}, 200, shell_tag, shell, "", "text/html; charset=utf-8"},
      {"script", "GET", "/app.js", {}, 200, app_tag, app, "", "text/javascript; charset=utf-8"},
      {"style sheet", "GET", "/style.css", {}, 200, Tag(Embedded("style.css")), "-", "", "text/css; charset=utf-8"},
      {"notes are plain text", "GET", "/vendor/README.md", {}, 200, Tag(Embedded("vendor/README.md")), "-", "",
       "text/plain; charset=utf-8"},
      {"its own tag", "GET", "/app.js", {{"If-None-Match", app_tag}}, 304, app_tag, ""},
      {"tag in a list", "GET", "/app.js", {{"If-None-Match", "\"x\", W/" + app_tag}}, 304, app_tag, ""},
      {"another tag", "GET", "/app.js", {{"If-None-Match", "\"AAAAAAAAAAAAAAAA\""}}, 200, app_tag, app},
      {"shell's tag on a page address", "GET", "/status", {{"If-None-Match", shell_tag}}, 304, shell_tag, ""},
      {"POST", "POST", "/", {}, 405, "", "method not allowed\n"},
      {"PUT", "PUT", "/app.js", {}, 405, "", "method not allowed\n"},
      {"folder without slash", "GET", "/vendor", {}, 301, "", "", "vendor/"},
      {"folder keeps the query", "GET", "/vendor?a=1", {}, 301, "", "", "vendor/?a=1"},
      {"folder with slash", "GET", "/vendor/", {}, 200, shell_tag, shell},
      {"index.html is the folder", "GET", "/index.html", {}, 301, shell_tag, "", "./"},
      {"range", "GET", "/app.js", {{"Range", "bytes=0-9"}}, 206, app_tag, app.substr(0, 10)},
      {"suffix range", "GET", "/app.js", {{"Range", "bytes=-5"}}, 206, app_tag, app.substr(app.size() - 5)},
      {"range past the end", "GET", "/app.js", {{"Range", "bytes=999999999-"}}, 416, app_tag, "-"},
      {"stale If-Range", "GET", "/app.js", {{"Range", "bytes=0-9"}, {"If-Range", "\"old\""}}, 200, app_tag, app},
      {"HEAD", "HEAD", "/app.js", {}, 200, app_tag, "-"},
      {"escaped slash is no name", "GET", "/vendor%2Fhls.light.min.js", {}, 200, shell_tag, shell},
      {"NUL is no name", "GET", "/app.js%00", {}, 200, shell_tag, shell},
      {"dot element", "GET", "/./app.js", {}, 200, shell_tag, shell},
      {"double slash", "GET", "//app.js", {}, 200, app_tag, app},
      {"dot-dot", "GET", "/vendor/../app.js", {}, 400, shell_tag, "-"},
      {"escaped dot-dot", "GET", "/vendor/%2e%2e/app.js", {}, 400, shell_tag, "-"},
      {"backslash dot-dot", "GET", "/x%5C..%5Capp.js", {}, 400, shell_tag, "-"},
      {"bad escape", "GET", "/%zz", {}, 400, "", "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = Do(c.method, c.target, c.headers);
    const api::Headers& h = w.sent_headers();
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(h.Get("ETag"), c.etag);
    EXPECT_EQ(h.Get("Cache-Control"), "no-cache");
    EXPECT_EQ(h.Get("X-Frame-Options"), "DENY") << "security headers wrap the web files";
    if (c.body != "-") {
      EXPECT_EQ(w.body(), c.body);
    }
    EXPECT_EQ(h.Get("Location"), c.location);
    if (!c.content_type.empty()) {
      EXPECT_EQ(h.Get("Content-Type"), c.content_type);
    }
    if (c.status == 206) {
      EXPECT_EQ(h.Get("Content-Range").substr(0, 6), "bytes ");
      EXPECT_EQ(h.Get("Content-Length"), std::to_string(w.body().size()));
    }
    if (c.status == 416) {
      EXPECT_EQ(h.Get("Content-Range"), "bytes */" + std::to_string(app.size()));
    }
    EXPECT_FALSE(h.Has("Last-Modified"));
  }
}

TEST_F(Web, ApiPathsNeverReachIt) {
  auto w = Do("GET", "/api/v1/nope");
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.body(), "{\"error\":\"no such endpoint\"}\n");
  EXPECT_EQ(w.sent_headers().Get("Cache-Control"), "no-store");
}

TEST(HandlerFor, ServesGivenFilesWithoutAShellAs404) {
  const File files[] = {{"a/b.txt", "hello"}};
  auto h = HandlerFor(files);
  api::Request r = api::NewRequest("GET", "/a/b.txt");
  api::RecordedResponse w;
  h(w, r);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "hello");
  api::Request missing = api::NewRequest("GET", "/zzz");
  api::RecordedResponse w2;
  h(w2, missing);
  EXPECT_EQ(w2.status(), 404);
}

}  // namespace
}  // namespace orvane::web
