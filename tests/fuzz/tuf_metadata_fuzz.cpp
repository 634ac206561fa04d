// One document of the signed release metadata, of the role its first byte picks (root,
// timestamp, snapshot, targets), read as the launcher reads each role.

#include <array>
#include <cstdlib>

#include "base/tuf/metadata.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvo;
  if (size < 1) return 0;
  static constexpr std::array<const char*, 4> kRoles = {"root", "timestamp", "snapshot", "targets"};
  const std::string_view role = kRoles[data[0] % kRoles.size()];
  auto envelope = tuf::readEnvelope(fuzz::text(data + 1, size - 1), role);
  if (!envelope) return 0;
  if (envelope->type != role) fuzz::fault("a document was read as another role");
  // Each role's reading also gives back what it read as the document to sign again.
  if (role == "root") {
    if (auto root = tuf::Root::fromEnvelope(*envelope)) {
      (void)tuf::canonical(root->toSigned());
      for (const auto& name : kRoles) (void)root->verify(name, *envelope);
    }
  } else if (role == "timestamp") {
    if (auto t = tuf::Timestamp::fromEnvelope(*envelope)) (void)tuf::canonical(t->toSigned());
  } else if (role == "snapshot") {
    if (auto s = tuf::Snapshot::fromEnvelope(*envelope)) (void)tuf::canonical(s->toSigned());
  } else if (auto t = tuf::Targets::fromEnvelope(*envelope)) {
    for (const auto& [name, file] : t->targets) (void)file.storedName(name);
    (void)tuf::canonical(t->toSigned());
  }
  return 0;
}
