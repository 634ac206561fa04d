// A crash report's body as the service receives it.

#include <cstdlib>

#include "models/crash_report.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvo;
  fuzz::quietLog();
  auto report = models::crashReportFromJson(fuzz::text(data, size));
  if (!report) return 0;
  // What the launcher sends is read back as the same report.
  auto again = models::crashReportFromJson(models::toJsonText(*report));
  if (!again || again->log != report->log || again->target != report->target ||
      again->version != report->version) {
    fuzz::fault("a report sent again reads as another");
  }
  return 0;
}
