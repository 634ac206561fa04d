#include "client/update/content_fetch.h"

#include <span>
#include <vector>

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
  const models::PackedForm* form = source.list.packedFor(entry);
  if (!form) return plain(first, end);

  // Where each frame starts in the file and in the object.
  const auto& frames = form->frames;
  std::vector<std::uint64_t> at_file(frames.size() + 1, 0);
  std::vector<std::uint64_t> at_object(frames.size() + 1, 0);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    at_file[i + 1] = at_file[i] + frames[i].size;
    at_object[i + 1] = at_object[i] + frames[i].stored;
  }
  // The whole frames inside [first, end): k up to j.
  std::size_t k = 0;
  while (k < frames.size() && at_file[k] < first) ++k;
  std::size_t j = k;
  while (j < frames.size() && at_file[j + 1] <= end) ++j;
  if (k >= j) return plain(first, end);
  if (auto r = plain(first, at_file[k]); !r) return r;

  FrameDecoder decoder(std::span<const models::PackedFrame>(frames).subspan(k, j - k), entry.path,
                       [&](std::string_view chunk, std::uint32_t stored) { return transfer.take(chunk, stored); });
  auto packed = source.hosts.fetch(form->object, at_object.back(), at_object[k], at_object[j],
                                   [&](std::string_view bytes) { return decoder.feed(bytes); }, stopped, served);
  if (!packed) return packed;
  if (!decoder.done()) return fail("the compressed form of " + entry.path + " arrived cut short", ErrorKind::Invalid);
  return plain(at_file[j], end);
}

}  // namespace orvo
