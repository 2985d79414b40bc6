/*
 * Copies a body into an unnamed temporary file while computing its MD5, then serves the bytes back
 * through Read. Receive fills the file through write, which counts size_, and rewinds it; Read
 * then counts read_ up to size_. Both directions share one descriptor and its file position.
 */
#include "pkg/s3gw/body_spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include <openssl/evp.h>

#include "pkg/s3gw/errors.h"
#include "platform/digest/digest.h"

namespace nyrda::s3gw {

namespace {

// Reads errno, so it must be called before anything else can change it.
nyrda::Error fileError(const char* what) {
  return Error.Newf("body spool: {}: {}", what, std::strerror(errno));
}

}  // namespace

Result<std::unique_ptr<BodySpool>> BodySpool::Receive(io::Reader& body, const std::string& dir) {
  std::string base = dir;
  if (base.empty()) {
    std::error_code ec;
    base = std::filesystem::temp_directory_path(ec).string();
    if (ec) return Unexpected(Error.Newf("body spool: temporary directory: {}", ec.message()));
  }
  // Not const, because mkostemp writes the chosen name over the X characters.
  std::string name = (std::filesystem::path(base) / "bodyXXXXXX").string();
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return Unexpected(fileError("create"));
  // Gone from the directory at once; the bytes live until the fd closes.
  ::unlink(name.c_str());
  // From here the spool owns the descriptor, so each early return below closes it.
  std::unique_ptr<BodySpool> spool(new BodySpool(fd));
  std::vector<std::byte> buf(256 * 1024);
  digest::Digest md5(EVP_md5());
  for (;;) {
    auto n = body.Read(buf);
    if (!n) {
      if (io::IsEof(n.error())) break;
      return Unexpected(n.error());
    }
    md5.Update(std::span<const std::byte>(buf.data(), *n));
    NY_RETURN_IF_ERROR(spool->write(io::ConstByteSpan(buf.data(), *n)));
  }
  spool->md5_ = md5.HexSum();
  // Writing left the position at the end; without this the first Read would find no bytes.
  if (::lseek(fd, 0, SEEK_SET) < 0) return Unexpected(fileError("rewind"));
  return spool;
}

BodySpool::~BodySpool() { ::close(fd_); }

Status BodySpool::write(io::ConstByteSpan b) {
  while (!b.empty()) {
    ssize_t n = ::write(fd_, b.data(), b.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Unexpected(fileError("write"));
    // A write may take only part: if 6 of 10 bytes go out, the loop retries with the remaining 4.
    b = b.subspan(static_cast<size_t>(n));
    size_ += n;
  }
  return Ok();
}

Result<size_t> BodySpool::Read(io::ByteSpan buf) {
  if (read_ >= size_) return Unexpected(io::Eof());
  if (buf.empty()) return size_t{0};
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Unexpected(fileError("read"));
    // The file shrank under us: its bytes are not the body's any more.
    if (n == 0) return Unexpected(Error.New("body spool: the file ended early"));
    read_ += n;
    return static_cast<size_t>(n);
  }
}

}  // namespace nyrda::s3gw
