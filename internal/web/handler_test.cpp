/*
 * Tests what the web handler sends, from the embedded files up to whole answers. The first tests
 * check the embedded bytes, their gzip form and the tag computed from them. The fixture then
 * mounts the handler in an API server and passes it made-up requests directly, comparing status,
 * headers and body with tables of cases. Expected tags and bodies are mostly taken from the
 * embedded files at run time, so editing a page or script needs no new constants here. The tests
 * on HandlerFor use small file lists of their own for situations set up by hand: no compressed
 * bytes, and no index.html.
 */
#include "internal/web/handler.hpp"

#include <string>

#include <gtest/gtest.h>

#include "internal/api/server.hpp"

namespace orvane::web {
namespace {

// Returns a pointer to the table's own element, or null when no file has the name. Callers that
// dereference it without a check rely on the name being embedded.
const File* EmbeddedFile(std::string_view name) {
  for (const File& f : EmbeddedFiles())
    if (f.name == name) return &f;
  return nullptr;
}
// A missing file gives an empty view, the same as a file with no bytes, so the non-empty check in
// the first test catches both.
std::string_view Embedded(std::string_view name) {
  const File* f = EmbeddedFile(name);
  return f ? f->data : std::string_view();
}

TEST(EmbeddedFiles, HoldThePageAndThePlayerWithTheirTags) {
  for (const char* name : {"index.html", "app.js", "js/route.js", "views/recordings.js", "style.css", "license.txt", "third-party-notices.txt",
                           "vendor/hls.light.min.js", "vendor/hls.js-LICENSE.txt", "vendor/README.md"}) {
    SCOPED_TRACE(name);
    const std::string_view data = Embedded(name);
    EXPECT_FALSE(data.empty());
    const std::string tag = Tag(data);
    // 12 bytes of hash make 16 base64 characters (each 3 bytes give 4), and the two quotes that
    // belong to an ETag make 18.
    EXPECT_EQ(tag.size(), 18u);
    EXPECT_EQ(tag.front(), '"');
    EXPECT_EQ(tag.back(), '"');
    // "+" and "/" belong to the ordinary base64 alphabet and "=" is padding; the URL-safe form has
    // "-" and "_" instead and no padding.
    EXPECT_EQ(tag.find_first_of("+/="), std::string::npos) << tag;
  }
  EXPECT_NE(Embedded("vendor/hls.js-LICENSE.txt").find("Apache License"), std::string_view::npos);
}

TEST(EmbeddedFiles, ScriptsAndStylesAreAlsoCompressed) {
  for (const char* name : {"index.html", "views/editor.js", "style.css", "vendor/hls.light.min.js"}) {
    SCOPED_TRACE(name);
    const File* f = EmbeddedFile(name);
    ASSERT_NE(f, nullptr);
    const std::string_view gz = f->gzip;
    // A gzip member has a 10-byte header and an 8-byte trailer, so more than 18 bytes means there
    // is content between them. This must be an ASSERT: the lines below index the header and the
    // last four bytes.
    ASSERT_GT(gz.size(), 18u);
    EXPECT_LT(gz.size(), f->data.size() / 2);
    EXPECT_EQ(gz.substr(0, 3), std::string_view("\x1f\x8b\x08", 3)) << "a gzip member, deflated";
    EXPECT_EQ(gz[3] & 0x08, 0) << "no file name in the header";
    // The member's trailer ends with the length of the uncompressed bytes.
    const auto* end = reinterpret_cast<const unsigned char*>(gz.data() + gz.size());
    // The length is stored lowest byte first: 10 27 00 00 (hex) is 0x2710, or 10000. Reading
    // through unsigned char keeps bytes of 0x80 and above from turning negative, and the top byte
    // is widened so that its shift is unsigned.
    const std::uint32_t isize = end[-4] | end[-3] << 8 | end[-2] << 16 | std::uint32_t(end[-1]) << 24;
    EXPECT_EQ(isize, f->data.size());
  }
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
    // Add, not Set, so that a name given twice stays two fields; the "second header field" case
    // depends on it.
    for (auto& [k, v] : headers) r.headers.Add(k, v);
    api::RecordedResponse w;
    handler_(w, r);
    return w;
  }
  api::Server api_;
  // Declared after the server and so destroyed before it, which keeps the server alive for as long
  // as the handler exists.
  api::HttpHandler handler_;
};

// No row sends Accept-Encoding, so each expected tag and body is that of the uncompressed bytes.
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
    // Compared in every row, so a row that leaves it out demands an answer without a Location. The
    // content type below is compared only where a row gives one.
    std::string location = {};
    std::string content_type = {};
  };
  const std::string_view shell = Embedded("index.html");
  const std::string_view app = Embedded("app.js");
  // The tag column also pins the order of steps in Serve. A refused method and a bad escape return
  // before a tag is set, while the ".." rows come after the lookup and carry the shell's tag.
  // "/vendor/" leaves the name "vendor/", whose last element is empty, so it is no valid name and
  // gets the shell; "//app.js" only loses its leading slashes and finds the file.
  // "/x%5C..%5Capp.js" decodes to one element, in which ".." stands between backslashes.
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
      // The size is that of app.js, the file the 416 row asks for; such a row for another file
      // would need its own size here.
      EXPECT_EQ(h.Get("Content-Range"), "bytes */" + std::to_string(app.size()));
    }
    EXPECT_FALSE(h.Has("Last-Modified"));
  }
}

