// The writing side of the mixed soak, for a fixed time against a server on
// loopback: writers that create articles and edit them, uploaders that send
// an image and then ask for a variant of it (its first render, then the
// cached file), and password sign-ins that fail. The readers are wrk's
// (bench/soak/run.sh). At the end it prints how many of each were answered,
// by status.
// Usage: bench_soak_load PORT SECONDS COOKIE USERNAME [WRITERS [UPLOADERS [SIGNINS]]]
// COOKIE is the owner's "name=value" session cookie; USERNAME the account
// the failed sign-ins name.
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/articles/body.h"
#include "platform/image/image.h"

namespace {

using Clock = std::chrono::steady_clock;

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One keep-alive connection per thread, as a browser tab keeps one.
class Client {
 public:
  Client(std::string base, std::string cookie) : base_(std::move(base)), cookie_(std::move(cookie)) {
    h_ = curl_easy_init();
  }
  ~Client() { curl_easy_cleanup(h_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The status, or 0 when the exchange failed.
  int Do(const char* method, const std::string& path, const std::string& json, std::string* out,
         curl_mime* form = nullptr) {
    out->clear();
    curl_easy_reset(h_);
    curl_easy_setopt(h_, CURLOPT_URL, (base_ + path).c_str());
    curl_easy_setopt(h_, CURLOPT_CUSTOMREQUEST, method);
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, out);
    curl_easy_setopt(h_, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
    if (!cookie_.empty()) curl_easy_setopt(h_, CURLOPT_COOKIE, cookie_.c_str());
    curl_slist* headers = nullptr;
    if (form) {
      curl_easy_setopt(h_, CURLOPT_MIMEPOST, form);
    } else if (!json.empty()) {
      headers = curl_slist_append(headers, "Content-Type: application/json");
      curl_easy_setopt(h_, CURLOPT_POSTFIELDS, json.c_str());
      curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE, static_cast<long>(json.size()));
    }
    if (headers) curl_easy_setopt(h_, CURLOPT_HTTPHEADER, headers);
    long status = 0;
    if (curl_easy_perform(h_) == CURLE_OK) curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    return static_cast<int>(status);
  }
  curl_mime* Mime() { return curl_mime_init(h_); }

 private:
  std::string base_, cookie_;
  CURL* h_;
};

// Counts answers by kind and status, and the times of one kind.
class Tally {
 public:
  void Add(const std::string& kind, int status, double ms = -1) {
    std::lock_guard lock(mu_);
    ++counts_[kind][status];
    if (ms >= 0) times_[kind].push_back(ms);
  }
  void Print(double seconds) {
    std::lock_guard lock(mu_);
    for (const auto& [kind, byStatus] : counts_) {
      long total = 0;
      std::string detail;
      for (const auto& [status, n] : byStatus) {
        total += n;
        detail += " " + std::to_string(n) + "x" + (status ? std::to_string(status) : std::string("failed"));
      }
      std::printf("%-22s %7ld (%5.1f/s):%s", kind.c_str(), total, static_cast<double>(total) / seconds, detail.c_str());
      auto it = times_.find(kind);
      if (it != times_.end() && !it->second.empty()) {
        auto v = it->second;
        std::sort(v.begin(), v.end());
        std::printf("; p50 %.1f ms, p99 %.1f ms", v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]);
      }
      std::printf("\n");
    }
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::map<int, long>> counts_;
  std::map<std::string, std::vector<double>> times_;
};

// The number after "key": in a JSON answer, or 0.
long numberAfter(const std::string& body, const std::string& key) {
  auto at = body.find("\"" + key + "\":");
  return at == std::string::npos ? 0 : std::atol(body.c_str() + at + key.size() + 3);
}

// The text after "key": in a JSON answer (no escapes expected), or "".
std::string textAfter(const std::string& body, const std::string& key) {
  auto at = body.find("\"" + key + "\":\"");
  if (at == std::string::npos) return "";
  at += key.size() + 4;
  return body.substr(at, body.find('"', at) - at);
}

// A JSON string literal of the text (the bodies carry quotes and newlines).
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + '"';
}

double since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Photo-like pixels (gradients with noise), different for every seed, so
// that no two uploads share their bytes.
std::string photo(int w, int h, unsigned seed) {
  kestrune::platform::image::RGBA img(w, h);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> noise(-12, 12);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = img.At(x, y);
      double fx = static_cast<double>(x) / w, fy = static_cast<double>(y) / h;
      auto ch = [&](double v) { return static_cast<uint8_t>(std::clamp(v * 255 + noise(rng), 0.0, 255.0)); };
      p[0] = ch(0.5 + 0.5 * std::sin(fx * (7 + seed % 5) + fy * 3));
      p[1] = ch(fy);
      p[2] = ch(0.5 + 0.5 * std::cos(fy * 17));
      p[3] = 255;
    }
  }
  return kestrune::platform::image::EncodeJPEG(img, 88);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s PORT SECONDS COOKIE USERNAME [WRITERS [UPLOADERS [SIGNINS]]]\n", argv[0]);
    return 2;
  }
  std::string base = std::string("http://127.0.0.1:") + argv[1];
  int seconds = std::atoi(argv[2]);
  std::string cookie = argv[3], username = argv[4];
  int writers = argc > 5 ? std::atoi(argv[5]) : 16, uploaders = argc > 6 ? std::atoi(argv[6]) : 2,
      signins = argc > 7 ? std::atoi(argv[7]) : 2;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  Tally tally;
  const std::string variant = "soak-720";
  {
    Client c(base, cookie);
    std::string out;
    int status = c.Do("POST", "/v1/image-variants/",
                      R"({"name":")" + variant + R"(","width":720,"fit":"inside","format":"webp","quality":82})", &out);
    if (status != 201 && status != 200 && status != 409) {
      std::fprintf(stderr, "creating the variant preset: %d %s\n", status, out.c_str());
      return 1;
    }
  }
  std::vector<std::string> images;
  for (unsigned i = 0; i < 6; ++i) images.push_back(photo(1600, 1200, i + 1));
  const std::string body = kestrune::bench::ArticleBody(2 * 1024);
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  std::atomic<unsigned> serial{0};

  std::vector<std::thread> threads;
  // Each writer creates an article, edits it nine times, and starts over.
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      Client c(base, cookie);
      std::string out;
      long id = 0;
      for (int n = 0; Clock::now() < deadline; ++n) {
        if (n % 10 == 0 || id == 0) {
          std::string title = "Soak article " + std::to_string(w) + "-" + std::to_string(n);
          auto t = Clock::now();
          int status =
              c.Do("POST", "/v1/article/", R"({"title":")" + title + R"(","body":)" + quoted(body) + "}", &out);
          tally.Add("article create", status, since(t));
          id = status == 201 || status == 200 ? numberAfter(out, "id") : 0;
        } else {
          auto t = Clock::now();
          int status = c.Do("PATCH", "/v1/article/" + std::to_string(id),
                            R"({"title":"Soak article edited )" + std::to_string(n) + R"(","body":)" +
                                quoted(body + "<p>edit " + std::to_string(n) + "</p>") + "}",
                            &out);
          tally.Add("article edit", status, since(t));
        }
      }
    });
  }
  // Each uploader sends an image, asks for its variant twice (the first
  // render, then the cached file) and starts over.
  for (int u = 0; u < uploaders; ++u) {
    threads.emplace_back([&] {
      Client c(base, cookie);
      Client anonymous(base, "");
      std::string out;
      while (Clock::now() < deadline) {
        unsigned k = serial++;
        curl_mime* form = c.Mime();
        curl_mimepart* part = curl_mime_addpart(form);
        curl_mime_name(part, "file");
        curl_mime_filename(part, ("soak-" + std::to_string(k) + ".jpeg").c_str());
        curl_mime_type(part, "image/jpeg");
        const std::string& bytes = images[k % images.size()];
        curl_mime_data(part, bytes.data(), bytes.size());
        auto t = Clock::now();
        int status = c.Do("POST", "/v1/media/", "", &out, form);
        curl_mime_free(form);
        tally.Add("image upload", status, since(t));
        std::string url = textAfter(out, "url");
        if (url.empty()) continue;
        for (const char* kind : {"variant first render", "variant cached"}) {
          t = Clock::now();
          status = anonymous.Do("GET", url + "?v=" + variant, "", &out);
          tally.Add(kind, status, since(t));
        }
      }
    });
  }
  // Wrong passwords for the existing account and for a name nobody has.
  for (int s = 0; s < signins; ++s) {
    threads.emplace_back([&, s] {
      Client c(base, "");
      std::string out;
      for (int n = 0; Clock::now() < deadline; ++n) {
        std::string who = n % 2 ? username : "nobody-" + std::to_string(s);
        auto t = Clock::now();
        int status =
            c.Do("POST", "/v1/auth/login",
                 R"({"username":")" + who + R"(","password":"wrong-password-)" + std::to_string(n) + R"("})", &out);
        tally.Add("failed sign-in", status, since(t));
      }
    });
  }
  for (auto& t : threads) t.join();
  tally.Print(seconds);
  curl_global_cleanup();
}
