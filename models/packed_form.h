#pragma once

// The compressed form of a release file, as the service publishes it beside the file: one object
// of its own (named by its own SHA-256, so any cache may keep it) that holds the file's chunks in
// order, each as one zstd frame, or as its plain bytes where compressing it saved too little. A
// launcher fetches whole runs of frames and decodes each on its own, so the frames a player lacks
// can be fetched without the ones before them.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace orvo::models {

struct PackedFrame {
  std::uint32_t stored = 0;  // bytes in the object; equal to `size` for a chunk kept plain
  std::uint32_t size = 0;    // bytes of the file it decodes to
  [[nodiscard]] bool plain() const { return stored == size; }
};

struct PackedForm {
  std::string object;  // SHA-256 of the object
  std::vector<PackedFrame> frames;

  [[nodiscard]] std::uint64_t storedSize() const;
  [[nodiscard]] std::uint64_t fileSize() const;
};

// A chunk is stored compressed only when that saves at least this share of its bytes.
inline constexpr double kPackedSavingMinimum = 0.05;

// Checks what a service says of a file of `file_size` bytes: frames that add up to the file, none
// larger than a chunk may be, each compressed one at least kPackedSavingMinimum smaller than its
// chunk, a well-formed object name. ErrorKind::Invalid names what is wrong.
[[nodiscard]] Result<void> checkPackedForm(const PackedForm& form, std::uint64_t file_size);

// As JSON text: {"object": "<sha256>", "frames": [[stored, size], ...]}.
[[nodiscard]] std::string packedFormJson(const PackedForm& form);
[[nodiscard]] Result<PackedForm> parsePackedForm(std::string_view json);
[[nodiscard]] Result<PackedForm> packedFormFromJson(const nlohmann::json& json);

}  // namespace orvo::models
