// A JSON body that names one member twice, through the server process on
// each database: two readers of it could disagree on which value counts, so
// it is refused with the body error before anything is attempted, whether
// the two spellings are the same or differ only in letter case (members are
// matched to fields without regard to it).
#include <gtest/gtest.h>

#include "platform/sql/testsupport/scratch.h"
#include "tests/testsupport/content_server.h"

namespace kestrune {
namespace {

namespace sql = platform::sql;
using sql::Dialect;
using Server = tests::testsupport::ContentServer;

constexpr std::string_view kBadBody = "The request cannot be processed due to a mismatch in the format of the body.\n";

class DuplicateKeys : public ::testing::TestWithParam<Dialect> {};

TEST_P(DuplicateKeys, ABodyThatNamesAMemberTwiceIsRefused) {
  KESTRUNE_REQUIRE_DIALECT(GetParam());
  Server s(GetParam());
  ASSERT_TRUE(s.listening()) << s.log();
  auto owner = s.User("owner", "Owner");
  for (std::string_view body : {
           R"({"title":"First","body":"<p>x</p>","title":"Second"})",
           R"({"Title":"First","title":"Second"})",
       }) {
    auto resp = s.Do("POST", "/v1/article/", owner, body);
    EXPECT_EQ(resp.Status, 400) << body << ": " << resp.Body;
    EXPECT_EQ(resp.Body, kBadBody) << body;
  }
  EXPECT_TRUE(s.Events("articles").empty()) << "refused before anything is attempted";
  auto once = s.Do("POST", "/v1/article/", owner, R"({"title":"First","body":"<p>x</p>"})");
  EXPECT_EQ(once.Status, 201) << once.Body;
}

INSTANTIATE_TEST_SUITE_P(Dialects, DuplicateKeys, sql::testsupport::AllDialects(), sql::testsupport::DialectName);

}  // namespace
}  // namespace kestrune
