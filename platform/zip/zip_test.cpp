/*
 * Checks the archive code in both directions: what a Writer produced is streamed out through File
 * and given to ReadAll, and bytes that are no archive are refused. The disk checks look at a
 * directory made for the test, which has to be empty once the Writer is gone.
 */
#include "platform/zip/zip.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace kestrune::platform::zip {
namespace {

std::string readAll(File& f) {
  std::string out;
  char buf[7];  // small, so the archive arrives in many pieces
  for (size_t n; (n = f.Read(buf, sizeof buf)) > 0;) out.append(buf, n);
  return out;
}

TEST(ZipTest, EntriesRoundTripInOrderAndLeaveNothingOnDisk) {
  std::string dir = ::testing::TempDir() + "zip-roundtrip";
  std::filesystem::create_directories(dir);
  std::string big(200000, 'a');
  // Declared outside the block, since the file must stay readable after the Writer and its
  // directory are gone.
  File f;
  {
    Writer w(dir);
    w.Add("profile.json", "{\"id\": 1}\n");
    w.Add("empty.json", "");
    w.Add("big.json", big);
    f = w.Finish();
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  std::string bytes = readAll(f);
  EXPECT_EQ(static_cast<int64_t>(bytes.size()), f.Size());
  EXPECT_LT(bytes.size(), big.size() / 10) << "entries are compressed";
  auto entries = ReadAll(bytes);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].Name, "profile.json");
  EXPECT_EQ(entries[0].Data, "{\"id\": 1}\n");
  EXPECT_EQ(entries[1].Data, "");
  EXPECT_EQ(entries[2].Data, big);
  for (const auto& e : entries) EXPECT_TRUE(e.Deflated) << e.Name;
}

TEST(ZipTest, AnAbandonedArchiveIsRemoved) {
  std::string dir = ::testing::TempDir() + "zip-abandoned";
  std::filesystem::create_directories(dir);
  {
    // No Finish here: the clean-up is left to the Writer's destructor at the end of the block.
    Writer w(dir);
    w.Add("a.json", "{}");
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir));
}

TEST(ZipTest, ReadAllRefusesWhatIsNotAnArchive) { EXPECT_ANY_THROW(ReadAll("not a zip file")); }

}  // namespace
}  // namespace kestrune::platform::zip
