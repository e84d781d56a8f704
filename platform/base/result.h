// Result<T> and Error: the one error vocabulary of the back end.
//
//   Result<int> parsePort(std::string_view s);
//   auto port = parsePort(text);
//   if (!port) return wrap("could not read the port", port.error());
//   use(*port);
//
// Messages are plain lower-case English without a final period; wrap() gives
// "could not …: cause". Nothing here throws.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace tw {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, std::string reason, int code = 0)
      : message_(std::move(message)), reason_(std::move(reason)), code_(code) {}

  // The full text, causes included.
  std::string text() const {
    return cause_ ? message_ + ": " + cause_->text() : message_;
  }
  const std::string& message() const { return message_; }
  // A machine-readable reason (an API server's Status reason such as "NotFound").
  // Wrapping keeps the innermost reason visible from the outside.
  const std::string& reason() const {
    if (!reason_.empty() || !cause_) return reason_;
    return cause_->reason();
  }
  int code() const { return code_ || !cause_ ? code_ : cause_->code(); }
  const Error* cause() const { return cause_.get(); }

  friend Error wrap(std::string message, Error cause) {
    Error e(std::move(message));
    e.cause_ = std::make_shared<Error>(std::move(cause));
    return e;
  }

 private:
  std::string message_;
  std::string reason_;
  int code_ = 0;
  std::shared_ptr<const Error> cause_;
};

Error wrap(std::string message, Error cause);

// Lets `return Err("...")` convert into any Result<T>.
struct ErrTag {
  Error error;
};
inline ErrTag Err(std::string message) { return ErrTag{Error(std::move(message))}; }
inline ErrTag Err(Error e) { return ErrTag{std::move(e)}; }

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}
  Result(ErrTag e) : v_(std::in_place_index<1>, std::move(e.error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(v_); }
  T value_or(T other) const { return ok() ? value() : std::move(other); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : e_(std::move(e)) {}
  Result(ErrTag e) : e_(std::move(e.error)) {}
  bool ok() const { return !e_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *e_; }

 private:
  std::optional<Error> e_;
};

using Status = Result<void>;
inline Status Ok() { return {}; }

}  // namespace tw

// Returns the error of a Result expression from the enclosing function.
#define TW_TRY(expr)                                 \
  do {                                               \
    auto tw_try_r_ = (expr);                         \
    if (!tw_try_r_.ok()) return tw_try_r_.error();   \
  } while (0)

#define TW_CONCAT_INNER(a, b) a##b
#define TW_CONCAT(a, b) TW_CONCAT_INNER(a, b)
// TW_ASSIGN(auto x, f()): declares x from f()'s value or returns its error.
#define TW_ASSIGN(decl, expr) TW_ASSIGN_IMPL(TW_CONCAT(tw_assign_r_, __LINE__), decl, expr)
#define TW_ASSIGN_IMPL(tmp, decl, expr) \
  auto tmp = (expr);                    \
  if (!tmp.ok()) return tmp.error();    \
  decl = std::move(tmp).value()
