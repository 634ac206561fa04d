// A build machine's push request as the service reads it: the body, the release a publish names
// and the lists of blobs and chunks it asks after.

#include "service/routes/push_request.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvo;
  fuzz::quietLog();
  auto body = service::readPushBody(fuzz::text(data, size));
  if (!body) return 0;
  (void)service::textList(*body, "blobs");
  (void)service::textList(*body, "chunks");
  (void)service::pushedRelease(*body);
  return 0;
}
