#pragma once

// Blobs as file answers send them: open descriptors kept per thread, and one answer in progress.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace orvo::service {

struct OpenBlob {
  int fd = -1;
  std::uint64_t size = 0;
  OpenBlob() = default;
  OpenBlob(const OpenBlob&) = delete;
  OpenBlob& operator=(const OpenBlob&) = delete;
  ~OpenBlob();
};

// A blob never changes once stored, so one open descriptor serves every answer for it while it
// is kept: an answer then costs no open, stat and close. A few per thread (so no lock), the
// oldest making room; one still being sent stays open until its last answer ends.
class OpenBlobs {
 public:
  // Null, with errno set, when the blob cannot be opened.
  std::shared_ptr<const OpenBlob> open(const std::string& file);

 private:
  static constexpr std::size_t kKept = 8;
  std::vector<std::pair<std::string, std::shared_ptr<const OpenBlob>>> m_kept;
  std::size_t m_next = 0;
};

// One file answer in progress.
struct FileTransfer {
  std::shared_ptr<const OpenBlob> blob;
  std::uint64_t offset = 0;  // the next byte to send
  std::uint64_t first = 0;   // the first the answer sends
  std::uint64_t size = 0;
  std::string head;  // the answer's header, sent before the first byte of the file
  std::size_t head_sent = 0;
};

}  // namespace orvo::service
