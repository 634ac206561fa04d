// The launcher's decoding of compressed chunks as a hostile host may send them: a frame that
// needs a window larger than any chunk, one that decodes to more than its chunk, one cut short.

#include "client/update/frame_decoder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zstd.h>

#include <string>
#include <vector>

namespace orvo {
namespace {

using ::testing::HasSubstr;

// `plain` as one zstd frame at `window_log`, with no content size in its header (so the window
// it asks for is the one it was made with).
std::string frame(const std::string& plain, int window_log = 18) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, window_log);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
  std::string out(ZSTD_compressBound(plain.size()), '\0');
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  ZSTD_inBuffer i{plain.data(), plain.size(), 0};
  // Taken in as a stream of unknown length: the frame keeps the window it was asked for.
  ZSTD_compressStream2(cctx, &o, &i, ZSTD_e_continue);
  ZSTD_inBuffer none{nullptr, 0, 0};
  const std::size_t left = ZSTD_compressStream2(cctx, &o, &none, ZSTD_e_end);
  ZSTD_freeCCtx(cctx);
  EXPECT_EQ(left, 0u);
  out.resize(o.pos);
  return out;
}

// Feeds `object` in pieces of `piece` bytes; what was decoded, or the error.
Result<std::string> decode(const std::vector<models::PackedFrame>& frames,
                           const std::string& object, std::size_t piece) {
  std::string decoded;
  FrameDecoder decoder(frames, "big.pak",
                       [&](std::string_view chunk, std::uint32_t) -> Result<void> {
                         decoded.append(chunk);
                         return {};
                       });
  for (std::size_t at = 0; at < object.size(); at += piece) {
    if (auto r = decoder.feed(std::string_view(object).substr(at, piece)); !r)
      return fail(r.error());
  }
  if (!decoder.done()) return fail("not every frame arrived", ErrorKind::Invalid);
  return decoded;
}

TEST(FrameDecoderTest, FramesThatAreNotAChunksAreRefusedWhateverTheirPieces) {
  const std::string chunk(200000, 'a');
  const std::string honest = frame(chunk);
  const std::string wide = frame(std::string(200000, 'b'), 27);
  const std::string bomb = frame(std::string(250000, 'c'));
  struct Case {
    const char* name;
    std::vector<models::PackedFrame> frames;
    std::string object;
    const char* refusal;  // empty: decodes to `chunk`
  } cases[] = {
      {"an honest frame", {{static_cast<std::uint32_t>(honest.size()), 200000}}, honest, ""},
      {"a window past a chunk's",
       {{static_cast<std::uint32_t>(wide.size()), 200000}},
       wide,
       "is damaged"},
      {"more than its chunk (a bomb)",
       {{static_cast<std::uint32_t>(bomb.size()), 1000}},
       bomb,
       "a frame decodes to more than its 1000 bytes"},
      {"cut short",
       {{static_cast<std::uint32_t>(honest.size() - 5), 200000}},
       honest.substr(0, honest.size() - 5),
       "a frame is cut short"},
  };
  for (const auto& c : cases) {
    for (const std::size_t piece : {std::size_t{1} << 20, std::size_t{7}}) {
      SCOPED_TRACE(std::string(c.name) + ", in pieces of " + std::to_string(piece));
      auto r = decode(c.frames, c.object, piece);
      if (*c.refusal == '\0') {
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(*r, chunk);
      } else {
        ASSERT_FALSE(r) << "decoded";
        EXPECT_THAT(r.error().text(), HasSubstr(c.refusal));
      }
    }
  }
}

}  // namespace
}  // namespace orvo
