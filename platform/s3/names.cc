/*
 * Decides whether bucket names and object keys are acceptable, from the bytes of the name alone.
 */
#include "platform/s3/names.h"

#include "platform/utf8/utf8.h"

namespace nyrda::s3 {

bool IsValidBucketName(std::string_view name) {
  if (name.size() < 3 || name.size() > 63) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(name.front()) || !alnum(name.back())) return false;
  bool all_digits_dots = true;
  int dots = 0;
  for (size_t i = 0; i < name.size(); i++) {
    char c = name[i];
    if (!(alnum(c) || c == '-' || c == '.')) return false;
    if (c == '.') {
      dots++;
      // Neither index can leave the name: the first and last characters are known to be
      // alphanumeric, so a dot has a neighbour on both sides.
      if (name[i - 1] == '.' || name[i - 1] == '-' || name[i + 1] == '-') return false;
    }
    if (!((c >= '0' && c <= '9') || c == '.')) all_digits_dots = false;
  }
  if (all_digits_dots && dots == 3) return false;  // looks like an IP address
  return true;
}

bool IsRemovableObjectName(std::string_view name) {
  if (name.empty() || name.size() > 1024) return false;
  if (name.find('\0') != std::string_view::npos) return false;
  return utf8::Valid(name);
}

bool IsValidObjectName(std::string_view name) {
  for (char c : name) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass for a control
    // character without this cast.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return false;
  }
  return IsRemovableObjectName(name);
}

}  // namespace nyrda::s3
