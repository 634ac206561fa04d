/*
 * Opens files read-only and shares their descriptors through a small list searched by name, so a
 * repeated request skips the system calls.
 */
#include "service/transport/open_blobs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace orvo::service {

OpenBlob::~OpenBlob() {
  if (fd >= 0) ::close(fd);
}

std::shared_ptr<const OpenBlob> OpenBlobs::open(const std::string& file) {
  for (const auto& [name, blob] : m_kept) {
    if (name == file) return blob;
  }
  auto blob = std::make_shared<OpenBlob>();
  blob->fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (blob->fd < 0 && (errno == EMFILE || errno == ENFILE)) {
    // Out of descriptors: these kept ones go first.
    m_kept.clear();
    // Clearing closed only descriptors that no caller still holds, so this second try can fail
    // too.
    blob->fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  }
  struct stat st {};
  if (blob->fd < 0 || ::fstat(blob->fd, &st) != 0) return nullptr;
  blob->size = static_cast<std::uint64_t>(st.st_size);
  if (m_kept.size() < kKept) {
    m_kept.emplace_back(file, blob);
  } else {
    // With m_next at 9, slot 1 is replaced.
    m_kept[m_next++ % kKept] = {file, blob};
  }
  return blob;
}

}  // namespace orvo::service
