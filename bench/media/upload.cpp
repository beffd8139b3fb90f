// The cost of one 10 MB JPEG upload, step by step: reading the multipart
// body, stripping the metadata alone, and the whole upload use case (type
// and header checks, stripping, hashing, storing, the record and its
// activity event) on the server's real wiring with SQLite and the local
// image directory, and with the S3 test bucket when
// build/test-services.env is loaded. Each figure is the median of the runs.
// Usage: bench_media_upload [RUNS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "api/container.h"
#include "internal/infrastructure/imaging/imaging.h"
#include "internal/infrastructure/storage/storage.h"
#include "internal/infrastructure/useCases/mediaUploadUseCases.h"
#include "platform/http/multipart.h"
#include "platform/random/random.h"

namespace {

using namespace kestrune;
using Clock = std::chrono::steady_clock;

std::string be16(size_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
std::string seg(unsigned char code, const std::string& payload) {
  return std::string("\xFF") + static_cast<char>(code) + be16(payload.size() + 2) + payload;
}

// A camera-like JPEG just under the 10 MiB limit: JFIF, a large EXIF block
// with an orientation, an XMP packet, a colour profile, the tables of a
// 4000x3000 colour frame and entropy-coded data with stuffed bytes.
std::string cameraJPEG() {
  std::string exif = std::string("Exif\0\0MM\0\x2a\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x06\0\0\0\0\0\0", 32);
  exif += std::string(60000, 'm');  // maker notes and thumbnails
  std::string out = "\xFF\xD8" + seg(0xE0, std::string("JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 14)) + seg(0xE1, exif) +
                    seg(0xE1, std::string("http://ns.adobe.com/xap/1.0/\0", 29) + std::string(8000, 'x')) +
                    seg(0xE2, std::string("ICC_PROFILE\0\x01\x01", 14) + std::string(3144, 'c')) +
                    seg(0xDB, std::string(65, '\x01')) +
                    seg(0xC0, std::string("\x08\x0B\xB8\x0F\xA0\x03\x01\x22\0\x02\x11\x01\x03\x11\x01", 15)) +
                    seg(0xC4, std::string(200, '\x02')) +
                    seg(0xDA, std::string("\x03\x01\0\x02\x11\x03\x11\0\x3f\0", 10));
  std::string scan = platform::random::Bytes(10400000);
  for (size_t i = 0; i + 1 < scan.size(); ++i) {
    if (static_cast<unsigned char>(scan[i]) == 0xFF) scan[++i] = '\0';
  }
  if (static_cast<unsigned char>(scan.back()) == 0xFF) scan.back() = '\0';
  return out + scan + "\xFF\xD9";
}

double medianMs(int runs, const std::function<void()>& f) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

std::string formOf(const std::string& jpeg) {
  return "--bench\r\nContent-Disposition: form-data; name=\"file\"; filename=\"camera.jpg\"\r\n"
         "Content-Type: image/jpeg\r\n\r\n" +
         jpeg + "\r\n--bench--\r\n";
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 9;
  const std::string jpeg = cameraJPEG();
  const std::string body = formOf(jpeg);
  std::printf("file: %zu bytes, body: %zu bytes, %d runs each\n", jpeg.size(), body.size(), runs);

  double parse = medianMs(runs, [&] {
    platform::http::Request r;
    r.Header.Set("Content-Type", "multipart/form-data; boundary=bench");
    r.ContentLength = static_cast<int64_t>(body.size());
    r.SetBody(body);
    r.MaxBytes(11534336);
    if (platform::http::ReadFormFile(r, "file").Content.size() != jpeg.size()) std::abort();
  });
  infrastructure::imaging::MetadataStripper stripper;
  size_t strippedSize = 0;
  double strip = medianMs(runs, [&] { strippedSize = stripper.Strip("image/jpeg", jpeg).size(); });
  std::printf("| step | median |\n|---|---|\n");
  std::printf("| multipart read of the body | %.1f ms |\n", parse);
  std::printf("| metadata stripping alone (%zu bytes left) | %.1f ms |\n", strippedSize, strip);

  char tmpl[] = "/tmp/kestrune-bench-media-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  infrastructure::config::Settings s;
  s.Environment = "bench";
  s.PublicURL = "http://localhost:8080";
  s.JWTSecret = "bench-secret-0123456789abcdefghijklmnopqrstuvwxyz";
  s.DBFile = dir + "/kestrune.db";
  s.UploadDir = dir + "/uploads";
  s.Database.Driver = "sqlite";
  s.Storage.Driver = "local";
  s.Smtp = {"mailer", "cms@example.com", "x", "localhost", 2525, false};
  s.AuthRateLimit = {5, std::chrono::seconds(60)};
  api::Container c = api::InitContainer(s);

  // As the audit middleware leaves it for a request.
  const platform::context::Context origin =
      domain::audit::WithOrigin(platform::context::Background(), domain::audit::ActorAnonymous, std::nullopt, "",
                                domain::audit::SourceWeb, "192.0.2.7", "bench");
  auto uploadWith = [&](const std::shared_ptr<infrastructure::useCases::CreateImageUseCase>& create) {
    return medianMs(runs, [&] {
      std::istringstream in(jpeg);
      infrastructure::useCases::ImageUpload u;
      u.File = &in;
      u.Metadata.Filename = "camera.jpg";
      u.Metadata.ContentType = "image/jpeg";
      create->CreateImage(origin, u);
    });
  };
  std::printf("| upload use case, local directory and SQLite | %.1f ms |\n",
              uploadWith(c.useCases->CreateImageUseCase));

  if (const char* endpoint = std::getenv("KESTRUNE_TEST_S3_ENDPOINT")) {
    infrastructure::storage::S3Options o;
    o.Bucket = std::getenv("KESTRUNE_TEST_S3_BUCKET");
    o.Region = "us-east-1";
    o.Endpoint = endpoint;
    o.AccessKeyID = std::getenv("KESTRUNE_TEST_S3_ACCESS_KEY_ID");
    o.SecretAccessKey = std::getenv("KESTRUNE_TEST_S3_SECRET_ACCESS_KEY");
    o.KeyPrefix = "bench/";
    o.PathStyle = true;
    auto bucket = infrastructure::storage::OpenS3Storage(o);
    auto repositories =
        api::getRepositories(infrastructure::persistence::database::Connect("sqlite", s.DBFile, std::nullopt), s);
    auto useCases = api::getUseCases(repositories, s, bucket);
    std::printf("| upload use case, S3 test bucket and SQLite | %.1f ms |\n", uploadWith(useCases->CreateImageUseCase));
  }
  c.close();
  std::string cleanup = "rm -rf '" + dir + "'";
  return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}
