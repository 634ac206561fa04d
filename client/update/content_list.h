#pragma once

// What the service says of where a release's files may be fetched by their hashes: the content
// hosts to try before it, the token they want, and the compressed form of each file that has one.
// Nothing in it needs trusting: every byte fetched through it is checked against the release's
// hashes, and a compressed form is decoded no larger than the manifest's sizes.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "models/packed_form.h"
#include "models/version_info.h"

namespace orvo {

struct ContentList {
  // A file's compressed form with where each frame starts, in the file and in the object (one
  // entry more than frames: the ends).
  struct Packed {
    models::PackedForm form;
    std::vector<std::uint64_t> at_file;
    std::vector<std::uint64_t> at_object;
  };

  std::string version;
  std::vector<std::string> hosts;  // in the order to try them
  std::string token;               // empty: content is open
  std::unordered_map<std::string, Packed> packed;  // by the file's SHA-256

  // Reads the service's answer. Refuses (ErrorKind::Invalid) one that does not parse or whose
  // hosts are not http(s) addresses; a compressed form that is not well made is left out (its
  // file is then fetched as it is), and its size is checked at use.
  [[nodiscard]] static Result<ContentList> parse(std::string_view json);

  // The compressed form of `entry`'s content that fits it; null when there is none, or when what
  // the service says does not fit the manifest (the file is then fetched as it is).
  [[nodiscard]] const Packed* packedFor(const models::FileInfo& entry) const;
};

}  // namespace orvo
