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

// Keeps each piece as it was handed over.
class PieceRecorder : public http::ResponseWriter {
 public:
  http::Header& Header() override { return h_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  errors::Error Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    pieces.emplace_back(data);
    return {};
  }
  std::vector<std::string> pieces;
  int status_ = 0;

 private:
  http::Header h_;
};

// A list long enough to stream, with one value that cannot be encoded at
// position bad (none when bad is past the end).
struct LongList {
  size_t items;
  size_t bad;
  void WriteJSON(json::Writer& w) const {
    w.BeginArray();
    for (size_t i = 0; i < items; ++i)
      Record{std::string(1000, 'x'), std::nullopt, {}, i == bad ? std::nan("") : 1.0}.WriteJSON(w);
    w.EndArray();
  }
};

TEST(Response, LongAnswersGoOutInPiecesShortOnesWhole) {
  PieceRecorder small;
  WriteJSON(small, 201, LongList{3, 99});
  EXPECT_EQ(small.status_, 201);
  EXPECT_EQ(small.pieces.size(), 1u);

  // 300 records of about 1 KB: four or five pieces of at least 64 KiB, the
  // last one shorter, and together exactly the document.
  PieceRecorder long_answer;
  WriteJSON(long_answer, 201, LongList{300, 999});
  EXPECT_EQ(long_answer.status_, 201);
  ASSERT_GE(long_answer.pieces.size(), 4u);
  std::string joined;
  for (size_t i = 0; i < long_answer.pieces.size(); ++i) {
    if (i + 1 < long_answer.pieces.size()) {
      EXPECT_GE(long_answer.pieces[i].size(), detail::kStreamAfter);
    }
    joined += long_answer.pieces[i];
  }
  EXPECT_EQ(joined, json::Marshal(LongList{300, 999}));
}

TEST(Response, AnEncodingFailureBeforeAnyPieceAnswers500AfterOneThrows) {
  // The failure within the first 64 KiB: nothing was sent, so the 500 goes.
  http::ResponseRecorder early;
  WriteJSON(early, 200, LongList{300, 10});
  EXPECT_EQ(early.Code(), 500);
  EXPECT_EQ(early.Body(), "Failed to encode response\n");

  // Past the first piece the status is out: a 500 now would be written into
  // the middle of the document, so the failure goes up to the server, which
  // ends the connection.
  PieceRecorder late;
  EXPECT_THROW(WriteJSON(late, 200, LongList{300, 250}), errors::Error);
  ASSERT_FALSE(late.pieces.empty());
  for (const auto& p : late.pieces) EXPECT_EQ(p.find("Failed to encode"), std::string::npos);
}

// The copy is the answer as sent, pieces and all, or nothing at all.
TEST(Response, TheCopyOfAnAnswerIsWholeOrEmpty) {
  const std::string streamed = json::Marshal(LongList{300, 999});
  struct Case {
    const char* name;
    LongList list;
    size_t max;
    bool kept;
  };
  const Case cases[] = {
      {"short, within the bound", {3, 99}, 1 << 20, true},
      {"streamed, within the bound", {300, 999}, streamed.size(), true},
      {"streamed, one byte over the bound", {300, 999}, streamed.size() - 1, false},
      {"failed before any piece went out", {3, 1}, 1 << 20, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PieceRecorder w;
    detail::Copy copy;
    copy.max = c.max;
    WriteJSONCopying(w, 200, c.list, copy);
    EXPECT_EQ(copy.over, !c.kept);
    std::string sent;
    for (const auto& p : w.pieces) sent += p;
    EXPECT_EQ(copy.bytes, c.kept ? sent : "");
  }
}

}  // namespace
}  // namespace kestrune::api::pkg::response
