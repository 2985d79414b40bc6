/*
 * Writes one answer to the connection: the head once, then the body, then whatever ends it.
 * WriteHeader settles how the body is delimited, by a declared length, by chunks or by closing,
 * and Write and Finish follow that choice. Headers set after the head has gone out have no effect.
 * A failed write of head or body sets failed_, and later writes are refused. Run calls Finish
 * after the handler, and Finish sends the head if nothing has done so yet.
 */
#include <string>

#include <fmt/format.h>

#include "platform/http/connection.h"
#include "platform/http/server.h"

namespace nyrda::http {

void ResponseWriter::SetHeader(std::string_view name, std::string_view value) {
  DelHeader(name);
  AddHeader(name, value);
}

void ResponseWriter::AddHeader(std::string_view name, std::string_view value) {
  // Header injection guard: no control byte (CR, LF, NUL, ESC, DEL, ...)
  // reaches the wire; HTAB, which a field value may hold, is kept.
  auto clean = [](std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
      auto u = static_cast<unsigned char>(c);
      if ((u >= 0x20 && u != 0x7f) || c == '\t') out.push_back(c);
    }
    return out;
  };
  headers_.emplace_back(clean(name), clean(value));
}

void ResponseWriter::DelHeader(std::string_view name) {
  std::erase_if(headers_, [&](const Header& h) { return EqualFold(h.first, name); });
}

std::optional<std::string> ResponseWriter::GetHeader(std::string_view name) const {
  for (const auto& [k, v] : headers_) {
    if (EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

Status ResponseWriter::WriteHeader(int status) {
  if (head_sent_) return Ok();
  if (status < 100 || status > 999) status = 500;
  // Must come before head_sent_ is set, since SendContinueAnyway sends nothing after that.
  if (conn_ && conn_->BodyDone()) NY_RETURN_IF_ERROR(conn_->SendContinueAnyway());
  status_ = status;
  head_sent_ = true;
  if (conn_ && !conn_->BodyDone()) {
    // The rest of the request body would have to be skipped; close instead.
    close_after_ = true;
  }
  bool body = BodyAllowed(status);
  int version = conn_ ? conn_->req_.Version() : 11;
  if (body) {
    if (auto cl = GetHeader("content-length")) {
      try {
        declared_length_ = std::stoull(*cl);
      } catch (...) {
        DelHeader("content-length");
      }
    }
    // Without a usable length, HTTP/1.1 gets chunks, while an HTTP/1.0 client finds the end by the
    // connection closing.
    if (!declared_length_) {
      DelHeader("content-length");
      if (head_request_) {
        // no body follows a HEAD answer
      } else if (version >= 11) {
        chunked_ = true;
        SetHeader("Transfer-Encoding", "chunked");
      } else {
        close_delimited_ = true;
        close_after_ = true;
      }
    }
  } else {
    DelHeader("content-length");
    DelHeader("transfer-encoding");
  }
  if (!GetHeader("date")) AddHeader("Date", HTTPDate());
  // Comes after the framing choice, which may itself have set close_after_.
  if (close_after_) SetHeader("Connection", "close");
  std::string head =
      fmt::format("HTTP/{}.{} {} {}\r\n", version / 10, version % 10, status, StatusText(status));
  for (const auto& [k, v] : headers_) {
    head += k;
    head += ": ";
    head += v;
    head += "\r\n";
  }
  head += "\r\n";
  if (!conn_) return Ok();
  auto st = conn_->WriteRaw(head);
  if (!st) failed_ = true;
  return st;
}

Result<size_t> ResponseWriter::Write(io::ConstByteSpan data) {
  if (!head_sent_) NY_RETURN_IF_ERROR(WriteHeader(status_));
  if (failed_) return std::unexpected(kHTTPError.New("response failed"));
  // A chunk of size zero would end a chunked body, so empty data must not get further than this.
  if (data.empty()) return 0;
  // Reported as written though nothing is sent, so a handler need not treat HEAD specially.
  // written_ stays as it is, and Finish skips its length check in these cases.
  if (head_request_ || !BodyAllowed(status_)) return data.size();
  if (declared_length_ && written_ + data.size() > *declared_length_) {
    Abort();
    return std::unexpected(kHTTPError.New("response body longer than its Content-Length"));
  }
  Status st;
  if (chunked_) {
    // The size is in hex: 26 bytes are preceded by "1a".
    std::string chunk = fmt::format("{:x}\r\n", data.size());
    chunk.append(io::AsString(data));
    chunk += "\r\n";
    st = conn_ ? conn_->WriteRaw(chunk) : Ok();
  } else {
    std::string_view bytes = io::AsString(data);
    // With a declared length of 10 and 6 written, a write of 4 sends 3 bytes and holds one, though
    // written_ becomes 10. One more byte then fails the check above, and the client is left with
    // 9.
    if (declared_length_ && written_ + data.size() == *declared_length_) {
      // The last byte waits for Finish: should more follow, the client
      // never holds what looks like the whole body.
      held_.assign(bytes.substr(bytes.size() - 1));
      bytes.remove_suffix(1);
    }
    st = conn_ ? conn_->WriteRaw(bytes) : Ok();
  }
  if (!st) {
    failed_ = true;
    return std::unexpected(st.error());
  }
  written_ += data.size();
  return data.size();
}

Status ResponseWriter::Flush() {
  if (!head_sent_) return WriteHeader(status_);
  return Ok();
}

Status ResponseWriter::Continue() {
  if (!conn_) return Ok();
  return conn_->SendContinue();
}

io::Writer& ResponseWriter::AsWriter() { return adapter_; }

Status ResponseWriter::Finish() {
  if (!head_sent_) {
    // A handler that wrote nothing gets an explicit empty body. HEAD is left out, as a length
    // there would describe the body that a GET returns.
    if (BodyAllowed(status_) && !head_request_ && !GetHeader("content-length")) {
      SetHeader("Content-Length", "0");
    }
    NY_RETURN_IF_ERROR(WriteHeader(status_));
  }
  if (failed_) return std::unexpected(kHTTPError.New("response failed"));
  if (chunked_) {
    auto st = conn_ ? conn_->WriteRaw("0\r\n\r\n") : Ok();
    if (!st) failed_ = true;
    return st;
  }
  if (declared_length_ && !head_request_ && BodyAllowed(status_) && written_ < *declared_length_) {
    Abort();  // the client sees a cut body and a reset connection
    return std::unexpected(kHTTPError.New("response body shorter than its Content-Length"));
  }
  if (!held_.empty()) {
    auto st = conn_ ? conn_->WriteRaw(held_) : Ok();
    held_.clear();
    if (!st) {
      failed_ = true;
      return st;
    }
  }
  if (close_delimited_) close_after_ = true;
  return Ok();
}

void WriteResponse(ResponseWriter& w, int status, std::string_view content_type,
                   std::string_view body) {
  if (!content_type.empty()) w.SetHeader("Content-Type", content_type);
  w.SetHeader("Content-Length", std::to_string(body.size()));
  if (!w.WriteHeader(status)) return;
  (void)w.WriteString(body);
}

}  // namespace nyrda::http