TEST_F(Web, AnswersCompressedOnlyWhereAccepted) {
  const File& app = *EmbeddedFile("app.js");
  const File& shell = *EmbeddedFile("index.html");
  const std::string plain_tag = Tag(app.data), gzip_tag = Tag(app.gzip);
  // With equal tags the table could not tell which representation was answered.
  ASSERT_NE(plain_tag, gzip_tag);
  struct Case {
    const char* name;
    const char* target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    // Also picks the expected ETag in each row, including 304 and 416, where the body does not
    // show which bytes were chosen.
    bool gzip;               // the compressed bytes (or a part of them) are sent
    std::string_view body;   // "-": not checked
    std::string content_range = {};
  };
  const std::string_view gz = app.gzip;
  const std::string gz_size = std::to_string(gz.size());
  // In "*, gzip;q=0" the "*" accepts, but gzip is named with weight 0 and the named entry wins, so
  // the plain bytes go out. "GZIP;Q=0.5" is lowercased first, and the 5 makes its weight nonzero.
  // Ranges count compressed bytes: of 1000, "bytes=-4" is 996-999/1000, and a start equal to the
  // size is the first one refused. An If-Range with the plain tag gets the whole file, so a client
  // cannot join parts of two representations.
  const Case cases[] = {
      {"nothing said", "/app.js", {}, 200, false, app.data},
      {"a browser", "/app.js", {{"Accept-Encoding", "gzip, deflate, br, zstd"}}, 200, true, gz},
      {"letter case and a weight", "/app.js", {{"Accept-Encoding", "GZIP;Q=0.5"}}, 200, true, gz},
      {"x-gzip", "/app.js", {{"Accept-Encoding", "x-gzip"}}, 200, true, gz},
      {"any coding", "/app.js", {{"Accept-Encoding", "*"}}, 200, true, gz},
      {"second header field", "/app.js", {{"Accept-Encoding", "br"}, {"Accept-Encoding", "gzip"}}, 200, true, gz},
      {"identity only", "/app.js", {{"Accept-Encoding", "identity"}}, 200, false, app.data},
      {"other codings only", "/app.js", {{"Accept-Encoding", "br, deflate"}}, 200, false, app.data},
      {"gzip refused", "/app.js", {{"Accept-Encoding", "gzip;q=0"}}, 200, false, app.data},
      {"gzip refused as 0.000", "/app.js", {{"Accept-Encoding", "br, gzip; q=0.000"}}, 200, false, app.data},
      {"any but gzip", "/app.js", {{"Accept-Encoding", "*, gzip;q=0"}}, 200, false, app.data},
      {"its tag", "/app.js", {{"Accept-Encoding", "gzip"}, {"If-None-Match", gzip_tag}}, 304, true, ""},
      {"the other representation's tag", "/app.js", {{"Accept-Encoding", "gzip"}, {"If-None-Match", plain_tag}}, 200, true, gz},
      {"plain tag, plain answer", "/app.js", {{"If-None-Match", plain_tag}}, 304, false, ""},
      {"one range of the compressed bytes", "/app.js", {{"Accept-Encoding", "gzip"}, {"Range", "bytes=0-9"}}, 206, true,
       gz.substr(0, 10), "bytes 0-9/" + gz_size},
      {"suffix range", "/app.js", {{"Accept-Encoding", "gzip"}, {"Range", "bytes=-4"}}, 206, true, gz.substr(gz.size() - 4),
       "bytes " + std::to_string(gz.size() - 4) + "-" + std::to_string(gz.size() - 1) + "/" + gz_size},
      {"If-Range with its tag", "/app.js", {{"Accept-Encoding", "gzip"}, {"Range", "bytes=0-9"}, {"If-Range", gzip_tag}},
       206, true, gz.substr(0, 10), "bytes 0-9/" + gz_size},
      {"If-Range with the plain tag", "/app.js", {{"Accept-Encoding", "gzip"}, {"Range", "bytes=0-9"}, {"If-Range", plain_tag}},
       200, true, gz},
      {"range past the compressed end", "/app.js", {{"Accept-Encoding", "gzip"}, {"Range", "bytes=" + gz_size + "-"}}, 416,
       true, "-", "bytes */" + gz_size},
      {"the shell under a page address", "/cameras/new", {{"Accept-Encoding", "gzip"}}, 200, true, shell.gzip},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = Do("GET", c.target, c.headers);
    const api::Headers& h = w.sent_headers();
    // Wrapped in a string_view to compare the text; two plain char pointers would compare
    // addresses.
    const bool shell_case = std::string_view(c.target) == "/cameras/new";
    const File& f = shell_case ? shell : app;
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(h.Get("ETag"), Tag(c.gzip ? f.gzip : f.data));
    // Expected on the plain answers too: it depends on the file having compressed bytes, not on
    // which ones were sent.
    EXPECT_EQ(h.Get("Vary"), "Accept-Encoding") << "caches keep the two apart";
    EXPECT_EQ(h.Get("Cache-Control"), "no-cache");
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(h.Get("Content-Encoding"), c.gzip ? "gzip" : "");
      EXPECT_EQ(h.Get("Content-Type"), shell_case ? "text/html; charset=utf-8" : "text/javascript; charset=utf-8");
      EXPECT_EQ(h.Get("Content-Length"), std::to_string(w.body().size()));
    }
    if (c.body != "-") {
      // A plain truth check, so that a failure prints the two sizes and not the compressed bytes.
      EXPECT_TRUE(w.body() == c.body) << w.body().size() << " bytes, not " << c.body.size();
    }
    EXPECT_EQ(h.Get("Content-Range"), c.content_range);
  }
}

