// The launcher's check of the signed release information against a repository made here, one
// fault at a time: what each rule of the check stops must be refused, naming why, and what was
// trusted before must stay trusted.

#include "client/update/release_trust.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "base/sha256.h"
#include "base/tuf/keys.h"
#include "base/tuf/metadata.h"
#include "tests/support/temp_dir.h"

namespace orvo {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Taken once and in whole seconds. Expiry times and the clocks given to the trust are offsets from
// it, so a test can land exactly on an expiry however long it runs.
const tuf::Time kStart = std::chrono::floor<std::chrono::seconds>(tuf::Clock::now());

tuf::SigningKey newKey() {
  return tuf::SigningKey::generate().value();
}

// A repository of the four roles, each signed by keys of its own, served from memory.
struct Repository {
  // No key is shared between roles, so a signature made with another role's key can be told from a
  // valid one. Root has two keys because its threshold is 2.
  tuf::SigningKey root1 = newKey(), root2 = newKey(), targets_key = newKey(),
                  snapshot_key = newKey(), timestamp_key = newKey();
  std::map<std::string, std::string> files;
  tuf::Root root;
  std::string root_text;

  // Builds and signs root version 1, then publishes version 1 of the other roles. The root goes to
  // the launcher as `root_text` and not into `files`, so a request for a newer root finds nothing
  // until a test adds one.
  Repository() {
    root = tuf::Root{.version = 1, .expires = kStart + 365 * 24h};
    root.roles["root"] = {.threshold = 2};
    for (const auto* k : {&root1, &root2}) {
      root.keys.emplace(k->id(), k->publicKey());
      root.roles["root"].keyids.push_back(k->id());
    }
    for (const auto& [role, key] :
         std::map<std::string, const tuf::SigningKey*>{{"targets", &targets_key},
                                                       {"snapshot", &snapshot_key},
                                                       {"timestamp", &timestamp_key}}) {
      root.keys.emplace(key->id(), key->publicKey());
      // One key and a threshold of 1, so a single signature by that key is enough for each of
      // these roles.
      root.roles[role] = {{key->id()}, 1};
    }
    root_text = tuf::writeEnvelope(root.toSigned(), {&root1, &root2}).value();
    publish(1);
  }

  std::string targets(std::int64_t version, tuf::Time expires) const {
    tuf::Targets t{.version = version, .expires = expires};
    // The same target in every version, ten bytes long, so the tests can check the same content
    // before and after a refresh.
    t.targets["tolvenar/1.0/version.json"] = {.length = 10, .sha256 = sha256Hex("0123456789")};
    return tuf::writeEnvelope(t.toSigned(), {&targets_key}).value();
  }
  std::string snapshot(std::int64_t version, const std::string& targets_text,
                       std::int64_t targets_version, tuf::Time expires) const {
    tuf::Snapshot s{.version = version, .expires = expires};
    // Describes the exact text of the targets file by length and hash, so that text must be final
    // before the snapshot is made.
    s.meta["targets.json"] = {.version = targets_version,
                              .length = static_cast<std::int64_t>(targets_text.size()),
                              .sha256 = sha256Hex(targets_text)};
    return tuf::writeEnvelope(s.toSigned(), {&snapshot_key}).value();
  }
  std::string timestamp(std::int64_t version, const std::string& snapshot_text,
                        std::int64_t snapshot_version, tuf::Time expires,
                        const tuf::SigningKey* key = nullptr) const {
    tuf::Timestamp t{.version = version,
                     .expires = expires,
                     .snapshot = {.version = snapshot_version,
                                  .length = static_cast<std::int64_t>(snapshot_text.size()),
                                  .sha256 = sha256Hex(snapshot_text)}};
    // A test may pass another role's key to get a timestamp that is sound but for its signature.
    // Null means the proper key.
    return tuf::writeEnvelope(t.toSigned(), {key ? key : &timestamp_key}).value();
  }
  // Version `v` of each role, fresh for a day and more.
  void publish(std::int64_t v) {
    // The order matters: the snapshot holds the hash of the targets text and the timestamp that of
    // the snapshot text.
    const std::string t = targets(v, kStart + 90 * 24h);
    const std::string s = snapshot(v, t, v, kStart + 7 * 24h);
    files[std::to_string(v) + ".targets.json"] = t;
    files[std::to_string(v) + ".snapshot.json"] = s;
    // The timestamp has no version in its name, so each publish replaces it, while the numbered
    // files of earlier versions stay in place.
    files["timestamp.json"] = timestamp(v, s, v, kStart + 24h);
  }
};

class ReleaseTrustTest : public ::testing::Test {
 protected:
  std::unique_ptr<ReleaseTrust> open() {
    auto trust = ReleaseTrust::create(
        {.built_in_root = repo.root_text,
         .folder = dir / "tuf",
         .fetch = [this](const std::string& name, std::size_t limit) -> Result<std::string> {
           auto it = repo.files.find(name);
           // NotFound is also the answer for a root version that does not exist, which is the
           // normal case in a repository whose root has not changed.
           if (it == repo.files.end()) return fail("no " + name, ErrorKind::NotFound);
           if (it->second.size() > limit) return fail("too large", ErrorKind::Invalid);
           return it->second;
         },
         .now = [this] { return now; }});
    EXPECT_TRUE(trust) << trust.error().text();
    return std::move(*trust);
  }

