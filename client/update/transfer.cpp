/*
 * Feeds one file's bytes to a running SHA-256 and to the disk writer in the same order, so that
 * the digest speaks for what the file holds. resume() comes first, as it sets the starting hash
 * and byte count; take() and takeReused() then append, and digest() closes the hash. restart()
 * sets hash, digest and counts back along with the file.
 */
#include "client/update/transfer.h"

#include <algorithm>
#include <thread>

#include "base/logging/log.h"

namespace orvo {

Transfer::Transfer(platform::FileWriter writer, const models::FileInfo& entry,
                   TransferControls controls)
    : m_writer(std::move(writer)), m_entry(entry), m_controls(std::move(controls)) {}

Result<void> Transfer::resume() {
  auto have = static_cast<std::int64_t>(m_writer.resumedSize());
  Result<void> prepared = have > m_entry.size ? m_writer.restart() : Result<void>{};
  if (prepared && have > m_entry.size) have = 0;
  // The hash's running state is not kept between updates, so the old bytes pass through it before
  // new ones follow; otherwise the digest would cover the new part alone.
  if (prepared && have > 0)
    prepared = m_writer.readBack([&](std::string_view bytes) { m_hash->update(bytes); });
  if (!prepared) {
    m_writer.abort();
    log::error("Error saving file").err(prepared.error()).str("file", m_entry.path);
    return prepared;
  }
  // A file received whole before the update was cut off needs nothing more than its check.
  if (have > 0 && have == m_entry.size) {
    // digest() also sets m_digest, so a match leaves complete() true. On a mismatch the digest and
    // the finished hash are both replaced before the file is filled again from zero. An entry of
    // size 0 skips this check.
    if (digest() != m_entry.checksum) {
      if (auto r = m_writer.restart(); !r) return r;
      m_hash.emplace();
      m_digest.reset();
      have = 0;
    }
  }
  m_held = m_received = have;
  if (m_controls.meter) m_controls.meter->kept(have);
  return {};
}

bool Transfer::stopped() const {
  return cancelled() || (m_controls.halt && m_controls.halt->load());
}

Result<void> Transfer::take(std::string_view bytes, std::int64_t wire) {
  const auto size = static_cast<std::int64_t>(bytes.size());
  if (wire < 0) wire = size;
  m_received += size;
  // A file larger than its entry says is not what the manifest promised (an empty one included).
  if (m_received > m_entry.size) {
    // With a size of 100 and 90 received, 20 more bytes make 110 and fail here, before they are
    // hashed or written.
    return fail("download of " + m_entry.path + " is larger than its manifest size " +
                    std::to_string(m_entry.size),
                ErrorKind::Invalid);
  }
  m_hash->update(bytes);
  auto written = m_writer.write(bytes);
  if (!written) m_write_error = written.error();
  if (m_controls.meter) {
    const auto now = UpdateMeter::Clock::now();
    m_controls.meter->fetched(size, now);
    m_controls.meter->onWire(wire);
    if (m_controls.meter->due(now) && m_controls.status) m_controls.status(*m_controls.meter);
  }
  if (written && stopped()) return fail("Update cancelled");
  if (written && m_controls.pace) {
    // Waits in steps, so that Cancel is heard while the limit holds a transfer back.
    // The limit is the player's network's: what the bytes took on it counts.
    auto wait = m_controls.pace->book(wire, RatePace::Clock::now());
    // A wait of 250 ms sleeps 100, 100 and 50. A stop ends the loop early, but this call still
    // succeeds; the next one reports the stop.
    while (wait > RatePace::Clock::duration::zero() && !stopped()) {
      const auto step =
          std::min<RatePace::Clock::duration>(wait, std::chrono::milliseconds(100));
      std::this_thread::sleep_for(step);
      wait -= step;
    }
  }
  return written;
}

// Reused bytes cross no network, so neither onWire() nor the pace hears of them.
Result<void> Transfer::takeReused(std::string_view bytes) {
  const auto size = static_cast<std::int64_t>(bytes.size());
  m_received += size;
  m_hash->update(bytes);
  if (auto written = m_writer.write(bytes); !written) {
    m_write_error = written.error();
    return written;
  }
  m_reused += size;
  if (m_controls.meter) {
    m_controls.meter->reused(size);
    if (m_controls.meter->due(UpdateMeter::Clock::now()) && m_controls.status)
      m_controls.status(*m_controls.meter);
  }
  if (stopped()) return fail("Update cancelled");
  return {};
}

bool Transfer::ask() {
  if (m_controls.meter) {
    if (m_controls.meter->due(UpdateMeter::Clock::now()) && m_controls.status)
      m_controls.status(*m_controls.meter);
  }
  return stopped();
}

Result<void> Transfer::restart(std::int64_t uncounted) {
  m_hash.emplace();
  m_digest.reset();
  m_received = 0;
  m_reused = 0;
  // A negative kept() takes the bytes back out of the progress, while the fetched total and the
  // rate stay as they were.
  if (m_controls.meter) m_controls.meter->kept(-uncounted);
  return m_writer.restart();
}

const std::string& Transfer::digest() {
  if (!m_digest) m_digest = m_hash->hexDigest();
  return *m_digest;
}

}  // namespace orvo
