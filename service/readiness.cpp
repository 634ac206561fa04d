/*
 * Answers whether the service is alive, whether it can do its work, and what its metrics are at
 * this moment. Readiness stops at the first problem and turns it into a 503, while the metrics
 * leave out what cannot be read and go on. Nothing is kept between calls: each asks the stores and
 * the signed metadata again, and the caller passes in the time.
 */
#include "service/readiness.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <string>
#include <system_error>

#include "base/logging/log.h"
#include "base/path_text.h"
#include "base/tuf/metadata.h"
#include "service/channels.h"
#include "service/tuf_repository.h"

namespace orvo::service {
namespace fs = std::filesystem;

Result<void> checkReady(Stores& stores, std::chrono::system_clock::time_point now) {
  // A probe of this process's own: several instances may ask at once over one shared folder.
  const fs::path data = stores.releases->data();
  // The process ID alone would not do: instances in separate containers can have the same one,
  // such as 1, so a random number is added.
  const fs::path probe = data / (".ready-" + std::to_string(::getpid()) + "-" +
                                 std::to_string(std::random_device{}()));
  {
    std::ofstream out(probe, std::ios::binary | std::ios::trunc);
    out << "ready\n";
    out.flush();
    if (!out) {
      std::error_code ec;
      fs::remove(probe, ec);
      return fail("the data folder " + pathText(data) + " cannot be written", ErrorKind::Io);
    }
  }
  std::error_code ec;
  fs::remove(probe, ec);
  if (ec)
    return fail("the data folder " + pathText(data) + " cannot be written: " + ec.message(),
                ErrorKind::Io);
  if (auto names = stores.releases->targetNames(); !names) {
    return fail(wrap("the releases cannot be read: ", names.error()));
  }
  auto expiries = TufRepository(data).expiries();
  if (!expiries) return fail(wrap("the signed metadata cannot be read: ", expiries.error()));
  for (const auto& [role, expires] : *expiries) {
    // A role that expires exactly at `now` already counts as expired.
    if (expires <= now)
      return fail("the signed metadata has expired (" + role + ")", ErrorKind::Untrusted);
  }
  return {};
}

// Touches neither stores nor disk, so it still answers 200 while readyAnswer gives 503.
CheckAnswer healthAnswer() { return {200, "ok\n"}; }

CheckAnswer readyAnswer(Stores& stores, std::chrono::system_clock::time_point now) {
  auto ready = checkReady(stores, now);
  if (!ready) {
    log::warn("Not ready").err(ready.error());
    return {503, "not ready: " + ready.error().text() + "\n"};
  }
  return {200, "ready\n"};
}

Metrics::Now metricsNow(Stores& stores, std::size_t connections,
                        std::chrono::system_clock::time_point now) {
  Metrics::Now out{.connections = connections};
  if (auto names = stores.releases->targetNames()) {
    for (const auto& target : *names) {
      auto channels = stores.releases->channels(target);
      // Also skips the target's release count below, so a target with unreadable channels is
      // missing from both lists.
      if (!channels) continue;
      for (const auto& c : **channels) {
        out.rollouts.push_back({target, c.name, c.current, c.percent, c.paused});
      }
      if (auto versions = stores.releases->publishedVersions(target)) {
        Metrics::Now::Published p{.target = target, .releases = versions->size()};
        for (const auto& [version, when] : *versions) {
          // A time that cannot be parsed does not affect `newest`, though its release is still
          // counted in `releases`.
          if (auto at = tuf::parseTime(when)) {
            p.newest = std::max(p.newest, static_cast<double>(at->time_since_epoch().count()));
          }
        }
        out.published.push_back(std::move(p));
      }
    }
  }
  if (auto expiries = TufRepository(stores.releases->data()).expiries()) {
    for (const auto& [role, expires] : *expiries) {
      // Negative once a role has expired: one that ran out a minute ago gives -60.
      out.expires_in[role] = std::chrono::duration<double>(expires - now).count();
    }
  }
  return out;
}

}  // namespace orvo::service
