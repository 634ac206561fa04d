#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace orvo {

// What a caller may need to tell apart; most failures only need their text.
enum class ErrorKind {
  Other,
  NotFound,
  AlreadyExists,
  Invalid,
  Io,
  Network,
  // Refused by the signed release information: what the service sent is not what was signed.
  Untrusted,
};

// A failure as a value: the text the page or log shows, a kind, and the error it wraps (if any).
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string text, ErrorKind kind = ErrorKind::Other)
      : m_text(std::move(text)), m_kind(kind) {}

  const std::string& text() const { return m_text; }
  ErrorKind kind() const { return m_kind; }
  // The wrapped error, or null when this error is not a wrapper.
  const Error* cause() const { return m_cause.get(); }

  friend Error wrap(std::string_view prefix, Error cause);

 private:
  std::string m_text;
  ErrorKind m_kind = ErrorKind::Other;
  std::shared_ptr<const Error> m_cause;
};

// Returns an error whose text is `prefix` followed by the cause's text; its kind is the cause's
// and the cause stays reachable through cause().
[[nodiscard]] Error wrap(std::string_view prefix, Error cause);

// True when `e` or any error it wraps has `kind`.
[[nodiscard]] bool is(const Error& e, ErrorKind kind);

template <typename T>
using Result = std::expected<T, Error>;

// The failure branch of a Result, for `return fail("...")`.
[[nodiscard]] inline std::unexpected<Error> fail(std::string text,
                                                 ErrorKind kind = ErrorKind::Other) {
  return std::unexpected(Error(std::move(text), kind));
}
[[nodiscard]] inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

}  // namespace orvo
