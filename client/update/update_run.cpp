/*
 * Drives a list of files through receiving and committing on several threads while the progress
 * texts keep the order of the list. Each worker claims the next index, receives that file and
 * pushes it to the committer, which calls back into put(). Failed receives and finished commits
 * both end in finish(), which marks the slot and lets sendTexts() move on. One mutex guards the
 * slots, the counters and the first failure, and it is released during the slow stages.
 */
#include "client/update/update_run.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>

#include "base/logging/log.h"
#include "client/update/committer.h"

namespace orvo {
namespace {

class Run {
 public:
  Run(const std::vector<models::FileInfo>& files, const std::atomic<bool>& cancel,
      std::atomic<bool>& halt, const UpdateStages& stages)
      : m_files(files), m_cancel(cancel), m_halt(halt), m_stages(stages), m_slots(files.size()) {}

  Result<void> run(std::size_t parallel) {
    {
      // This scope ends the committer before the results below are read without the lock. The
      // workers push into it, so they are joined first.
      Committer committer([this](Committer::Received& r) { put(r); });
      std::vector<std::thread> workers;
      // Starts at 1 because the calling thread is a worker too: with `parallel` 4, three threads
      // are added.
      for (std::size_t t = 1; t < parallel; ++t)
        workers.emplace_back([&] { receiveFiles(committer); });
      receiveFiles(committer);
      for (auto& w : workers) w.join();
    }
    if (m_failure) return fail(*m_failure);
    // A Cancel that came once every file was in place changes nothing: the update completes.
    if (m_next_text < m_files.size()) return fail("Update cancelled");
    return {};
  }

 private:
  struct Slot {
    bool started = false;
    bool finished = false;
    bool failed = false;
  };

  void receiveFiles(Committer& committer) {
    for (;;) {
      std::size_t i;
      {
        std::lock_guard lock(m_mutex);
        // Tested under the same lock that claims the index, so no two workers get the same file
        // and none is claimed after a recorded failure.
        if (m_next_file >= m_files.size() || m_failure || m_cancel || m_halt) return;
        i = m_next_file++;
        m_slots[i].started = true;
        sendTexts();
      }
      auto received = m_stages.receive(i);
      if (!received) {
        std::lock_guard lock(m_mutex);
        finish(i, fail(received.error()));
        continue;
      }
      committer.push({i, std::move(*received)});
    }
  }

  void put(Committer::Received& r) {
    Result<void> done;
    {
      std::lock_guard lock(m_mutex);
      // After a failure, a checked file waits whole for the next update, which only checks it.
      if (m_failure) {
        r.writer.keep();
        done = fail("stopped because another file of the update failed");
      }
    }
    if (done) done = m_stages.commit(r.index, r.writer);
    std::lock_guard lock(m_mutex);
    finish(r.index, done);
  }

  // Holds m_mutex.
  void finish(std::size_t i, const Result<void>& r) {
    m_slots[i].finished = true;
    if (!r) {
      m_slots[i].failed = true;
      // The first failure is the update's; those it stopped are not.
      if (!m_failure && !m_halt) m_failure = r.error();
      m_halt = true;
    }
    sendTexts();
  }

  // Holds m_mutex.
  void sendTexts() {
    // If files 0 and 1 are under way and 1 finishes first, nothing new is sent. Once 0 finishes,
    // its "DONE!", then 1's name and "DONE!" go out together.
    while (m_next_text < m_files.size() && m_slots[m_next_text].started) {
      if (!m_named) {
        m_stages.emit(m_files[m_next_text].path + "... ");
        m_named = true;
      }
      // A failed file holds m_next_text in place, so no text of a later file follows.
      if (!m_slots[m_next_text].finished || m_slots[m_next_text].failed) return;
      m_stages.emit("DONE!\n");
      log::debug("File updated successfully").str("file", m_files[m_next_text].path);
      ++m_next_text;
      m_named = false;
    }
  }

  const std::vector<models::FileInfo>& m_files;
  const std::atomic<bool>& m_cancel;
  std::atomic<bool>& m_halt;
  const UpdateStages& m_stages;
  std::mutex m_mutex;
  std::vector<Slot> m_slots;
  std::size_t m_next_file = 0;
  std::size_t m_next_text = 0;
  bool m_named = false;  // the name of file m_next_text has been sent
  std::optional<Error> m_failure;
};

}  // namespace

Result<void> runUpdate(const std::vector<models::FileInfo>& files, std::size_t parallel,
                       const std::atomic<bool>& cancel, std::atomic<bool>& halt,
                       const UpdateStages& stages) {
  Run run(files, cancel, halt, stages);
  return run.run(std::max<std::size_t>(parallel, 1));
}

}  // namespace orvo
