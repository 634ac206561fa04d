#pragma once

// Decodes a run of a file's compressed form (see models/packed_form.h) as its bytes arrive: each
// frame is decoded on its own, into no more than the chunk it stands for, so a frame that claims
// little and decodes to much (a decompression bomb), one cut short, or bytes that are no frame at
// all are refused as soon as they show, and memory stays at one chunk.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "models/packed_form.h"

struct ZSTD_DCtx_s;

namespace orvo {

class FrameDecoder {
 public:
  // Hears each decoded chunk, whole, with the bytes its frame took in the object.
  using ChunkSink = std::function<Result<void>(std::string_view chunk, std::uint32_t stored)>;

  // `frames` are the run's frames in order; `name` says whose they are, in errors.
  FrameDecoder(std::span<const models::PackedFrame> frames, std::string name, ChunkSink sink);
  ~FrameDecoder();
  FrameDecoder(const FrameDecoder&) = delete;
  FrameDecoder& operator=(const FrameDecoder&) = delete;

  // Bytes of the object, in order, in pieces of any size. ErrorKind::Invalid for bytes that do not
  // decode to the frames' chunks, or more bytes than the frames take; the sink's own errors as
  // they are.
  [[nodiscard]] Result<void> feed(std::string_view bytes);
  // Every frame arrived whole.
  [[nodiscard]] bool done() const { return m_frame == m_frames.size(); }

 private:
  [[nodiscard]] Result<void> feedFrame(std::string_view bytes);
  [[nodiscard]] Error damaged(const std::string& what) const;

  std::span<const models::PackedFrame> m_frames;
  std::string m_name;
  ChunkSink m_sink;
  std::unique_ptr<ZSTD_DCtx_s, void (*)(ZSTD_DCtx_s*)> m_dctx;
  std::size_t m_frame = 0;
  std::uint32_t m_taken = 0;  // bytes of the current frame taken in
  std::string m_chunk;        // the current chunk, one byte over its size to catch a bomb
  std::size_t m_produced = 0;
  bool m_ended = false;  // the current frame's decoding came to its end
};

}  // namespace orvo
