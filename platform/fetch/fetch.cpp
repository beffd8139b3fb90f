/*
 * Fetches a URL with one libcurl request per pass of the loop in Get and streams the final answer
 * to the caller's Sink. While curl_easy_perform runs, it calls onWrite and onProgress, which share
 * a Transfer with Get: onWrite drops a redirect's body or hands the bytes to the sink, and
 * onProgress stops the transfer once the context is done. An exception from the sink is parked in
 * the Transfer, and Get throws it again after libcurl has returned.
 */
#include "platform/fetch/fetch.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <cstdlib>
#include <exception>
#include <mutex>

#include "platform/sched/blocking.h"

namespace kestrune::platform::fetch {

namespace {

struct Transfer {
  CURL* curl = nullptr;
  const context::Context* ctx = nullptr;
  Sink* sink = nullptr;
  bool begun = false;
  bool redirect = false;  // this answer is a redirect: its body is dropped
  bool decided = false;
  std::exception_ptr failure;
};

// Every connection is opened close-on-exec: a program this process starts
// (the staged update's version run) must not inherit it.
curl_socket_t openSocket(void*, curlsocktype, struct curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

bool isRedirectStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Whether the answer being received is a redirect that will be followed.
void decide(Transfer& t) {
  if (t.decided) return;
  t.decided = true;
  long status = 0;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
  char* location = nullptr;
  curl_easy_getinfo(t.curl, CURLINFO_REDIRECT_URL, &location);
  // A 302 without a Location header counts as a final answer and goes to the sink, since there is
  // no target to follow.
  t.redirect = isRedirectStatus(status) && location != nullptr;
}

void begin(Transfer& t) {
  if (t.begun) return;
  t.begun = true;
  long status = 0;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
  // libcurl reports -1 for an unknown length; contentLength then stays empty, which keeps it apart
  // from a declared length of 0.
  curl_off_t length = -1;
  curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  Head head;
  head.status = static_cast<int>(status);
  if (length >= 0) head.contentLength = static_cast<int64_t>(length);
  t.sink->Begin(head);
}

size_t onWrite(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  try {
    decide(t);
    // Claiming all n bytes drops them quietly; a smaller count would make libcurl stop with a
    // write error.
    if (t.redirect) return n;
    begin(t);
    t.sink->Write(std::string_view(data, n));
    return n;
  } catch (...) {
    // A libcurl callback: nothing may unwind through the C library; the
    // failure is thrown again once the transfer has stopped.
    t.failure = std::current_exception();
    return CURL_WRITEFUNC_ERROR;
  }
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  return t.ctx->Done() ? 1 : 0;
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Easy {
  CURL* curl = curl_easy_init();
  ~Easy() {
    if (curl) curl_easy_cleanup(curl);
  }
};

}  // namespace

void StringSink::Write(std::string_view chunk) {
  // With a limit of 10 and 8 bytes held, room is 2: a chunk of 5 adds its first 2 bytes and then
  // throws, while a chunk of 2 still fits.
  const auto room = static_cast<size_t>(limit_ - static_cast<int64_t>(body_.size()));
  if (chunk.size() > room) {
    body_.append(chunk.substr(0, room));
    throw tooLarge_;
  }
  body_.append(chunk);
}

void Get(const context::Context& ctx, const std::string& url, const Options& options, Sink& sink) {
  globalInit();
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  std::string target = url;
  // Counts the redirects already followed: with maxRedirects 10, up to eleven requests are made
  // and the eleventh redirect throws.
  for (int redirects = 0;; ++redirects) {
    ctx.ThrowIfDone();
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Zero must not get through, because libcurl takes a timeout of 0 as no limit. The cast cuts
    // off fractions, so less than a millisecond left counts as passed.
    if (left.count() <= 0) throw errors::New("Get " + target + ": the deadline passed");

    Easy easy;
    if (!easy.curl) throw errors::New("fetch: the transfer could not be set up");
    Transfer t;
    t.curl = easy.curl;
    t.ctx = &ctx;
    t.sink = &sink;
    char message[CURL_ERROR_SIZE] = {0};
    CURL* c = easy.curl;
    curl_easy_setopt(c, CURLOPT_URL, target.c_str());
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, openSocket);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, message);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    // Redirects are followed here, one request at a time, so that every
    // target passes the caller's check before it is asked.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle && *bundle) {
      curl_easy_setopt(c, CURLOPT_CAINFO, bundle);
    }
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onWrite);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    // Progress callbacks are off by default; without this a cancelled context would not stop a
    // running transfer.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

    CURLcode code;
    {
      sched::Blocking waiting;
      code = curl_easy_perform(c);
    }
    // Comes before the look at code, which after a parked exception holds just libcurl's write
    // error and would hide the real cause.
    if (t.failure) std::rethrow_exception(t.failure);
    if (code == CURLE_ABORTED_BY_CALLBACK) ctx.ThrowIfDone();
    if (code != CURLE_OK) {
      std::string text = message[0] ? message : curl_easy_strerror(code);
      throw errors::New("Get " + target + ": " + text);
    }
    // An empty body never reaches onWrite, so the decision and the sink's Begin happen here; after
    // a body both calls return at once.
    decide(t);
    if (!t.redirect) {
      begin(t);
      return;
    }
    char* location = nullptr;
    curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
    // Copied because the string belongs to the handle, which easy frees at the end of this pass.
    std::string next = location ? location : "";
    if (redirects >= options.maxRedirects) {
      throw options.tooManyRedirects ? options.tooManyRedirects : errors::New("stopped after too many redirects");
    }
    if (options.checkRedirect) options.checkRedirect(next);
    target = std::move(next);
  }
}

}  // namespace kestrune::platform::fetch
