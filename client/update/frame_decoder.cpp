#include "client/update/frame_decoder.h"

#include <algorithm>
#include <utility>

#include <zstd.h>

#include "base/content_chunks.h"

namespace orvo {
namespace {

// A chunk is at most 256 KiB (2^18), and so is the window any of its frames needs; a frame that
// asks for more is not one of ours.
constexpr int kWindowLogMax = 18;

void freeDctx(ZSTD_DCtx_s* d) { ZSTD_freeDCtx(d); }

}  // namespace

FrameDecoder::FrameDecoder(std::span<const models::PackedFrame> frames, std::string name, ChunkSink sink)
    : m_frames(frames), m_name(std::move(name)), m_sink(std::move(sink)), m_dctx(ZSTD_createDCtx(), freeDctx),
      m_chunk(chunks::kMaxSize + 1, '\0') {
  ZSTD_DCtx_setParameter(m_dctx.get(), ZSTD_d_windowLogMax, kWindowLogMax);
}

FrameDecoder::~FrameDecoder() = default;

Error FrameDecoder::damaged(const std::string& what) const {
  return Error("the compressed form of " + m_name + " is damaged: " + what, ErrorKind::Invalid);
}

Result<void> FrameDecoder::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    if (done()) return fail(damaged("more bytes than its frames hold"));
    const models::PackedFrame& frame = m_frames[m_frame];
    const auto take = std::min<std::size_t>(bytes.size(), frame.stored - m_taken);
    if (auto r = feedFrame(bytes.substr(0, take)); !r) return r;
    bytes.remove_prefix(take);
  }
  return {};
}

Result<void> FrameDecoder::feedFrame(std::string_view bytes) {
  const models::PackedFrame& frame = m_frames[m_frame];
  if (frame.plain()) {
    std::copy(bytes.begin(), bytes.end(), m_chunk.begin() + static_cast<std::ptrdiff_t>(m_produced));
    m_produced += bytes.size();
  } else {
    ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
    while (in.pos < in.size) {
      // Room for one byte more than the chunk: a frame that fills it decodes to too much.
      ZSTD_outBuffer out{m_chunk.data(), static_cast<std::size_t>(frame.size) + 1, m_produced};
      const std::size_t left = ZSTD_decompressStream(m_dctx.get(), &out, &in);
      m_produced = out.pos;
      if (ZSTD_isError(left)) return fail(damaged(ZSTD_getErrorName(left)));
      if (m_produced > frame.size) {
        return fail(damaged("a frame decodes to more than its " + std::to_string(frame.size) + " bytes"));
      }
      if (left == 0) {
        if (in.pos < in.size) return fail(damaged("a frame ends before its bytes do"));
        m_ended = true;
      }
    }
  }
  m_taken += static_cast<std::uint32_t>(bytes.size());
  if (m_taken < frame.stored) return {};
  if (!frame.plain()) {
    // The frame's last byte came: it must have ended there, at exactly its chunk's size.
    if (!std::exchange(m_ended, false)) return fail(damaged("a frame is cut short"));
    if (m_produced != frame.size) {
      return fail(damaged("a frame decodes to " + std::to_string(m_produced) + " bytes, not " +
                          std::to_string(frame.size)));
    }
    ZSTD_DCtx_reset(m_dctx.get(), ZSTD_reset_session_only);
  }
  const std::size_t produced = std::exchange(m_produced, 0);
  m_taken = 0;
  ++m_frame;
  return m_sink(std::string_view(m_chunk.data(), produced), frame.stored);
}

}  // namespace orvo
