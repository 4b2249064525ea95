#include "internal/secrets/secrets.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "internal/base/bytes.hpp"
#include "internal/base/file.hpp"
#include "internal/testing/temp_dir.hpp"

namespace orvane::secrets {
namespace {

using orvane::testing::TempDir;

Box MustBox(std::string_view key) {
  auto b = Box::New(key);
  EXPECT_TRUE(b) << b.error().what();
  return *b;
}

std::string Hex(std::string_view h) { return *HexDecode(h); }

TEST(Box, SealsAndOpens) {
  const Box box = MustBox(std::string(32, 'k'));
  for (const std::string& text : {std::string("a"), std::string("secret"), std::string(1000, 'x'), std::string("\0\xff", 2)}) {
    auto sealed = box.Seal(text);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->size(), 12 + text.size() + 16);
    auto opened = box.Open(*sealed);
    ASSERT_TRUE(opened) << opened.error().what();
    EXPECT_EQ(*opened, text);
  }
  auto five = box.Seal("hello");
  ASSERT_TRUE(five);
  EXPECT_EQ(five->size(), 33u);
  EXPECT_NE(*five, *box.Seal("hello")) << "a fresh nonce every time";

  EXPECT_EQ(*box.Seal(""), "") << "the empty text seals to no bytes";
  EXPECT_EQ(*box.Open(""), "");
}

// AES-256-GCM test case 15 of McGrew and Viega's GCM paper (NIST's GCM vectors):
// the sealed layout is nonce || ciphertext || tag, so a value sealed by any
// other correct implementation opens here.
TEST(Box, OpensThePublishedGcmVector) {
  const Box box = MustBox(Hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308"));
  const std::string sealed = Hex(
      "cafebabefacedbaddecaf888"
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
      "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad"
      "b094dac5d93471bdec1a502270e3cc6c");
  auto opened = box.Open(sealed);
  ASSERT_TRUE(opened) << opened.error().what();
  EXPECT_EQ(HexEncode(*opened),
            "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
            "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255");
}

TEST(Box, RefusesWhatDoesNotAuthenticate) {
  const Box box = MustBox(std::string(32, 'k'));
  const Box other = MustBox(std::string(32, 'o'));
  const std::string sealed = *box.Seal("camera password");
  std::string flipped = sealed;
  flipped[14] ^= 1;
  struct Case {
    const char* name;
    std::string value;
    const char* err;
  };
  const Case cases[] = {
      {"11 bytes", std::string(11, 'x'), "sealed value too short"},
      {"a nonce alone", sealed.substr(0, 12), "cannot decrypt value (wrong master key?)"},
      {"cut tag", sealed.substr(0, sealed.size() - 1), "cannot decrypt value (wrong master key?)"},
      {"a flipped bit", flipped, "cannot decrypt value (wrong master key?)"},
  };
  for (const Case& c : cases) {
    auto r = box.Open(c.value);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().what(), c.err) << c.name;
  }
  auto wrong = other.Open(sealed);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().what(), "cannot decrypt value (wrong master key?)");
}

TEST(Box, KeyLength) {
  for (std::size_t n : {0u, 16u, 31u, 33u}) {
    auto b = Box::New(std::string(n, 'k'));
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().what(), "master key must be 32 bytes, got " + std::to_string(n));
  }
}

TEST(Box, ManyThreadsShareOneBox) {
  const Box box = MustBox(std::string(32, 'k'));
  std::vector<std::jthread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string text = "p" + std::to_string(t * 1000 + i);
        auto opened = box.Open(*box.Seal(text));
        if (!opened || *opened != text) ++failures;
      }
    });
  }
  threads.clear();
  EXPECT_EQ(failures.load(), 0);
}

TEST(MasterKey, CreatedOnceOwnerOnlyAndReused) {
  TempDir dir;
  const std::string p = dir.File("master.key");
  const mode_t old_umask = ::umask(0);  // the mode must not depend on it
  auto first = LoadOrCreate(p);
  ::umask(old_umask);
  ASSERT_TRUE(first) << first.error().what();

  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, (std::vector<std::string>{"master.key"})) << "no temporary file is left";

  const std::string sealed = *first->Seal("pw");
  auto second = LoadOrCreate(p);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second->Open(sealed), "pw") << "the second start reads the same key";
  auto by_hand = Box::New(*ReadFile(p));
  ASSERT_TRUE(by_hand);
  EXPECT_EQ(*by_hand->Open(sealed), "pw") << "the file is the raw key, no header";
}

TEST(MasterKey, ConcurrentStartsAgreeOnOneKey) {
  TempDir dir;
  const std::string p = dir.File("master.key");
  std::vector<Result<Box>> boxes(6, Fail("not run"));
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < boxes.size(); ++i) threads.emplace_back([&, i] { boxes[i] = LoadOrCreate(p); });
  }
  ASSERT_TRUE(boxes[0]) << boxes[0].error().what();
  const std::string sealed = *boxes[0]->Seal("same");
  for (auto& b : boxes) {
    ASSERT_TRUE(b) << b.error().what();
    EXPECT_EQ(*b->Open(sealed), "same");
  }
}

TEST(MasterKey, Errors) {
  TempDir dir;
  const std::string short_key = dir.File("short.key");
  ASSERT_TRUE(WriteFile(short_key, std::string(31, 'k'), 0600));
  auto s = LoadOrCreate(short_key);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().what(), "master key must be 32 bytes, got 31");

  const std::string folder = dir.File("a-folder");
  std::filesystem::create_directory(folder);
  auto r = LoadOrCreate(folder);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().what().starts_with("read master key: ")) << r.error().what();

  auto c = LoadOrCreate(dir.File("missing/master.key"));
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().what().starts_with("create master key: ")) << c.error().what();
}

}  // namespace
}  // namespace orvane::secrets
