/*
 * Fetches a byte range of a file, using the compressed object for the whole frames inside the
 * range and the plain content for the edges. The parts, up to three, run one after another,
 * because the transfer takes its bytes in order. One failing part ends the fetch with its error.
 */
#include "client/update/content_fetch.h"

#include <algorithm>
#include <span>

#include "client/update/frame_decoder.h"

namespace orvo {

Result<void> fetchContent(const ContentSource& source, Transfer& transfer, std::uint64_t first, std::uint64_t end,
                          std::set<std::size_t>& served) {
  if (first >= end) return {};
  const models::FileInfo& entry = transfer.entry();
  const auto size = static_cast<std::uint64_t>(entry.size);
  const auto stopped = [&] { return transfer.ask(); };
  const auto plain = [&](std::uint64_t from, std::uint64_t to) {
    return source.hosts.fetch(entry.checksum, size, from, to,
                              [&](std::string_view bytes) { return transfer.take(bytes); }, stopped, served);
  };
  const ContentList::Packed* packed = source.list.packedFor(entry);
  if (!packed) return plain(first, end);

  // The whole frames inside [first, end): k up to j.
  const auto& frames = packed->form.frames;
  const auto& at_file = packed->at_file;
  const auto& at_object = packed->at_object;
  // k is the first frame boundary at or after first, j the last at or before end. With boundaries
  // 0, 100, 200, 300 and the range 50 to 250, k is 1 and j is 2: 50 to 100 comes plain, 100 to 200
  // packed, 200 to 250 plain.
  const auto k = std::min<std::size_t>(
      frames.size(), static_cast<std::size_t>(std::lower_bound(at_file.begin(), at_file.end(), first) - at_file.begin()));
  const auto j = std::max<std::size_t>(
      k, static_cast<std::size_t>(std::upper_bound(at_file.begin(), at_file.end(), end) - at_file.begin()) - 1);
  if (k >= j) return plain(first, end);
  if (auto r = plain(first, at_file[k]); !r) return r;

  FrameDecoder decoder(std::span<const models::PackedFrame>(frames).subspan(k, j - k), entry.path,
                       [&](std::string_view chunk, std::uint32_t stored) { return transfer.take(chunk, stored); });
  auto decoded = source.hosts.fetch(packed->form.object, at_object.back(), at_object[k], at_object[j],
                                    [&](std::string_view bytes) { return decoder.feed(bytes); }, stopped, served);
  if (!decoded) return decoded;
  if (!decoder.done()) return fail("the compressed form of " + entry.path + " arrived cut short", ErrorKind::Invalid);
  return plain(at_file[j], end);
}

}  // namespace orvo
