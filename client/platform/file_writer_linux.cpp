#include <cerrno>
#include <cstring>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/path_text.h"
#include "client/platform/file_writer.h"

namespace orvo::platform {
namespace {

constexpr std::string_view kTempMark = ".orvo-partial-";

Error errnoError(const std::string& what, const std::filesystem::path& path) {
  return Error(what + " " + pathText(path) + ": " + std::strerror(errno), ErrorKind::Io);
}

}  // namespace

Result<FileWriter> FileWriter::create(const std::filesystem::path& destination) {
  std::error_code ec;
  std::filesystem::create_directories(destination.parent_path(), ec);
  if (ec) {
    return fail("mkdir " + pathText(destination.parent_path()) + ": " + ec.message(), ErrorKind::Io);
  }
  std::random_device random;
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::filesystem::path temp = destination.parent_path() /
                                 ("." + pathText(destination.filename()) + std::string(kTempMark) +
                                  std::to_string(random()));
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return FileWriter(destination, temp, fd);
    if (errno != EEXIST) return fail(errnoError("open", destination));
  }
  return fail("open " + pathText(destination) + ": no free temporary name", ErrorKind::Io);
}

FileWriter::FileWriter(FileWriter&& other) noexcept
    : m_destination(std::move(other.m_destination)),
      m_temp(std::move(other.m_temp)),
      m_handle(other.m_handle) {
  other.m_handle = -1;
}

FileWriter::~FileWriter() { abort(); }

void FileWriter::abort() {
  if (m_handle < 0) return;
  ::close(static_cast<int>(m_handle));
  ::unlink(m_temp.c_str());
  m_handle = -1;
}

Result<void> FileWriter::write(std::string_view chunk) {
  const int fd = static_cast<int>(m_handle);
  while (!chunk.empty()) {
    ssize_t n = ::write(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errnoError("write", m_destination));
    chunk.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> FileWriter::commit(std::uint32_t mode) {
  const int fd = static_cast<int>(m_handle);
  if (::fsync(fd) != 0) return fail(errnoError("sync", m_destination));
  if (::fchmod(fd, static_cast<mode_t>(mode & 0777)) != 0) {
    Error e = errnoError("chmod", m_destination);
    return fail(Error(e.text(), ErrorKind::Invalid));
  }
  if (::close(fd) != 0) {
    m_handle = -1;
    ::unlink(m_temp.c_str());
    return fail(errnoError("close", m_destination));
  }
  m_handle = -1;
  // rename() needs write access to the folder, not to the file it replaces: a read-only
  // installed file is replaced like any other.
  if (::rename(m_temp.c_str(), m_destination.c_str()) != 0) {
    Error e = errnoError("rename", m_destination);
    ::unlink(m_temp.c_str());
    return fail(e);
  }
  return {};
}

bool FileWriter::isLeftover(const std::filesystem::path& name) {
  const std::string n = pathText(name.filename());
  return n.starts_with('.') && n.find(kTempMark) != std::string::npos;
}

}  // namespace orvo::platform
