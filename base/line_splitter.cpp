/*
 * Joins pieces of a stream into lines. A line whole within one piece is emitted straight from it;
 * m_pending carries a partial one between calls.
 */
#include "base/line_splitter.h"

namespace orvo {

void LineSplitter::feed(std::string_view bytes, const std::function<void(std::string_view)>& emit) {
  while (!bytes.empty()) {
    const std::size_t nl = bytes.find('\n');
    if (m_cutting) {
      if (nl == std::string_view::npos) return;
      bytes.remove_prefix(nl + 1);
      m_cutting = false;
      continue;
    }
    const std::size_t content = nl == std::string_view::npos ? bytes.size() : nl;
    // The line feed is not counted. With a limit of 4, "ab" pending and "cde" arriving, "abcd" and
    // the marker go out.
    if (m_pending.size() + content > m_limit) {
      m_pending.append(bytes.substr(0, m_limit - m_pending.size()));
      m_pending.append(kCutMarker);
      emit(m_pending);
      m_pending.clear();
      if (nl == std::string_view::npos) {
        // The line feed is still to come, so later calls must drop bytes up to it.
        m_cutting = true;
        return;
      }
      bytes.remove_prefix(nl + 1);
      continue;
    }
    if (nl == std::string_view::npos) {
      m_pending.append(bytes);
      return;
    }
    if (m_pending.empty()) {
      emit(bytes.substr(0, nl + 1));
    } else {
      m_pending.append(bytes.substr(0, nl + 1));
      emit(m_pending);
      m_pending.clear();
    }
    bytes.remove_prefix(nl + 1);
  }
}

void LineSplitter::finish(const std::function<void(std::string_view)>& emit) {
  if (!m_pending.empty()) emit(m_pending);
  m_pending.clear();
  m_cutting = false;
}

}  // namespace orvo
