#include "api/pkg/response/response.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>
#include <vector>

#include "platform/log/log.h"

namespace kestrune::api::pkg::response {
namespace {

struct Record {
  std::string Name;
  std::optional<std::vector<std::string>> Tags;
  std::map<std::string, int> Counts;
  double Score = 0;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject();
    w.Field("name", Name);
    w.Field("tags", Tags);
    w.Field("counts", Counts);
    w.Field("score", Score);
    w.EndObject();
  }
};

TEST(Response, WriteJSON) {
  http::ResponseRecorder created;
  WriteJSON(created, 201, Record{"<a & b>", std::nullopt, {{"b", 2}, {"a", 1}}, 1.5});
  EXPECT_EQ(created.Code(), 201);
  EXPECT_EQ(created.Body(), R"({"name":"\u003ca \u0026 b\u003e","tags":null,"counts":{"a":1,"b":2},"score":1.5})");

  http::ResponseRecorder ok;
  WriteJSON(ok, 200, std::vector<int>{});
  EXPECT_EQ(ok.Code(), 200);
  EXPECT_EQ(ok.Body(), "[]");

  http::ResponseRecorder failed;
  failed.Header().Set("Content-Type", "application/json");
  WriteJSON(failed, 201, Record{"x", std::nullopt, {}, std::nan("")});
  EXPECT_EQ(failed.Code(), 500);
  EXPECT_EQ(failed.Body(), "Failed to encode response\n");
  EXPECT_EQ(failed.Result().Get("Content-Type"), "text/plain; charset=utf-8");
}

class BrokenWriter : public http::ResponseWriter {
 public:
  http::Header& Header() override { return h_; }
  void WriteHeader(int) override {}
  errors::Error Write(std::string_view) override { return errors::New("broken pipe"); }

 private:
  http::Header h_;
};

TEST(Response, FailedWriteIsLogged) {
  std::vector<std::string> lines;
  auto old = platform::log::SetSink([&](std::string_view line) { lines.emplace_back(line); });
  BrokenWriter w;
  WriteJSON(w, 200, std::string("x"));
  platform::log::SetSink(old);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Failed to write response: broken pipe"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace kestrune::api::pkg::response
