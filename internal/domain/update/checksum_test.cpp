/*
 * Covers the steps between reading a release and accepting its download: turning the release text
 * into notes, looking up a digest in the checksum list, judging the asset address, and hashing
 * bytes and files. The cases work on literal text, apart from the file digests, which use a
 * temporary directory. FileSHA256 is compared with SHA256Hex, which is itself pinned to known
 * digests first.
 */
#include <gtest/gtest.h>

#include "internal/domain/update/update.h"
#include "platform/fsutil/fsutil.h"
#include "testsupport/testsupport.h"

namespace kestrune::domain::update {
namespace {

using StringList = std::vector<std::string>;

// An item needs a marker (-, * or +) and a blank after it, which rules out "-no blank" and "**not
// an item**". The image and the bare marker are left without text and give no item.
TEST(UpdateBuildNotes, KeepsListItemsAsPlainText) {
  const std::string body =
      "# Kestrune 1.2\n"
      "\n"
      "A paragraph about the release.\n"
      "- **Fast** start\n"
      "* [Docs](https://example.com/docs)\n"
      "  + indented __bold__ and *italic* and `code`  \r\n"
      "-no blank after the marker\n"
      "- ![](https://example.com/img.png)\n"
      "-    \n"
      "+\tTabbed item\n"
      "**not an item**\n";
  auto t = timeutil::Time::FromCivil(2024, 5, 1);
  ReleaseNotes notes = BuildNotes("v1.2.0", t, body);
  EXPECT_EQ(notes.Version, "v1.2.0");
  EXPECT_EQ(notes.ReleasedAt, t);
  EXPECT_EQ(notes.Items, std::optional<StringList>(
                             StringList{"Fast start", "Docs", "indented bold and italic and code", "Tabbed item"}));
}

// The list is present though empty, so the JSON holds [] and not null. The default time is written
// as the first day of year 1.
TEST(UpdateBuildNotes, EmptyListNeverAbsent) {
  ReleaseNotes notes = BuildNotes("v1", {}, "Just prose.\n");
  ASSERT_TRUE(notes.Items);
  EXPECT_TRUE(notes.Items->empty());
  EXPECT_EQ(json::Marshal(notes), R"({"version":"v1","released_at":"0001-01-01T00:00:00Z","items":[]})");
}

TEST(UpdateChecksumFor, FindsTheAsset) {
  // The AAAA line has three fields and is passed over, so the ABCDEF0123 line is the first match
  // and wins over ffff below it.
  const std::string sums =
      "1111 other-asset\n"
      "AAAA BBBB kestrune-linux-amd64\n"
      "ABCDEF0123 *kestrune-linux-amd64\n"
      "ffff kestrune-linux-amd64\n"
      "\n";
  EXPECT_EQ(ChecksumFor(sums, "kestrune-linux-amd64"), std::optional<std::string>("abcdef0123"));
  EXPECT_EQ(ChecksumFor(sums, "other-asset"), std::optional<std::string>("1111"));
  // Repeated tabs, outer blanks and the carriage return all count as white space, leaving exactly
  // two fields.
  EXPECT_EQ(ChecksumFor("  cafe\t\tname  \r\n", "name"), std::optional<std::string>("cafe"));
  EXPECT_EQ(ChecksumFor(sums, "kestrune-linux-arm64"), std::nullopt);
  // The star is stripped from the listed name alone, so asking with the star finds nothing.
  EXPECT_EQ(ChecksumFor(sums, "*kestrune-linux-amd64"), std::nullopt);
  EXPECT_EQ(ChecksumFor("", "x"), std::nullopt);
}

// The scheme matches in either case, but the host must equal the expected text exactly: another
// letter case fails, and so does an expected ":443" that the address leaves out.
TEST(UpdateIsAllowedAssetURL, OnlyHTTPSOnTheFeedHost) {
  struct Case {
    std::string url, host;
    bool ok;
  };
  // The rows with a port of letters and with a space in the host expect that same malformed text,
  // so a plain string comparison would accept them; the refusal has to come from the parser.
  const std::vector<Case> cases = {
      {"https://git.example.com/releases/download/v1/app", "git.example.com", true},
      {"HTTPS://git.example.com/app", "git.example.com", true},
      {"https://git.example.com:8443/app", "git.example.com:8443", true},
      {"https://user:pw@git.example.com/app", "git.example.com", true},
      {"https://git.example.com/app?x=1#frag", "git.example.com", true},
      {"http://git.example.com/app", "git.example.com", false},
      {"https://git.example.com:8443/app", "git.example.com", false},
      {"https://git.example.com/app", "git.example.com:443", false},
      {"https://Git.Example.com/app", "git.example.com", false},
      {"https://evil.example.com/git.example.com", "git.example.com", false},
      {"https://git.example.com.evil.com/app", "git.example.com", false},
      {"https://evil.com#@git.example.com/", "git.example.com", false},
      {"https://git.example.com/app", "", false},
      {"https:git.example.com/app", "git.example.com", false},
      {"//git.example.com/app", "git.example.com", false},
      {"https://git.example.com:port/app", "git.example.com:port", false},
      {"https://git.example.com/%zz", "git.example.com", false},
      {"https://git.exa mple.com/app", "git.exa mple.com", false},
      {"https://git.example.com/a\nb", "git.example.com", false},
      {"not a url", "git.example.com", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsAllowedAssetURL(c.url, c.host), c.ok) << c.url << " on " << c.host;
  }
}

TEST(UpdateSHA256, BytesAndFiles) {
  // The published SHA-256 digests of the empty input and of "abc" make SHA256Hex a sound reference
  // for the file checks below.
  EXPECT_EQ(SHA256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(SHA256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  testsupport::TempDir dir;
  // 204807 bytes: three full reads of 65536 and a last one of 8199, so both the full and the short
  // read are taken.
  std::string big(200 * 1024 + 7, 'k');  // more than one read buffer
  dir.Write("app", big);
  dir.Write("empty", "");
  EXPECT_EQ(FileSHA256(dir.File("app")), SHA256Hex(big));
  EXPECT_EQ(FileSHA256(dir.File("empty")), SHA256Hex(""));

  // Without the explicit failure after the call, the test would pass when nothing is thrown.
  try {
    FileSHA256(dir.File("missing"));
    ADD_FAILURE() << "hashed a missing file";
  } catch (const errors::Error& e) {
    // Checks the kind of error and not its text, which shows that the errno of the failed open
    // reaches the caller.
    EXPECT_TRUE(errors::Is(e, platform::fsutil::ErrNotExist)) << e.Text();
  }
}

}  // namespace
}  // namespace kestrune::domain::update
