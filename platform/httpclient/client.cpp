/*
 * Carries out one HTTP exchange per call on a fresh libcurl easy handle. Do sets the limits and
 * hooks on the handle, sends the request, and blocks until curl is finished. Meanwhile the
 * callbacks fill a shared Exchange: they collect headers and a capped body, ask the guard about
 * each address, and stop the transfer once the context ends. Afterwards Do reads curl's result
 * code together with the flags in the Exchange, and either returns the Response or throws.
 */
#include "platform/httpclient/client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "platform/sched/blocking.h"

namespace kestrune::platform::httpclient {

const errors::Error ErrAddressRefused = errors::New("address refused");
const errors::Error ErrBadURL = errors::New("unusable url");

// Only a refusal by the guard matches; a timeout or any other transport failure keeps refused_
// false.
bool TransportError::Matches(const errors::Error& target) const { return refused_ && target == ErrAddressRefused; }

std::string Response::Header(std::string_view name) const {
  auto lower = [](std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
  };
  const std::string want = lower(name);
  // Headers stay in arrival order, so the first match wins. A missing header and one with an empty
  // value both give an empty string.
  for (const auto& [k, v] : Headers) {
    if (lower(k) == want) return v;
  }
  return {};
}

namespace {

// Runs curl's process-wide setup once, however many clients are constructed and from whichever
// threads.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the callbacks of one exchange share.
struct Exchange {
  const Options* options = nullptr;
  const context::Context* ctx = nullptr;
  Response response;
  // Set by onOpenSocket and read by Do once the transfer has failed, because curl's code alone
  // cannot tell a refusal from an ordinary connection failure.
  bool refused = false;
};

size_t onBody(char* data, size_t size, size_t count, void* userdata) {
  auto* x = static_cast<Exchange*>(userdata);
  const size_t n = size * count;
  // With a cap of 10 and 8 bytes held, room is 2: a chunk of 5 adds 2 bytes and sets Truncated,
  // while a chunk of 2 fills the cap without being truncated.
  const auto room = static_cast<size_t>(
      std::max<int64_t>(0, x->options->MaxResponseBytes - static_cast<int64_t>(x->response.Body.size())));
  if (n <= room) {
    x->response.Body.append(data, n);
    return n;
  }
  // Past the cap: keep what fits and stop reading; the answer is complete
  // enough for its caller.
  x->response.Body.append(data, room);
  x->response.Truncated = true;
  // Makes curl end with CURLE_WRITE_ERROR, which Do accepts as success when Truncated is set.
  return CURL_WRITEFUNC_ERROR;
}

// Curl passes one header line per call and aborts if the returned count differs from n, so lines
// that are skipped still return n.
size_t onHeader(char* data, size_t size, size_t count, void* userdata) {
  auto* x = static_cast<Exchange*>(userdata);
  const size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new answer (after 1xx, or a redirect being followed) replaces the
    // headers of the one before.
    x->response.Headers.clear();
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  x->response.Headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return n;
}

// A nonzero return aborts the transfer. Cancellation is noticed only when curl makes this call, so
// it can lag slightly behind the context.
int onProgress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* x = static_cast<Exchange*>(userdata);
  return x->ctx->Done() ? 1 : 0;
}

// Every connection of the exchange is opened here, on the address curl has
// resolved and is about to dial; the guard sees exactly that address.
curl_socket_t onOpenSocket(void* userdata, curlsocktype, struct curl_sockaddr* address) {
  auto* x = static_cast<Exchange*>(userdata);
  if (x->options->Guard) {
    char text[INET6_ADDRSTRLEN] = {0};
    const void* raw = nullptr;
    if (address->family == AF_INET) {
      raw = &reinterpret_cast<const sockaddr_in*>(&address->addr)->sin_addr;
    } else if (address->family == AF_INET6) {
      raw = &reinterpret_cast<const sockaddr_in6*>(&address->addr)->sin6_addr;
    }
    // An address of another family, or one that cannot be written as text, is refused just like
    // one the guard rejects.
    if (raw == nullptr || inet_ntop(address->family, raw, text, sizeof text) == nullptr || !x->options->Guard(text)) {
      x->refused = true;
      return CURL_SOCKET_BAD;
    }
  }
  // Close-on-exec: no program this process starts inherits a connection.
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Rounds down to whole milliseconds but never below 1, since curl reads 0 as "use the default"
// rather than "at once": 400 microseconds becomes 1.
long millis(timeutil::Duration d) {
  return static_cast<long>(std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

}  // namespace

Client::Client(Options options) : options_(std::move(options)) { globalInit(); }

Response Client::Do(const context::Context& ctx, const Request& request) const {
  ctx.ThrowIfDone();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) throw errors::New("http client: cannot start a transfer");
  CURL* c = easy.get();

  Exchange x;
  x.options = &options_;
  x.ctx = &ctx;
  char errbuf[CURL_ERROR_SIZE] = {0};

  // Catches only a URL that curl will not store; a malformed one surfaces from curl_easy_perform
  // and is mapped to the same error below.
  if (curl_easy_setopt(c, CURLOPT_URL, request.URL.c_str()) != CURLE_OK) throw ErrBadURL;
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // An empty proxy turns proxies off even when the environment names one.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  // Keeps curl from using signals for its timeouts, which would disturb other threads of the
  // process.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, millis(options_.Timeout));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, millis(options_.ConnectTimeout));
  if (options_.MaxRedirects > 0) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(options_.MaxRedirects));
  } else {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  }
  if (!options_.CAFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options_.CAFile.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &x);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &x);
  // Progress calls are off by default; without this onProgress would never run and ctx could not
  // interrupt a transfer.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &x);

  if (request.Method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (request.Method != "GET" || !request.Body.empty()) {
    // Curl does not copy the body, so request must outlive the transfer. The explicit size lets
    // the body contain zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.Body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.Body.data());
    // POSTFIELDS has already made this a POST; only the method word is replaced, so PUT, or GET
    // with a body, sends its data the same way.
    if (request.Method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.Method.c_str());
  }

  curl_slist* list = nullptr;
  for (const auto& [name, value] : request.Headers) {
    std::string line = name + ": " + value;
    // A failed append returns null and leaves the old list intact, so the result is kept apart
    // until checked; otherwise the list would leak.
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) {
      curl_slist_free_all(list);
      throw errors::New("http client: out of memory");
    }
    list = next;
  }
  // The body goes with the request; no waiting for a 100 Continue.
  list = curl_slist_append(list, "Expect:");
  std::unique_ptr<curl_slist, ListDeleter> headers(list);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  CURLcode code;
  {
    sched::Blocking waiting;
    code = curl_easy_perform(c);
  }
  const bool capped = code == CURLE_WRITE_ERROR && x.response.Truncated;
  if (code != CURLE_OK && !capped) {
    // Comes first so that a cancelled caller gets the context's own error, not a transport error.
    if (code == CURLE_ABORTED_BY_CALLBACK && ctx.Done()) throw ctx.Err();
    if (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL) throw ErrBadURL;
    if (x.refused && (code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST)) {
      throw errors::Make<TransportError>("address refused", true, false);
    }
    // The buffer holds curl's detailed message, but some failures leave it empty; the generic text
    // for the code then stands in.
    std::string reason = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(code));
    throw errors::Make<TransportError>(std::move(reason), false, code == CURLE_OPERATION_TIMEDOUT);
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  x.response.Status = static_cast<int>(status);
  return std::move(x.response);
}

}  // namespace kestrune::platform::httpclient
