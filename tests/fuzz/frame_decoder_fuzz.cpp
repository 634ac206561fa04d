// A compressed form's bytes as a host sends them, decoded frame by frame into chunks.
//
// The input: the number of frames (1 to 4), each frame's stored and decoded sizes (four bytes
// each), then the object's bytes, fed in pieces of a size the next byte picks.

#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/content_chunks.h"
#include "client/update/frame_decoder.h"
#include "models/packed_form.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvo;
  fuzz::quietLog();
  if (size < 1) return 0;
  const std::size_t count = data[0] % 4 + 1;
  if (size < 2 + count * 8) return 0;
  models::PackedForm form{.object = std::string(64, 'a'), .frames = {}};
  const std::uint8_t* p = data + 1;
  for (std::size_t i = 0; i < count; ++i, p += 8) {
    models::PackedFrame f;
    std::memcpy(&f.stored, p, 4);
    std::memcpy(&f.size, p + 4, 4);
    form.frames.push_back(f);
  }
  // The engine decodes only what a checked form describes.
  if (!models::checkPackedForm(form, form.fileSize())) return 0;
  const std::size_t piece = *p++ % 64 + 1;
  std::string_view rest = fuzz::text(p, size - static_cast<std::size_t>(p - data));

  std::size_t frame = 0;
  FrameDecoder decoder(
      form.frames, "game.pak", [&](std::string_view chunk, std::uint32_t stored) -> Result<void> {
        // Each chunk comes whole, at its frame's size, and no more of them than there are frames.
        if (frame >= form.frames.size() || chunk.size() != form.frames[frame].size ||
            stored != form.frames[frame].stored) {
          fuzz::fault("a chunk handed on is not its frame's, whole");
        }
        ++frame;
        return {};
      });
  while (!rest.empty()) {
    const std::string_view bytes = rest.substr(0, piece);
    rest.remove_prefix(bytes.size());
    if (!decoder.feed(bytes)) return 0;
  }
  if (decoder.done() && frame != form.frames.size())
    fuzz::fault("a form decoded to its end handed on fewer chunks than its frames");
  return 0;
}
