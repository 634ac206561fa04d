#pragma once

// What the launcher last hashed in one install: per file its path, the file system's facts about
// it and its SHA-256. A check takes a file's hash from here while its facts are unchanged, so an
// unchanged install is checked without reading file contents. The record only ever saves work:
// a lost or damaged one is empty, and every file is then hashed.

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/platform/files.h"
#include "base/result.h"

namespace orvo {

class InstallRecord {
 public:
  // Facts whose times lie this close to the moment a hash began may belong to a write that landed
  // in the same clock tick as the one before (FAT keeps times to 2 s): such a file is hashed again
  // next time rather than trusted.
  static constexpr std::int64_t kTimeSlackNs = 2'000'000'000;

  // The record kept in `file`. A missing, unreadable or damaged file gives an empty record.
  [[nodiscard]] static InstallRecord load(const std::filesystem::path& file);
  // The record in `text`, as load reads it from `file`.
  [[nodiscard]] static InstallRecord read(const std::filesystem::path& file, std::string_view text);
  // `lines` (one per file) as the record's file holds them, with its header and checksum.
  [[nodiscard]] static std::string sealed(std::string_view lines);
  // The record of the install in `folder`, kept in the launcher's settings folder.
  [[nodiscard]] static std::filesystem::path fileFor(const std::filesystem::path& settings_folder,
                                                     const std::filesystem::path& folder);

  explicit InstallRecord(std::filesystem::path file) : m_file(std::move(file)) {}
  InstallRecord(InstallRecord&& other) noexcept : m_file(std::move(other.m_file)), m_entries(std::move(other.m_entries)) {}

  // The hash recorded for `path` (a manifest path) when the file's facts are the recorded ones.
  [[nodiscard]] std::optional<std::string> hashOf(const std::string& path, const platform::FileFacts& facts) const;
  // Records a hash taken from content that `facts` describe. Safe from several threads.
  void put(const std::string& path, const platform::FileFacts& facts, std::string hash);
  [[nodiscard]] std::size_t size() const { return m_entries.size(); }
  // Writes the record in one step, so a crash leaves the old record or the new one.
  [[nodiscard]] Result<void> save() const;

 private:
  struct Entry {
    platform::FileFacts facts;
    std::string hash;
  };
  std::filesystem::path m_file;
  mutable std::mutex m_mutex;
  std::map<std::string, Entry> m_entries;
};

}  // namespace orvo
