#pragma once

// The one byte range of a file answer that a client may ask for (a resumed download).

#include <cstdint>
#include <string_view>

namespace orvo::service {

struct ByteRange {
  enum class Kind {
    Whole,          // no range asked, or one the service does not serve (several, or malformed)
    Part,           // bytes first..last, both inclusive
    Unsatisfiable,  // a range that starts at or beyond the end of the file
  };
  Kind kind = Kind::Whole;
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};

// Reads a Range header ("bytes=a-b", "bytes=a-", "bytes=-n") against a file of `size` bytes.
[[nodiscard]] ByteRange parseRange(std::string_view header, std::uint64_t size);

}  // namespace orvo::service
