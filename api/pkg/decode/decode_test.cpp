/*
 * Runs JSON bodies through JSONBody into small records and compares the fields that come out. Each
 * record names its members in ReadJSON, as the handlers' records do. The tables pair a body with
 * whether it decodes and what the record then holds; for a refused body only the result is
 * checked, since the record may be partly filled.
 */
#include "api/pkg/decode/decode.h"

#include <gtest/gtest.h>

namespace kestrune::api::pkg::decode {
namespace {

struct Record {
  // Not empty at the start, so a null or absent name shows as kept. Note and At start empty, so
  // this record cannot show null clearing them.
  std::string Name = "unset";
  std::optional<std::string> Note;
  std::optional<timeutil::Time> At;
  void ReadJSON(Object& o) {
    o.Field("name", Name);
    o.Field("note", Note);
    o.Field("at", At);
  }
};

TEST(JSONBody, ReadsAsTheStandardDecoderDoes) {
  struct Case {
    std::string body;
    bool ok;
    std::string name;
    std::optional<std::string> note;
    std::optional<timeutil::Time> at;
  };
  // 10:00 at +02:00 is 08:00 UTC, so the first row also checks that the offset is applied.
  const auto at = timeutil::Time::FromCivil(2026, 3, 1, 8, 0, 0);
  std::vector<Case> cases = {
      {R"({"name":"a","note":"n","at":"2026-03-01T10:00:00+02:00"})", true, "a", "n", at},
      {R"({"NAME":"upper","Note":"mixed"})", true, "upper", "mixed", std::nullopt},
      {R"({"name":null,"note":null,"at":null,"other":{"deep":[1]}})", true, "unset", std::nullopt, std::nullopt},
      {"null", true, "unset", std::nullopt, std::nullopt},
      {R"( {"name":"first"} {"name":"second"})", true, "first", std::nullopt, std::nullopt},
      {"", false, "", std::nullopt, std::nullopt},
      {"  \n", false, "", std::nullopt, std::nullopt},
      {R"({"name":)", false, "", std::nullopt, std::nullopt},
      {R"(["name"])", false, "", std::nullopt, std::nullopt},
      {R"("name")", false, "", std::nullopt, std::nullopt},
      {R"({"name":true})", false, "", std::nullopt, std::nullopt},
      {R"({"note":1})", false, "", std::nullopt, std::nullopt},
      {R"({"at":"2026-03-01"})", false, "", std::nullopt, std::nullopt},
      {R"({"at":1772352000})", false, "", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    http::Request r;
    r.SetBody(c.body);
    // A fresh record for each row, since members a body leaves out keep whatever the record held.
    Record rec;
    // A wrong result ends the whole test here, so the rows after it do not run; the trace names
    // the body.
    ASSERT_EQ(JSONBody(r, rec), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(rec.Name, c.name);
    EXPECT_EQ(rec.Note, c.note);
    EXPECT_EQ(rec.At, c.at);
  }
}

TEST(JSONBody, WholeNumbersAndFlags) {
  struct Numbers {
    // Set defaults tell the two cases apart: {} keeps 7 and true, while null empties both.
    std::optional<int64_t> Width = 7;
    std::optional<bool> Enabled = true;
    void ReadJSON(Object& o) {
      o.Field("width", Width);
      o.Field("enabled", Enabled);
    }
  };
  struct Case {
    std::string body;
    bool ok;
    std::optional<int64_t> width;
    // 9223372036854775808 is 2^63, one past the largest int64_t.
    std::optional<bool> enabled;
  } cases[] = {
      {R"({"width":200,"enabled":false})", true, 200, false},
      {R"({"width":-3})", true, -3, true},
      {R"({"width":0})", true, 0, true},
      {R"({"width":null,"enabled":null})", true, std::nullopt, std::nullopt},
      {R"({})", true, 7, true},
      {R"({"width":1.5})", false, std::nullopt, std::nullopt},
      {R"({"width":"200"})", false, std::nullopt, std::nullopt},
      {R"({"width":9223372036854775808})", false, std::nullopt, std::nullopt},
      {R"({"enabled":"true"})", false, std::nullopt, std::nullopt},
      {R"({"enabled":1})", false, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    http::Request r;
    r.SetBody(c.body);
    Numbers rec;
    ASSERT_EQ(JSONBody(r, rec), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(rec.Width, c.width);
    EXPECT_EQ(rec.Enabled, c.enabled);
  }
}

TEST(JSONBody, ABodyBeyondItsCapDoesNotDecode) {
  http::Request r;
  // 111 bytes of well-formed JSON against a cap of 20, so only the size can make it fail.
  r.SetBody(R"({"name":")" + std::string(100, 'x') + R"("})");
  r.MaxBytes(20);
  Record rec;
  EXPECT_FALSE(JSONBody(r, rec));
  // JSONBody returns the same false for malformed JSON; this flag is what sets an oversized body
  // apart.
  EXPECT_TRUE(r.BodyTooLarge());
}

TEST(JSONBody, IdsAndListsOfRecords) {
  struct Grant {
    std::string Key;
    void ReadJSON(Object& o) { o.Field("key", Key); }
  };
  struct Role {
    // Plain fields keep their value on null, so the null row expects 9 and not 0.
    uint32_t Version = 9;
    std::vector<Grant> Grants;
    void ReadJSON(Object& o) {
      o.Field("version", Version);
      o.Field("grants", Grants);
    }
  };
  struct Case {
    std::string body;
    bool ok;
    uint32_t version;
    // A null element still adds a record with its defaults, hence the empty key between "a" and
    // "b". In the last row the mismatch arises in the element's own Object and must reach the
    // outer one for the body to be refused.
    std::vector<std::string> keys;
  } cases[] = {
      {R"({"version":4294967295,"grants":[{"key":"a"},null,{"key":"b"}]})", true, 4294967295u, {"a", "", "b"}},
      {R"({"version":0,"grants":[]})", true, 0, {}},
      {R"({"version":null,"grants":null})", true, 9, {}},
      {R"({"version":-1})", false, 0, {}},
      {R"({"version":4294967296})", false, 0, {}},
      {R"({"version":1.5})", false, 0, {}},
      {R"({"version":"1"})", false, 0, {}},
      {R"({"grants":{"key":"a"}})", false, 0, {}},
      {R"({"grants":["a"]})", false, 0, {}},
      {R"({"grants":[{"key":1}]})", false, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    http::Request r;
    r.SetBody(c.body);
    Role rec;
    ASSERT_EQ(JSONBody(r, rec), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(rec.Version, c.version);
    std::vector<std::string> keys;
    for (const auto& g : rec.Grants) keys.push_back(g.Key);
    EXPECT_EQ(keys, c.keys);
  }
}

}  // namespace
}  // namespace kestrune::api::pkg::decode