  test::TempDir dir;
  Repository repo;
  // The trust reads this through its `now` callback, so a test can move time forward after `open`.
  tuf::Time now = kStart;
};

// Each fault comes after a first refresh that trusted version 1.
TEST_F(ReleaseTrustTest, EachRuleOfTheCheckRefusesWhatItIsThereFor) {
  // `make` alters the repository or the clock after the first refresh; `refusal` is text the
  // resulting error must contain, so a refusal for some other reason fails the test.
  struct Fault {
    const char* name;
    std::function<void(Repository&, tuf::Time& now)> make;
    const char* refusal;
  };
  const Fault faults[] = {
      {"a timestamp signed by a key the root names for another role",
       [](Repository& r, tuf::Time&) {
         const std::string s = r.files.at("1.snapshot.json");
         // Version, expiry and the snapshot's hash are all in order, which leaves the signature as
         // the sole fault. The targets key is in the root, but not under the timestamp role, so it
         // counts as 0 of 1.
         r.files["timestamp.json"] = r.timestamp(2, s, 1, kStart + 24h, &r.targets_key);
       },
       "(timestamp) is not signed by enough trusted keys: signed by 0 of the 1"},
      {"a new root signed twice by one of the two keys it needs",
       [](Repository& r, tuf::Time&) {
         tuf::Root next = r.root;
         next.version = 2;
         // Two signatures by the same key count once, giving 1 of the 2 that root needs.
         r.files["2.root.json"] = tuf::writeEnvelope(next.toSigned(), {&r.root1, &r.root1}).value();
       },
       "signed by 1 of the 2 keys root needs"},
      {"a new root with new keys that did not sign it",
       [](Repository& r, tuf::Time&) {
         tuf::Root next = r.root;
         next.version = 2;
         const tuf::SigningKey n1 = newKey(), n2 = newKey();
         // The next root names two new keys for its root role. Both old keys sign it, so the old
         // root's threshold is met, but neither new key does, so it falls short of its own.
         next.roles["root"].keyids.clear();
         for (const auto* k : {&n1, &n2}) {
           next.keys.emplace(k->id(), k->publicKey());
           next.roles["root"].keyids.push_back(k->id());
         }
         r.files["2.root.json"] = tuf::writeEnvelope(next.toSigned(), {&r.root1, &r.root2}).value();
       },
       "not signed by enough of its own keys"},
      {"a timestamp at its very second of expiry",
       [](Repository& r, tuf::Time& now) {
         const std::string s = r.files.at("1.snapshot.json");
         r.files["timestamp.json"] = r.timestamp(2, s, 1, kStart + 1h);
         // The clock equals the expiry to the second: a file is already expired at that moment,
         // not one second after it.
         now = kStart + 1h;
       },
       "(timestamp) expired on "},
      {"the trusted timestamp served again once it expired (a freeze)",
       [](Repository&, tuf::Time& now) { now = kStart + 25h; }, "(timestamp) expired on "},
      {"a snapshot of the length the timestamp names but not its hash",
       [](Repository& r, tuf::Time&) {
         // Another snapshot 2, its expiry a second later: the same length, another hash.
         const std::string t = r.files.at("1.targets.json");
         const std::string named = r.snapshot(2, t, 1, kStart + 7 * 24h);
         r.files["2.snapshot.json"] = r.snapshot(2, t, 1, kStart + 7 * 24h + 1s);
         // Equal sizes prove that a length check alone would let the swapped file through, so the
         // hash is what must refuse it.
         ASSERT_EQ(named.size(), r.files["2.snapshot.json"].size());
         r.files["timestamp.json"] = r.timestamp(2, named, 2, kStart + 24h);
       },
       "2.snapshot.json"},
      {"targets of the length the snapshot names but not their hash",
       [](Repository& r, tuf::Time&) {
         const std::string named = r.targets(2, kStart + 90 * 24h);
         r.files["2.targets.json"] = r.targets(2, kStart + 90 * 24h + 1s);
         ASSERT_EQ(named.size(), r.files["2.targets.json"].size());
         // Snapshot and timestamp agree with each other and with `named`, so the check gets as far
         // as the targets file before it finds a mismatch.
         const std::string s = r.snapshot(2, named, 2, kStart + 7 * 24h);
         r.files["2.snapshot.json"] = s;
         r.files["timestamp.json"] = r.timestamp(2, s, 2, kStart + 24h);
       },
       "2.targets.json"},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.name);
    // Each fault gets its own folder, repository and clock, so no trusted state carries over. They
    // are declared before `trust` because its callbacks hold references to them.
    test::TempDir here;
    Repository r;
    tuf::Time clock = kStart;
    auto trust = ReleaseTrust::create(
        {.built_in_root = r.root_text,
         .folder = here / "tuf",
         .fetch = [&r](const std::string& name, std::size_t limit) -> Result<std::string> {
           auto it = r.files.find(name);
           if (it == r.files.end()) return fail("no " + name, ErrorKind::NotFound);
           if (it->second.size() > limit) return fail("too large", ErrorKind::Invalid);
           return it->second;
         },
         .now = [&clock] { return clock; }});
    ASSERT_TRUE(trust) << trust.error().text();
    // Puts version 1 in the trusted state, which the last two checks of this loop need in order to
    // show that a refusal leaves it alone.
    auto first = (*trust)->refresh();
    ASSERT_TRUE(first) << first.error().text();
    f.make(r, clock);
    auto refreshed = (*trust)->refresh();
    ASSERT_FALSE(refreshed) << "accepted";
    EXPECT_THAT(refreshed.error().text(), HasSubstr(f.refusal));
    EXPECT_EQ((*trust)->rootVersion(), 1);
    // Holds for the faults that move the clock as well: the refresh is refused as expired, yet the
    // targets trusted earlier still vouch for this content.
    EXPECT_TRUE((*trust)->checkTarget("tolvenar/1.0/version.json", "0123456789"));
  }
}

// The untouched repository is taken, and its next version too: the faults above are refused for
// what they are, not because anything new would be.
TEST_F(ReleaseTrustTest, AnHonestRepositoryIsTrustedVersionAfterVersion) {
  auto trust = open();
  ASSERT_TRUE(trust->refresh());
  repo.publish(2);
  // Version 2's timestamp runs until a day after `kStart`, so two hours on it is still fresh.
  now = kStart + 2h;
  auto second = trust->refresh();
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_TRUE(trust->checkTarget("tolvenar/1.0/version.json", "0123456789"));
  // The same ten digits in reverse: the length matches the signed one, so the hash has to tell
  // them apart.
  EXPECT_FALSE(trust->checkTarget("tolvenar/1.0/version.json", "9876543210"));
}

}  // namespace
}  // namespace orvo
