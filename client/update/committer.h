#pragma once

// The last stage of an update: received, checked files put in place on a thread of their own
// while the transfers go on. The files waiting at one moment are handed to the disk together
// (one journal commit instead of one wait per file), then each is flushed and put in place.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/platform/file_writer.h"

namespace orvo {

class Committer {
 public:
  struct Received {
    std::size_t index;  // in the update's list of files
    platform::FileWriter writer;
  };
  // Received files that may wait at once; each holds a file handle, not its bytes.
  static constexpr std::size_t kMaxWaiting = 32;

  // `put` puts one received file in place (or keeps it for later); it runs on the committer's
  // thread, in the order the files were handed over, after their batch's flush has begun.
  explicit Committer(std::function<void(Received&)> put);
  // Waits for every file handed over (finish()).
  ~Committer();
  Committer(const Committer&) = delete;
  Committer& operator=(const Committer&) = delete;

  // Hands a file over; waits while kMaxWaiting are waiting. Thread-safe.
  void push(Received received);
  // No more files come: returns once every one handed over was put.
  void finish();

 private:
  void run();
  // Flushes a batch's files to the disk at once, from several threads.
  static void syncTogether(std::vector<Received>& batch);

  std::function<void(Received&)> m_put;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::deque<Received> m_waiting;
  bool m_done = false;
  std::thread m_thread;
};

}  // namespace orvo
