#include "qen/engine/transport/net_error.hpp"

namespace qen::engine {
namespace {

const char* sentence(NetError::Kind kind) {
  using K = NetError::Kind;
  switch (kind) {
    case K::Connect: return "connect: ";
    case K::RequestTooLarge: return "request too large";
    case K::WriteTimeout: return "write timeout";
    case K::FirstByteTimeout: return "no answer within the first-byte deadline";
    case K::ClosedBeforeAnswer: return "stream closed before the answer";
    case K::RequestNotWritten: return "request not written";
    case K::ReadLengthTimeout: return "read length timeout";
    case K::ResponseTooLarge: return "Response too large";
    case K::ReadBodyTimeout: return "read body timeout";
    case K::ClosedInsideAnswer: return "stream closed before the whole response arrived";
    case K::ReadChunkTimeout: return "read chunk timeout";
    case K::HttpResponseTooLarge: return "HTTP response too large";
    case K::TotalTimeout: return "total request timeout";
    case K::Stream: return "";
  }
  return "";
}

}  // namespace

NetError NetError::of(Kind kind) {
  return NetError(kind, corvane::network::IoError::Kind::Other, sentence(kind));
}

NetError NetError::connect(std::string why) {
  return NetError(Kind::Connect, corvane::network::IoError::Kind::Other, sentence(Kind::Connect) + std::move(why));
}

NetError NetError::link(std::string why) {
  NetError error = connect(std::move(why));
  error.link_failed_ = true;
  return error;
}

NetError NetError::stream(corvane::network::IoError error) {
  return NetError(Kind::Stream, error.kind, std::move(error.text));
}

std::string NetError::text() const { return "Network error: " + detail_; }

}  // namespace qen::engine
