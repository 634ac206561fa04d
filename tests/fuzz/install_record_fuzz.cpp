// The install record kept in the settings folder (what each file's size, times and identity were
// when it was last hashed), read back at the next start. The first byte says whether the rest
// comes sealed with the record's header and checksum, as a record written by us would be, or as
// it is, as a damaged or tampered one would be.

#include <cstdlib>

#include "client/update/install_record.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvo;
  fuzz::quietLog();
  if (size < 1) return 0;
  const std::string_view rest = fuzz::text(data + 1, size - 1);
  const std::string text = data[0] & 1 ? InstallRecord::sealed(rest) : std::string(rest);
  static const auto file = fuzz::scratch() / "install-record";
  const InstallRecord record = InstallRecord::read(file, text);
  if (record.size() == 0) return 0;
  // What was read is written and read back whole.
  if (!record.save()) fuzz::fault("a record read could not be written");
  if (InstallRecord::load(file).size() != record.size())
    fuzz::fault("a record written reads back with other entries");
  return 0;
}
