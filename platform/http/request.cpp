#include "platform/http/request.h"

#include <algorithm>
#include <cstring>

namespace kestrune::platform::http {

const errors::Error ErrBodyTooLarge = errors::New("http: request body too large");

namespace {

class StringBody : public BodySource {
 public:
  explicit StringBody(std::string s) : data_(std::move(s)) {}
  size_t Read(char* p, size_t n) override {
    size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(p, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

}  // namespace

struct Request::BodyState {
  std::shared_ptr<BodySource> source;
  int64_t declared = 0;  // Content-Length, -1 unknown
  int64_t limit = -1;    // -1: no cap
  int64_t read = 0;      // bytes read since the cap was set
  bool too_large = false;
  bool eof = false;
};

Request::Request() : body_(std::make_shared<BodyState>()), route_(std::make_shared<RouteContext>()) {}

Request Request::WithContext(context::Context ctx) const {
  Request copy = *this;
  copy.ctx_ = std::move(ctx);
  return copy;
}

bool ClientLeft(const Request& r) {
  const auto* left = r.Context().Value<detail::ClientLeftKey>();
  return left && *left && (*left)->load();
}

url::Values Request::Query() const {
  errors::Error ignored;
  return url::ParseQuery(RawQuery, ignored);
}

size_t Request::Read(char* p, size_t n) {
  BodyState& b = *body_;
  if (b.too_large) throw errors::Make<MaxBytesError>(b.limit);
  if (b.eof || !b.source || n == 0) return 0;
  if (b.limit >= 0) {
    if (b.read == 0 && b.declared > b.limit) {
      b.too_large = true;
      throw errors::Make<MaxBytesError>(b.limit);
    }
    // Read one byte past the cap to tell a body of exactly the cap from a
    // longer one.
    int64_t room = b.limit - b.read + 1;
    if (static_cast<int64_t>(n) > room) n = static_cast<size_t>(room);
  }
  size_t got = b.source->Read(p, n);
  if (got == 0) {
    b.eof = true;
    return 0;
  }
  if (b.limit >= 0) {
    b.read += static_cast<int64_t>(got);
    if (b.read > b.limit) {
      b.too_large = true;
      throw errors::Make<MaxBytesError>(b.limit);
    }
  }
  return got;
}

std::string Request::ReadAll() {
  // Grows with what arrives: a declared length is only a claim, and a
  // client that declares much and sends little must not make us hold much.
  std::string out;
  char buf[16384];
  for (;;) {
    size_t k = Read(buf, sizeof buf);
    if (k == 0) break;
    out.append(buf, k);
  }
  return out;
}

void Request::MaxBytes(int64_t limit) {
  if (limit < 0) limit = 0;
  body_->limit = limit;
  body_->read = 0;
  body_->declared = ContentLength;
}

bool Request::BodyTooLarge() const { return body_->too_large; }

void Request::SetBody(std::shared_ptr<BodySource> source) {
  // A state no copy shares is reset in place: the server sets the body of
  // every request it builds.
  if (body_.use_count() == 1) {
    *body_ = BodyState();
  } else {
    body_ = std::make_shared<BodyState>();
  }
  body_->source = std::move(source);
}

void Request::SetBody(std::string content) {
  ContentLength = static_cast<int64_t>(content.size());
  SetBody(std::make_shared<StringBody>(std::move(content)));
}

std::string RouteContext::URLParam(std::string_view key) const {
  for (size_t i = Keys.size(); i-- > 0;) {
    if (Keys[i] == key) return i < Values.size() ? Values[i] : std::string();
  }
  return std::string();
}

void RouteContext::AddParam(std::string key, std::string value) {
  Keys.push_back(std::move(key));
  Values.push_back(std::move(value));
}

std::string URLParam(const Request& r, std::string_view key) { return r.Route().URLParam(key); }

}  // namespace kestrune::platform::http
