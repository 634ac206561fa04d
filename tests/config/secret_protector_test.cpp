#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/config/secret_protector.h"
#include "tests/support/temp_dir.h"

namespace orvo::config {
namespace {

namespace fs = std::filesystem;

TEST(SecretProtectorTest, SealsForItsOwnerOnly) {
  test::TempDir dir;
  auto mine = makePlatformProtector(dir / "keys");
  auto theirs = makePlatformProtector(dir / "other");

  const std::string sealed = mine->protect("s3cr3t-key").value();
  EXPECT_TRUE(SecretProtector::isProtected(sealed));
  EXPECT_FALSE(SecretProtector::isProtected("s3cr3t-key"));
  EXPECT_EQ(sealed.find("s3cr3t-key"), std::string::npos);
  EXPECT_NE(mine->protect("s3cr3t-key").value(), sealed) << "fresh nonce each time";
  EXPECT_EQ(mine->unprotect(sealed).value(), "s3cr3t-key");
  EXPECT_EQ(makePlatformProtector(dir / "keys")->unprotect(sealed).value(), "s3cr3t-key");

  (void)theirs->protect("x");
  EXPECT_FALSE(theirs->unprotect(sealed));
  EXPECT_FALSE(mine->unprotect(std::string(SecretProtector::kMark) + "not*base64"));
  std::string tampered = sealed;
  tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(mine->unprotect(tampered));
}

TEST(SecretProtectorTest, KeyFileIsPrivateAndSharedByConcurrentFirstUses) {
  test::TempDir dir;
  const auto folder = dir / "keys";
  std::vector<std::string> sealed(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] { sealed[i] = makePlatformProtector(folder)->protect("k").value(); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(fs::status(folder / "secret.key").permissions(), fs::perms(0600));
  EXPECT_EQ(fs::file_size(folder / "secret.key"), 32u);
  auto reader = makePlatformProtector(folder);
  for (const auto& s : sealed) EXPECT_EQ(reader->unprotect(s).value(), "k");
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST(SecretProtectorTest, UnprotectNeverCreatesAKey) {
  test::TempDir dir;
  auto p = makePlatformProtector(dir / "keys");
  EXPECT_FALSE(p->unprotect(std::string(SecretProtector::kMark) + std::string(80, 'A')));
  EXPECT_FALSE(fs::exists(dir / "keys" / "secret.key"));
}

}  // namespace
}  // namespace orvo::config