TEST(HandlerFor, SendsAFileWithoutCompressedBytesAsItIs) {
  // The compressed bytes are left out of both entries and so are empty, which makes Select take
  // the plain ones whatever the client accepts.
  const File files[] = {{"index.html", "<p>shell</p>"}, {"tiny.txt", "hi"}};
  auto h = HandlerFor(files);
  for (const char* target : {"/", "/tiny.txt", "/nowhere"}) {
    SCOPED_TRACE(target);
    api::Request r = api::NewRequest("GET", target);
    r.headers.Add("Accept-Encoding", "gzip");
    api::RecordedResponse w;
    h(w, r);
    EXPECT_EQ(w.status(), 200);
    EXPECT_FALSE(w.sent_headers().Has("Content-Encoding"));
    EXPECT_FALSE(w.sent_headers().Has("Vary"));
    EXPECT_EQ(w.body(), std::string_view(target) == "/tiny.txt" ? "hi" : "<p>shell</p>");
  }
}

// The web handler would answer an unknown GET path with the shell and status 200. The JSON 404 and
// "no-store" show that the API answered instead.
TEST_F(Web, ApiPathsNeverReachIt) {
  auto w = Do("GET", "/api/v1/nope");
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.body(), "{\"error\":\"no such endpoint\"}\n");
  EXPECT_EQ(w.sent_headers().Get("Cache-Control"), "no-store");
}

// An unknown path normally falls back to index.html; with none in the list it ends in a 404, while
// the files that are there are still served.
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
