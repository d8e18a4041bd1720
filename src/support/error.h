#pragma once
// Errors are values: every fallible operation returns Result<T> (or Status),
// and each step wraps its cause with a short phrase of what it was doing.
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace vesk {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, int sys_errno = 0)
      : message_(std::move(message)), errno_(sys_errno) {}

  const std::string& message() const { return message_; }
  // errno of the root cause, kept through wrapping (0 when none).
  int sys_errno() const { return errno_; }
  bool is_not_exist() const { return errno_ == ENOENT; }

  // A failure that ends the run with exit_code and prints nothing more
  // (the command has already reported).
  static Error exit_status(int exit_code) {
    Error e;
    e.exit_code_ = exit_code;
    return e;
  }
  // Non-zero only for errors made by exit_status().
  int silent_exit_code() const { return exit_code_; }

  // The same error, ending the run with exit_code once its message is out
  // (a run stopped by a signal ends with 128 + its number).
  Error ending_with(int exit_code) const {
    Error e = *this;
    e.status_ = exit_code;
    return e;
  }
  // The exit status of a run that ends with this error.
  int exit_code() const { return exit_code_ != 0 ? exit_code_ : status_ != 0 ? status_ : 1; }

  // "context: message", keeping the root cause's errno and exit status.
  Error wrap(std::string_view context) const {
    Error e(std::string(context) + ": " + message_, errno_);
    e.status_ = status_;
    return e;
  }

 private:
  std::string message_;
  int errno_ = 0;
  int exit_code_ = 0;
  int status_ = 0;
};

// A system call failure worded the way the system's tools word it:
// "<op> <path>: no such file or directory".
Error sys_error(std::string_view op, std::string_view path, int err);
// The lower-case text of an errno value ("permission denied").
std::string errno_text(int err);

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T val) : v_(std::move(val)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  const Error& error() const { return std::get<1>(v_); }
  // The same result, its error wrapped with context.
  Result wrap_error(std::string_view context) && {
    if (ok()) return std::move(*this);
    return error().wrap(context);
  }

 private:
  std::variant<T, Error> v_;
};

// Result of an operation that yields nothing but may fail.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : err_(std::move(error)) {}  // NOLINT
  static Status Ok() { return {}; }

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *err_; }

 private:
  std::optional<Error> err_;
};

}  // namespace vesk

// Propagation. VESK_TRY returns the error of a failed Status or Result from
// the enclosing function; VESK_TRY_WRAP wraps it first ("loading project:
// ..."). VESK_TRY_ASSIGN declares or assigns lhs from a Result's value.
#define VESK_TRY(expr)                                           \
  do {                                                           \
    auto&& vesk_try_result_ = (expr);                            \
    if (!vesk_try_result_.ok()) return vesk_try_result_.error(); \
  } while (0)
#define VESK_TRY_WRAP(expr, context)                                            \
  do {                                                                          \
    auto&& vesk_try_result_ = (expr);                                           \
    if (!vesk_try_result_.ok()) return vesk_try_result_.error().wrap(context);  \
  } while (0)
#define VESK_TRY_ASSIGN(lhs, expr) VESK_TRY_ASSIGN_(VESK_TRY_CAT_(vesk_try_value_, __LINE__), lhs, expr)
#define VESK_TRY_ASSIGN_(tmp, lhs, expr)   \
  auto tmp = (expr);                       \
  if (!tmp.ok()) return tmp.error();       \
  lhs = std::move(tmp).value()
#define VESK_TRY_CAT_(a, b) VESK_TRY_CAT2_(a, b)
#define VESK_TRY_CAT2_(a, b) a##b
