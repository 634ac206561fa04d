// A health report's body as the service receives it, and one queued event as the launcher reads
// its queue back.

#include <cstdlib>

#include "models/health_event.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvo;
  fuzz::quietLog();
  const std::string_view text = fuzz::text(data, size);
  if (auto one = models::readHealthEvent(text)) {
    if (!models::checkHealthEvent(*one))
      fuzz::fault("an event read is one the service would refuse");
  }
  auto report = models::readHealthReport(text);
  if (!report) return 0;
  if (report->empty() || report->size() > models::kMaxHealthEvents)
    fuzz::fault("a report past its bounds was read");
  // What the launcher sends again reads as the same events.
  auto again = models::readHealthReport(models::healthReportText(*report));
  if (!again || again->size() != report->size()) fuzz::fault("a report sent again reads otherwise");
  for (std::size_t i = 0; again && i < again->size(); ++i) {
    const auto& a = (*again)[i];
    const auto& b = (*report)[i];
    if (a.kind != b.kind || a.version != b.version || a.from != b.from || a.outcome != b.outcome ||
        a.step != b.step || a.error_class != b.error_class || a.signal != b.signal ||
        a.bytes != b.bytes) {
      fuzz::fault("an event sent again reads as another");
    }
  }
  return 0;
}
