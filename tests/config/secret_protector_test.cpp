/*
 * Checks how a platform protector seals a secret into marked base64 text and opens it again. Each
 * test works in a temporary directory of its own, and two protectors made over the same folder
 * stand for two starts that share a key. The cases go from the round trip to damaged values, a
 * foreign key, concurrent first use and opening before a key exists; the two that rely on a key
 * file are skipped on Windows.
 */
#include <cstring>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include "client/config/secret_protector.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace orvo::config {
namespace {

namespace fs = std::filesystem;

// The sealed value with one byte of its decoded form changed: what a damaged or forged value
// looks like to the protection, beyond a mere base64 error.
std::string tamperedDecodedByte(std::string_view sealed) {
  std::string_view b64 = sealed.substr(SecretProtector::kMark.size());
  std::string bytes(b64.size(), '\0');
  std::size_t len = 0;
  EXPECT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), b64.data(),
                              b64.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  bytes.resize(len);
  // Flipping one bit keeps the length and, once encoded again, the base64 valid, so a refusal has
  // to come from the check on the content.
  bytes[len - 1] = static_cast<char>(bytes[len - 1] ^ 0x01);
  std::string out(sodium_base64_encoded_len(len, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), len,
                    sodium_base64_VARIANT_ORIGINAL);
  // The encoded length counts a terminating null, which must not end up in the value: 3 bytes need
  // 4 characters but a buffer of 5.
  out.resize(std::strlen(out.c_str()));
  return std::string(SecretProtector::kMark) + out;
}

TEST(SecretProtectorTest, SealsSoThatOnlyTheProtectionOpensIt) {
  test::TempDir dir;
  auto mine = makePlatformProtector(dir / "keys");
  const std::string sealed = mine->protect("s3cr3t-key").value();
  EXPECT_TRUE(SecretProtector::isProtected(sealed));
  EXPECT_FALSE(SecretProtector::isProtected("s3cr3t-key"));
  EXPECT_EQ(sealed.find("s3cr3t-key"), std::string::npos);
  EXPECT_NE(mine->protect("s3cr3t-key").value(), sealed) << "fresh randomness each time";
  EXPECT_EQ(mine->unprotect(sealed).value(), "s3cr3t-key");
  EXPECT_EQ(makePlatformProtector(dir / "keys")->unprotect(sealed).value(), "s3cr3t-key")
      << "a later start opens what an earlier one sealed";

  EXPECT_FALSE(mine->unprotect(std::string(SecretProtector::kMark) + "not*base64"));
  EXPECT_FALSE(mine->unprotect(SecretProtector::kMark)) << "the mark with nothing after it";
  EXPECT_FALSE(mine->unprotect(tamperedDecodedByte(sealed)));
}

// Linux keeps a key per user in a file of its own; Windows' protection is per user already.
TEST(SecretProtectorTest, ValueOfAnotherKeyIsRefused) {
  if (test::kWindows) GTEST_SKIP() << "one Windows user has one protection";
  test::TempDir dir;
  const std::string sealed = makePlatformProtector(dir / "keys")->protect("s3cr3t-key").value();
  // Sealing something first gives the other folder a key, since opening alone makes none. The
  // refusal below is then due to a different key, not a missing one.
  auto theirs = makePlatformProtector(dir / "other");
  (void)theirs->protect("x");
  EXPECT_FALSE(theirs->unprotect(sealed));
}

TEST(SecretProtectorTest, KeyFileIsPrivateAndSharedByConcurrentFirstUses) {
  if (test::kWindows) GTEST_SKIP() << "Windows keeps no key file";
  test::TempDir dir;
  const auto folder = dir / "keys";
  std::vector<std::string> sealed(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // Each thread writes only its own element and the vector is never resized, so no lock is
    // needed; i is copied because the loop goes on changing it.
    threads.emplace_back([&, i] { sealed[i] = makePlatformProtector(folder)->protect("k").value(); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(fs::status(folder / "secret.key").permissions(), fs::perms(0600));
  EXPECT_EQ(fs::file_size(folder / "secret.key"), 32u);
  auto reader = makePlatformProtector(folder);
  for (const auto& s : sealed) EXPECT_EQ(reader->unprotect(s).value(), "k");
  // The key file is the sole entry, so the racing first uses left no temporary files behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST(SecretProtectorTest, UnprotectNeverCreatesAKey) {
  test::TempDir dir;
  auto p = makePlatformProtector(dir / "keys");
  // Eighty such characters are well-formed base64 for 60 bytes, so the value is not refused merely
  // as bad encoding.
  EXPECT_FALSE(p->unprotect(std::string(SecretProtector::kMark) + std::string(80, 'A')));
  EXPECT_FALSE(fs::exists(dir / "keys" / "secret.key"));
}

}  // namespace
}  // namespace orvo::config
