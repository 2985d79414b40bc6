/*
 * Builds error records and searches them. A new record is filled first and then shared behind a
 * pointer to const, so wrapping and combining link to existing records instead of copying them.
 * The links form a graph of causes and parts, and the same recursive walk looks through it for a
 * class, a sentinel or a code, starting from the outermost record.
 */
#include "platform/errs/errs.h"

namespace nyrda::errs {

Error::Error(std::string message, std::source_location loc) {
  auto rep = std::make_shared<Rep>();
  // Copied before the next line moves the string away.
  rep->message = message;
  rep->text = std::move(message);
  rep->loc = loc;
  rep_ = std::move(rep);
}

std::string Error::Detail() const {
  return fmt::format("{}\n\t{}:{}", rep_->text, rep_->loc.file_name(), rep_->loc.line());
}

// Loops along the causes and recurses into parts; a null record ends the search as not found.
bool Error::RepHas(const Rep* r, const ErrorClass* cls) {
  for (; r != nullptr; r = r->cause.get()) {
    if (r->cls == cls) return true;
    for (const auto& p : r->parts)
      if (RepHas(p.get(), cls)) return true;
  }
  return false;
}

bool Error::RepIs(const Rep* r, const Rep* sentinel) {
  for (; r != nullptr; r = r->cause.get()) {
    // Addresses are compared, so equal text does not match.
    if (r == sentinel) return true;
    for (const auto& p : r->parts)
      if (RepIs(p.get(), sentinel)) return true;
  }
  return false;
}

std::optional<int> Error::RepCode(const Rep* r) {
  for (; r != nullptr; r = r->cause.get()) {
    // A code on a wrapper hides those further in.
    if (r->code) return r->code;
    for (const auto& p : r->parts)
      if (auto c = RepCode(p.get())) return c;
  }
  return std::nullopt;
}

bool Error::Has(const ErrorClass& cls) const { return RepHas(rep_.get(), &cls); }
bool Error::Is(const Error& sentinel) const { return RepIs(rep_.get(), sentinel.rep_.get()); }
std::optional<int> Error::Code() const { return RepCode(rep_.get()); }

std::optional<Error> Error::Cause() const {
  if (!rep_->cause) return std::nullopt;
  return Error(rep_->cause);
}

std::vector<Error> Error::Parts() const {
  std::vector<Error> out;
  for (const auto& p : rep_->parts) out.push_back(Error(p));
  return out;
}

Error Error::WithCode(int code) const {
  // The copy is a new record, so Is() no longer matches it with the error it was made from.
  auto rep = std::make_shared<Rep>(*rep_);
  rep->code = code;
  return Error(std::shared_ptr<const Rep>(std::move(rep)));
}

Error ErrorClass::New(std::string_view message, std::source_location loc) const {
  auto rep = std::make_shared<Error::Rep>();
  rep->cls = this;
  rep->message = std::string(message);
  rep->text = message.empty() ? std::string(text_) : fmt::format("{}: {}", text_, message);
  rep->loc = loc;
  return Error(std::shared_ptr<const Error::Rep>(std::move(rep)));
}

Error ErrorClass::Wrap(const Error& err, std::source_location loc) const {
  if (err.Has(*this)) return err;
  auto rep = std::make_shared<Error::Rep>();
  rep->cls = this;
  rep->message = err.Text();
  rep->text = fmt::format("{}: {}", text_, err.Text());
  // Sharing the inner record keeps Is() and Code() working through the wrap.
  rep->cause = err.rep_;
  rep->loc = loc;
  return Error(std::shared_ptr<const Error::Rep>(std::move(rep)));
}

Error CombineErrors(const std::vector<Error>& errors) {
  // A single error keeps its identity and class. An empty list would go on to produce an error
  // with empty text, so CombineAll tests for that first.
  if (errors.size() == 1) return errors.front();
  auto rep = std::make_shared<Error::Rep>();
  std::string text;
  for (const auto& e : errors) {
    // Tests the text gathered so far, so an empty first text leaves no leading separator.
    if (!text.empty()) text += "; ";
    text += e.Text();
    rep->parts.push_back(e.rep_);
  }
  rep->message = text;
  rep->text = std::move(text);
  rep->loc = errors.empty() ? std::source_location::current() : errors.front().rep_->loc;
  return Error(std::shared_ptr<const Error::Rep>(std::move(rep)));
}

Status CombineAll(const std::vector<Error>& errors) {
  if (errors.empty()) return Ok();
  return std::unexpected(CombineErrors(errors));
}

Status Combine(std::initializer_list<Status> results) {
  std::vector<Error> errors;
  for (const auto& r : results)
    if (!r) errors.push_back(r.error());
  return CombineAll(errors);
}

}  // namespace nyrda::errs
