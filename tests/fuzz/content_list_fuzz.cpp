// The content list the service serves with a release: its hosts, its token and the compressed
// forms of its files, looked up as an update looks them up.

#include "client/update/content_list.h"
#include "models/packed_form.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvo;
  fuzz::quietLog();
  const std::string_view input = fuzz::text(data, size);
  if (auto list = ContentList::parse(input)) {
    for (const auto& [hash, packed] : list->packed) {
      models::FileInfo entry{
          .path = "a", .size = static_cast<std::int64_t>(packed.form.fileSize()), .checksum = hash};
      (void)list->packedFor(entry);
      entry.size += 1;
      (void)list->packedFor(entry);
    }
  }
  // A compressed form on its own, as the service's packing reads it back.
  if (auto form = models::parsePackedForm(input)) {
    (void)models::checkPackedForm(*form, form->fileSize());
    (void)models::packedFormJson(*form);
  }
  return 0;
}
