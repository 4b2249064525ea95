/*
 * Checks the buffered reader against in-memory and failing sources, then the crypto, hex and
 * program-running helpers. The reader tests repeat the same input with different chunk sizes,
 * because results must not depend on how the source splits its bytes. StringSink collects what
 * CopyN writes and counts the writes. The Output tests start real programs, so they need /bin/sh
 * and /bin/sleep.
 */
#include "internal/base/bufio.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/crypto.hpp"
#include "internal/base/bytes.hpp"
#include "internal/base/exec.hpp"
#include "internal/base/file.hpp"

namespace orvane {
namespace {

class StringSink final : public ByteSink {
 public:
  Status Write(std::string_view data) override {
    out.append(data);
    ++writes;
    return {};
  }
  std::string out;
  int writes = 0;
};

// Fails every read, as a broken disk or a reset socket would.
class FailingSource final : public ByteSource {
 public:
  Result<std::size_t> Read(std::span<char>) override { return Fail(err); }
  Error err = NewError("read: input/output error");
};

TEST(BufferedReader, ReadsLinesThatFitTheBuffer) {
  struct Case {
    const char* name;
    std::string input;
    std::size_t size;
    std::vector<std::string> lines;  // read in order; then `last` fails
    const Error* last;
  };
  const Case cases[] = {
      {"two lines then the end", "a\nbc\n", 8, {"a\n", "bc\n"}, &ErrEndOfInput},
      {"a line exactly the buffer's size", std::string(7, 'x') + "\n", 8, {std::string(7, 'x') + "\n"},
       &ErrEndOfInput},
      {"one byte over the buffer", std::string(8, 'x') + "\n", 8, {}, &ErrLineTooLong},
      {"the input ends inside a line", "a\nbc", 8, {"a\n"}, &ErrUnexpectedEOF},
      {"empty input", "", 8, {}, &ErrEndOfInput},
      {"a carriage return stays in the line", "a\r\n", 8, {"a\r\n"}, &ErrEndOfInput},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One byte at a time makes ReadLine go through Fill again and again; SIZE_MAX lets a single
    // read fill the buffer.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, SIZE_MAX}) {
      StringSource src(c.input, chunk);
      BufferedReader r(src, c.size);
      for (const auto& want : c.lines) {
        auto line = r.ReadLine();
        ASSERT_TRUE(line.has_value()) << line.error().what();
        EXPECT_EQ(*line, want);
      }
      auto end = r.ReadLine();
      ASSERT_FALSE(end.has_value());
      EXPECT_TRUE(Is(end.error(), *c.last)) << end.error().what();
    }
  }
}

// Guards the handover from a line read to a body copy: bytes already buffered behind the header
// must come first, and the copy must stop right before "trailing".
TEST(BufferedReader, StandsOnTheFirstByteAfterALine) {
  const std::string body(3 << 20, 'b');
  const std::string input = "header\n" + body + "trailing";
  for (std::size_t chunk : {std::size_t{5}, std::size_t{70000}, SIZE_MAX}) {
    StringSource src(input, chunk);
    BufferedReader r(src);
    ASSERT_EQ(*r.ReadLine(), "header\n");
    StringSink sink;
    auto n = r.CopyN(sink, body.size());
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, body.size());
    EXPECT_TRUE(sink.out == body);  // not EXPECT_EQ: a 3 MiB diff helps nobody
    if (chunk == SIZE_MAX) {
      // The first fill takes 4096 bytes, 7 of them the header, so 4089 body bytes go out in one
      // write. The remaining 3141639 need three blocks of at most 1 MiB, which makes 4 writes.
      EXPECT_LE(sink.writes, 5) << "the body moves in large blocks";
    }
    char rest[16];
    auto got = r.Read(rest);
    ASSERT_TRUE(got.has_value());
    // A read may be short: with chunks of 5 it yields "trail", so just the bytes received are
    // compared.
    EXPECT_EQ(std::string_view(rest, *got), std::string_view("trailing").substr(0, *got));
  }
}

TEST(BufferedReader, CopyNTellsAShortInputAndPassesFailuresOn) {
  StringSource src("line\nabc");
  BufferedReader r(src);
  ASSERT_TRUE(r.ReadLine().has_value());
  StringSink sink;
  // The three bytes left in the buffer are copied, then the source reports its end, so the count
  // is 3 and not an error.
  auto n = r.CopyN(sink, 10);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(sink.out, "abc");

  FailingSource bad;
  BufferedReader r2(bad);
  auto failed = r2.CopyN(sink, 10);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(Is(failed.error(), bad.err));
  // A failed read does not mark the input as ended, so the reader asks the source again and gets
  // the same error instead of ErrEndOfInput.
  auto line = r2.ReadLine();
  ASSERT_FALSE(line.has_value());
  EXPECT_TRUE(Is(line.error(), bad.err));
}

TEST(Crypto, Ed25519VerifiesRfc8032Vectors) {
  // RFC 8032 section 7.1, test 2 (one-byte message 0x72).
  const auto key = *HexDecode("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  const auto sig = *HexDecode(
      "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
      "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
  EXPECT_TRUE(crypto::Ed25519Verify(key, "\x72", sig));
  EXPECT_FALSE(crypto::Ed25519Verify(key, "\x73", sig));
  std::string flipped = sig;
  // Changes a single bit of the signature, which must be enough to refuse it.
  flipped[10] ^= 1;
  EXPECT_FALSE(crypto::Ed25519Verify(key, "\x72", flipped));
  // The wrong lengths, a 31-byte key and a 63-byte signature, must give false as well.
  EXPECT_FALSE(crypto::Ed25519Verify(key.substr(1), "\x72", sig));
  EXPECT_FALSE(crypto::Ed25519Verify(key, "\x72", sig.substr(1)));
}

TEST(Crypto, Sha256StreamMatchesTheOneShotDigest) {
  crypto::Sha256Stream s;
  s.Update("a");
  // An empty piece in the middle must leave the digest unchanged.
  s.Update("");
  s.Update("bc");
  EXPECT_EQ(s.Final(), crypto::Sha256("abc"));
  EXPECT_EQ(s.Final(), crypto::Sha256(""));  // starts over
}

TEST(Output, CapturesOutputAndTellsFailures) {
  // The text sent to standard error must stay out of the result when the program succeeds; when it
  // fails, that text becomes part of the error message.
  auto ok = Output(Background(), {"/bin/sh", "-c", "echo hello; echo noise >&2"});
  ASSERT_TRUE(ok.has_value()) << ok.error().what();
  EXPECT_EQ(*ok, "hello\n");

  auto failed = Output(Background(), {"/bin/sh", "-c", "echo oops >&2; exit 3"});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().what(), "exit status 3: oops");

  auto missing = Output(Background(), {"/nonexistent/program", "version"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), ErrNotExist)) << missing.error().what();
}

TEST(Output, AContextThatEndsKillsTheProgram) {
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(100));
  const auto start = std::chrono::steady_clock::now();
  auto r = Output(ctx, {"/bin/sleep", "30"});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded)) << r.error().what();
  // The bound lies well above the 100 ms timeout to allow for a slow machine, yet below the 30 s
  // sleep, so waiting for the program to finish by itself would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

}  // namespace
}  // namespace orvane
