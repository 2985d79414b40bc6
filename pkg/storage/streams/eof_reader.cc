/*
 * Passes reads through until the first error, then repeats that outcome without touching the
 * wrapped reader again.
 */
#include "pkg/storage/streams/eof_reader.h"

namespace nyrda::streams {

Result<size_t> EOFReader::Read(io::ByteSpan buf) {
  if (err_) return std::unexpected(*err_);
  if (eof_) return std::unexpected(io::Eof());
  auto n = reader_.Read(buf);
  if (!n) {
    if (io::IsEof(n.error())) {
      eof_ = true;
    } else {
      err_ = n.error();
    }
  }
  return n;
}

}  // namespace nyrda::streams
