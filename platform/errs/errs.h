// Error values: classes, wrapping, combination and sentinels.
//
// An Error is a cheap, immutable handle (shared_ptr to a record). Errors are
// values: no exception crosses a module boundary. A failing operation returns
// Result<T> (a [[nodiscard]] std::expected<T, Error>) or Status (Result<void>).
//
// Text rules:
//   - An error of class C with message m reads "C: m"; with an empty message it
//     reads "C" alone.
//   - Wrapping an error in a class it already has (anywhere in its chain)
//     leaves it unchanged, so a class text never repeats.
//   - Combining drops the empty (ok) results: none left gives ok, one left gives
//     that error, more give one error whose text joins the texts with "; ".
//   - Has(class) and Is(sentinel) see through wrapping and combination.
//
// Thread safety: Error and ErrorClass are immutable and may be shared freely.
#pragma once

#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace nyrda::errs {

class ErrorClass;

class Error {
 public:
  // A plain error without class ("errors.New").
  explicit Error(std::string message, std::source_location loc = std::source_location::current());

  // The full text, as the error prints with "%v".
  const std::string& Text() const { return rep_->text; }
  // The text with a summary of where the error was made ("%+v").
  std::string Detail() const;
  // The message without the class prefix (for a wrapped error: the inner text).
  const std::string& Message() const { return rep_->message; }

  // True when this error or anything it wraps or combines carries the class.
  bool Has(const ErrorClass& cls) const;
  // True when this error is, wraps or combines the given sentinel (identity).
  bool Is(const Error& sentinel) const;
  // Identity comparison of the records, without looking inside.
  bool SameAs(const Error& other) const { return rep_ == other.rep_; }

  // The error this one wraps (one level), if any.
  std::optional<Error> Cause() const;
  // The parts of a combined error (empty otherwise).
  std::vector<Error> Parts() const;

  // An attached numeric code (for example an RPC status code), searched
  // through wrapping and combination; the first found wins.
  std::optional<int> Code() const;
  Error WithCode(int code) const;

  // The outermost class, or nullptr for plain and combined errors.
  const ErrorClass* Class() const { return rep_->cls; }

 private:
  friend class ErrorClass;
  friend Error CombineErrors(const std::vector<Error>&);
  struct Rep {
    const ErrorClass* cls = nullptr;
    std::string message;  // own message (for wraps: the inner text)
    std::string text;     // full text
    std::shared_ptr<const Rep> cause;
    std::vector<std::shared_ptr<const Rep>> parts;
    std::optional<int> code;
    std::source_location loc;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  static bool RepHas(const Rep* r, const ErrorClass* cls);
  static bool RepIs(const Rep* r, const Rep* sentinel);
  static std::optional<int> RepCode(const Rep* r);

  std::shared_ptr<const Rep> rep_;
};

// The outcome of an operation: a value or an Error. It is a std::expected with
// every constructor of one, marked [[nodiscard]] so that a dropped result does
// not compile silently; a deliberate drop is written as `(void)call();`, with
// a comment saying why.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};
using Status = Result<void>;

inline Status Ok() { return {}; }

// The failure of any Result<T> or Status: `return Unexpected(err);`.
inline std::unexpected<Error> Unexpected(Error err) {
  return std::unexpected<Error>(std::move(err));
}

// An error class: a named kind whose text prefixes its errors' messages.
// Classes are compared by identity, so define them as static objects.
class ErrorClass {
 public:
  // constexpr, so that classes defined as globals are constant-initialized and
  // usable from any static initializer.
  constexpr explicit ErrorClass(std::string_view text) : text_(text) {}
  ErrorClass(const ErrorClass&) = delete;
  ErrorClass& operator=(const ErrorClass&) = delete;

  std::string_view Text() const { return text_; }

  Error New(std::string_view message = {},
            std::source_location loc = std::source_location::current()) const;

  // fmt-style formatting of the message.
  template <typename... Args>
  Error Newf(fmt::format_string<Args...> f, Args&&... args) const {
    return New(fmt::format(f, std::forward<Args>(args)...));
  }

  // Wraps an error in this class; an error that already has the class is
  // returned unchanged.
  Error Wrap(const Error& err, std::source_location loc = std::source_location::current()) const;
  // Ok passes through; a failure is wrapped.
  Status Wrap(const Status& s) const {
    if (s) return s;
    return std::unexpected(Wrap(s.error()));
  }
  template <typename T>
  Result<T> Wrap(Result<T> r) const {
    if (r) return r;
    return std::unexpected(Wrap(r.error()));
  }

  bool Has(const Error& err) const { return err.Has(*this); }
  bool Has(const Status& s) const { return !s && s.error().Has(*this); }

 private:
  std::string_view text_;
};

// Joins several errors into one as described above.
Error CombineErrors(const std::vector<Error>& errors);
Status Combine(std::initializer_list<Status> results);
inline Status Combine(const Status& a, const Status& b) { return Combine({a, b}); }

// Combines an optional list of failures; ok when the list is empty.
Status CombineAll(const std::vector<Error>& errors);

// Convenience: the error of a failed Status, or nullopt.
inline std::optional<Error> ErrOf(const Status& s) {
  if (s) return std::nullopt;
  return s.error();
}

// Returns true when the status failed and its error is (or contains) sentinel.
inline bool Is(const Status& s, const Error& sentinel) { return !s && s.error().Is(sentinel); }

// r with the status of a close step folded in: a failed close fails a
// successful r, and is combined after the error of a failed one.
template <typename T>
Result<T> WithClose(Result<T> r, const Status& closed) {
  if (closed) return r;
  if (r) return Unexpected(closed.error());
  return Unexpected(CombineErrors({r.error(), closed.error()}));
}

}  // namespace nyrda::errs

namespace nyrda {
using errs::Error;
using errs::ErrorClass;
using errs::Ok;
using errs::Result;
using errs::Status;
using errs::Unexpected;
}  // namespace nyrda

// Early-return helpers for std::expected.
//   NY_RETURN_IF_ERROR(expr);           // expr is a Status or Result<T>
//   auto v = NY_TRY(expr);              // value of a Result<T> (GNU statement expression)
#define NY_RETURN_IF_ERROR(expr)                                 \
  do {                                                           \
    auto&& ny_status_ = (expr);                                  \
    if (!ny_status_) return std::unexpected(ny_status_.error()); \
  } while (0)

#define NY_TRY(expr)                                             \
  ({                                                             \
    auto&& ny_result_ = (expr);                                  \
    if (!ny_result_) return std::unexpected(ny_result_.error()); \
    std::move(ny_result_).value();                               \
  })

template <>
struct fmt::formatter<nyrda::errs::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const nyrda::errs::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
