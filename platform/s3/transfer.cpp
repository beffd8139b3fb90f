#include "platform/s3/transfer.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <mutex>

#include "platform/sched/blocking.h"
#include "platform/text/text.h"

namespace kestrune::platform::s3::detail {

namespace errors = platform::errors;
namespace context = platform::context;

namespace {

// Body bytes held while the caller does not read; the transfer pauses
// beyond this so a slow reader never makes the whole object pile up here.
constexpr size_t kMaxBuffered = 1 << 20;
// How long one wait for the socket may last, so that a cancelled context is
// noticed promptly.
constexpr std::chrono::milliseconds kPollSlice{100};

// Every connection is opened close-on-exec: a program this process starts
// (the staged update's version run) must not inherit it.
curl_socket_t openSocket(void*, curlsocktype, struct curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

class transportError : public errors::Node {
 public:
  explicit transportError(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }

 private:
  std::string text_;
};

}  // namespace

bool IsTransportError(const errors::Error& err) { return errors::As<transportError>(err) != nullptr; }

struct Transfer::State {
  context::Context ctx;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  char errorText[CURL_ERROR_SIZE] = {};
  bool added = false;

  int status = 0;
  Pairs headers;
  bool headersDone = false;
  bool finished = false;
  CURLcode result = CURLE_OK;

  std::string buffer;
  size_t bufferPos = 0;
  bool paused = false;

  size_t buffered() const { return buffer.size() - bufferPos; }

  static size_t onHeader(char* data, size_t size, size_t count, void* self) {
    auto* s = static_cast<State*>(self);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
      s->headers.clear();
      s->status = 0;
      auto parts = text::Fields(line);
      if (parts.size() >= 2) {
        try {
          s->status = static_cast<int>(text::ParseInt(parts[1]));
        } catch (const std::exception&) {
          // Not a status line after all: no status.
          s->status = 0;
        }
      }
      return line.size();
    }
    std::string_view trimmed = text::TrimRight(line, "\r\n");
    if (trimmed.empty()) {
      // The blank line after the headers; 1xx answers are followed by the
      // real one.
      if (s->status >= 200) s->headersDone = true;
      return line.size();
    }
    auto cut = text::Cut(trimmed, ":");
    if (cut.found) s->headers.emplace_back(text::ToLower(cut.before), std::string(text::TrimSpace(cut.after)));
    return line.size();
  }

  static size_t onBody(char* data, size_t size, size_t count, void* self) {
    auto* s = static_cast<State*>(self);
    if (s->buffered() >= kMaxBuffered) {
      s->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (s->bufferPos > 0 && s->bufferPos == s->buffer.size()) {
      s->buffer.clear();
      s->bufferPos = 0;
    }
    s->buffer.append(data, size * count);
    return size * count;
  }

  void drain() {
    CURLMsg* msg;
    int left;
    while ((msg = curl_multi_info_read(multi, &left)) != nullptr) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        finished = true;
        result = msg->data.result;
      }
    }
  }

  errors::Error failure() const {
    std::string detail = errorText[0] ? std::string(errorText) : std::string(curl_easy_strerror(result));
    return errors::Make<transportError>(detail);
  }

  // Runs curl until ready() holds or the transfer ends.
  template <typename Ready>
  void drive(Ready ready, std::optional<std::chrono::steady_clock::time_point> deadline) {
    // Even a transfer whose bytes come at once talks to a peer: said before
    // the first perform, not only at the poll that may never come.
    sched::AssertMayWait();
    if (!added) {
      curl_multi_add_handle(multi, easy);
      added = true;
    }
    for (;;) {
      int running = 0;
      curl_multi_perform(multi, &running);
      drain();
      if (ready() || finished) return;
      if (errors::Error e = ctx.Err()) throw e;
      auto now = std::chrono::steady_clock::now();
      auto wait = kPollSlice;
      if (deadline) {
        if (now >= *deadline) throw errors::Wrap("no answer in time", context::ErrDeadlineExceeded);
        wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now) +
                                  std::chrono::milliseconds(1));
      }
      sched::Blocking waiting;
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    }
  }
};

Transfer::Transfer(const context::Context& ctx, const HTTPRequest& request) : s_(std::make_unique<State>()) {
  globalInit();
  s_->ctx = ctx;
  s_->multi = curl_multi_init();
  s_->easy = curl_easy_init();
  if (!s_->multi || !s_->easy) throw errors::New("unable to start an HTTP transfer");
  CURL* e = s_->easy;
  curl_easy_setopt(e, CURLOPT_URL, request.URL.c_str());
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, openSocket);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Never through a proxy named in the environment.
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.ConnectTimeout.count()));
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, s_->errorText);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &State::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, s_.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &State::onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, s_.get());
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, nullptr);
  if (request.Method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (request.Method == "PUT" || request.Method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.Body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.Body.data());
    if (request.Method == "PUT") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "PUT");
  } else if (request.Method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.Method.c_str());
  }
  bool hasContentType = false;
  for (const auto& [name, value] : request.Headers) {
    if (text::EqualFold(name, "content-type")) hasContentType = true;
    s_->headerList = curl_slist_append(s_->headerList, (name + ": " + value).c_str());
  }
  // curl would add a form content type to a body and wait for a 100
  // answer before sending a large one; neither is signed or wanted.
  if (!hasContentType) s_->headerList = curl_slist_append(s_->headerList, "Content-Type:");
  s_->headerList = curl_slist_append(s_->headerList, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, s_->headerList);
}

Transfer::~Transfer() {
  if (s_->added) curl_multi_remove_handle(s_->multi, s_->easy);
  if (s_->easy) curl_easy_cleanup(s_->easy);
  if (s_->multi) curl_multi_cleanup(s_->multi);
  if (s_->headerList) curl_slist_free_all(s_->headerList);
}

void Transfer::AwaitHeaders(std::chrono::steady_clock::time_point deadline) {
  s_->drive([this] { return s_->headersDone; }, deadline);
  if (!s_->headersDone) {
    if (s_->result == CURLE_OK) throw errors::Make<transportError>("the connection closed before an answer");
    throw s_->failure();
  }
}

int Transfer::Status() const { return s_->status; }

std::string Transfer::Header(std::string_view name) const {
  const std::string lower = text::ToLower(name);
  for (const auto& [n, v] : s_->headers) {
    if (n == lower) return v;
  }
  return "";
}

size_t Transfer::Read(char* p, size_t n) {
  if (n == 0) return 0;
  if (s_->buffered() == 0 && !s_->finished) {
    if (s_->paused) {
      s_->paused = false;
      curl_easy_pause(s_->easy, CURLPAUSE_CONT);
    }
    s_->drive([this] { return s_->buffered() > 0; }, std::nullopt);
  }
  if (s_->buffered() == 0) {
    if (s_->finished && s_->result != CURLE_OK) throw s_->failure();
    return 0;
  }
  size_t k = std::min(n, s_->buffered());
  std::copy_n(s_->buffer.data() + s_->bufferPos, k, p);
  s_->bufferPos += k;
  if (s_->bufferPos == s_->buffer.size()) {
    s_->buffer.clear();
    s_->bufferPos = 0;
  }
  return k;
}

std::string Transfer::ReadAll(size_t max) {
  std::string out;
  char chunk[16384];
  for (;;) {
    size_t k = Read(chunk, sizeof chunk);
    if (k == 0) return out;
    out.append(chunk, k);
    if (out.size() > max) throw errors::New("the answer is larger than expected");
  }
}

}  // namespace kestrune::platform::s3::detail
