#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "tests/support/process.h"

namespace orvo::test {

// Puts the local time in a named zone ("Europe/Berlin") for the life of the object. Linux
// switches at once. Wine fixes a process's zone when it starts, from TZ, so under Wine only the
// zone the test program was started in can be had (the Windows tests start in Europe/Berlin).
class ZoneScope {
 public:
  explicit ZoneScope(const std::string& zone) {
    const char* current = std::getenv("TZ");
    if (current) m_saved = current;
    if (kWindows) {
      m_active = m_saved == zone;
      return;
    }
    setEnvironment("TZ", zone);
    tzset();
    m_active = true;
  }
  ~ZoneScope() {
    if (kWindows) return;
    setEnvironment("TZ", m_saved);
    tzset();
  }
  ZoneScope(const ZoneScope&) = delete;
  ZoneScope& operator=(const ZoneScope&) = delete;

  // False where this platform cannot be put in the zone now.
  bool active() const { return m_active; }

 private:
  std::optional<std::string> m_saved;
  bool m_active = false;
};

}  // namespace orvo::test
