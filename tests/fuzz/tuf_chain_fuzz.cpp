// The launcher's whole check of the signed release metadata, from a trusted root through a new
// root, the timestamp, the snapshot and the targets, to the releases they name.
//
// The input's first byte picks how the rest is served; the rest is cut at "\n--\n" into the
// timestamp, the snapshot, the targets, a second root, and a manifest the service offers.
// Signed, each piece is taken as the document's signed part and signed here with the role's key
// of the trusted root, so that the fuzzer reaches past the signatures to the versions, expiries
// and names; with the lengths and hashes filled in, it reaches past the hash checks too.

#include <sodium.h>

#include <cstdlib>
#include <map>
#include <optional>

#include "base/json_read.h"
#include "base/sha256.h"
#include "base/tuf/keys.h"
#include "base/tuf/metadata.h"
#include "client/update/release_trust.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using namespace orvo;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::uint8_t kSigned = 1;
constexpr std::uint8_t kHashesFilled = 2;
constexpr std::uint8_t kNewRoot = 4;

// The same four keys in every run, so that a kept input means the same thing again.
struct Keys {
  std::map<std::string, tuf::SigningKey> by_role;
  std::string root_text;

  Keys() {
    const std::array<const char*, 4> roles = {"root", "targets", "snapshot", "timestamp"};
    tuf::Root root{.version = 1, .expires = tuf::Time(std::chrono::seconds(4102444800))};  // 2100
    for (std::size_t i = 0; i < roles.size(); ++i) {
      unsigned char seed[crypto_sign_SEEDBYTES];
      std::fill(std::begin(seed), std::end(seed), static_cast<unsigned char>(i + 1));
      unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
      if (sodium_init() < 0 || crypto_sign_seed_keypair(pk, sk, seed) != 0)
        fuzz::fault("no key could be made");
      const auto file = fuzz::scratch() / (std::string(roles[i]) + ".key");
      char public_hex[2 * sizeof pk + 1], seed_hex[2 * sizeof seed + 1];
      sodium_bin2hex(public_hex, sizeof public_hex, pk, sizeof pk);
      sodium_bin2hex(seed_hex, sizeof seed_hex, seed, sizeof seed);
      json key = {
          {"keytype", "ed25519"},
          {"scheme", "ed25519"},
          {"keyval", {{"public", public_hex}, {"private", seed_hex}}}};
      fuzz::writeFile(file, key.dump());
      auto loaded = tuf::SigningKey::load(file);
      if (!loaded) fuzz::fault("a key written could not be read");
      root.keys.emplace(loaded->id(), loaded->publicKey());
      root.roles[roles[i]] = {{loaded->id()}, 1};
      by_role.emplace(roles[i], std::move(*loaded));
    }
    root_text = sign(root.toSigned(), "root").value();
  }


  [[nodiscard]] Result<std::string> sign(const json& part, const std::string& role) const {
    return tuf::writeEnvelope(part, {&by_role.at(role)});
  }
  // A new root is signed by every key here: the old root's and whichever the new one names.
  [[nodiscard]] Result<std::string> signAll(const json& part) const {
    std::vector<const tuf::SigningKey*> all;
    for (const auto& [role, key] : by_role) all.push_back(&key);
    return tuf::writeEnvelope(part, all);
  }
};

// What names `file` in `part` ("meta" of a timestamp or a snapshot) gets its true length and hash.
void fillIn(json& part, const char* file, const std::string& text) {
  if (!part.is_object() || !part.contains("meta") || !part["meta"].is_object()) return;
  json& meta = part["meta"];
  if (!meta.contains(file) || !meta[file].is_object()) return;
  meta[file]["length"] = text.size();
  meta[file]["hashes"] = {{"sha256", sha256Hex(text)}};
}

std::string served(std::string_view piece, std::uint8_t mode, const Keys& keys,
                   const std::string& role, const char* names = nullptr,
                   const std::string* named = nullptr) {
  if (!(mode & kSigned)) return std::string(piece);
  auto part = readJson(piece);
  if (!part) return std::string(piece);
  if ((mode & kHashesFilled) && names) fillIn(*part, names, *named);
  auto text = role == "root" ? keys.signAll(*part) : keys.sign(*part, role);
  return text ? *text : std::string(piece);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quietLog();
  if (size < 1) return 0;
  static const Keys keys;
  const std::uint8_t mode = data[0];
  auto parts = fuzz::pieces(fuzz::text(data + 1, size - 1));
  parts.resize(5);

  const std::string targets = served(parts[2], mode, keys, "targets");
  const std::string snapshot = served(parts[1], mode, keys, "snapshot", "targets.json", &targets);
  const std::string timestamp =
      served(parts[0], mode, keys, "timestamp", "snapshot.json", &snapshot);
  const std::optional<std::string> root2 =
      mode & kNewRoot ? std::optional(served(parts[3], mode, keys, "root")) : std::nullopt;

  static const fs::path folder = fuzz::scratch() / "tuf";
  fuzz::clearFolder(folder);
  auto trust = ReleaseTrust::create(
      {.built_in_root = keys.root_text,
       .folder = folder,
       .fetch = [&](const std::string& name, std::size_t limit) -> Result<std::string> {
         const std::string* text = nullptr;
         if (name == "2.root.json" && root2) text = &*root2;
         if (name == "timestamp.json") text = &timestamp;
         if (name.ends_with(".snapshot.json")) text = &snapshot;
         if (name.ends_with(".targets.json")) text = &targets;
         if (!text) return fail("no " + name, ErrorKind::NotFound);
         if (text->size() > limit) return fail(name + " is too long", ErrorKind::Invalid);
         return *text;
       },
       .now = [] { return tuf::Time(std::chrono::seconds(1798761600)); }});  // 2027-01-01
  if (!trust) return 0;
  if (!(*trust)->refresh()) return 0;
  const std::string manifest(parts[4]);
  (void)(*trust)->checkOffered("tolvenar", "live", manifest);
  (void)(*trust)->checkOffered("tolvenar", "beta", manifest);
  (void)(*trust)->checkTarget("tolvenar/1.0/version.json", manifest);
  (void)(*trust)->contentHosts("tolvenar", "1.0");
  const std::string blob = sha256Hex(manifest);
  if ((*trust)->namesChunkIndex(blob)) (void)(*trust)->checkChunkIndex(blob, manifest);
  return 0;
}
