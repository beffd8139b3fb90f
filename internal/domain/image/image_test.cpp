/*
 * Pins the rules of the image library with tables of inputs and expected results, from upload
 * names and stored-name search to listing validation, sorting and the JSON form of a record. Most
 * tests loop over a local Case table and attach the row's input to the assertion, so a failure
 * names its row and the remaining rows still run. The sort tests build records with img and
 * compare them through ids alone. Everything works on values in memory, with no repository or
 * storage involved.
 */
#include "internal/domain/image/image.h"

#include <gtest/gtest.h>

namespace kestrune::domain::image {
namespace {

using timeutil::Time;
using Strings = std::vector<std::string>;

// Appends the whole string n times, so a multi-byte letter counts once per repetition: "ж" with n
// = 100 gives 100 characters in 200 bytes. An n of zero or less gives the empty string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ImageUpload, AllowedTypesAndFilenames) {
  for (const std::string t : {"image/png", "image/jpeg", "image/webp", "image/svg+xml"}) {
    EXPECT_TRUE(IsAllowedContentType(t)) << t;
  }
  // The match is exact, so "image/PNG" fails on case alone. GIF is refused as an upload even
  // though variant rendering has an output format for it.
  for (const std::string t : {"image/gif", "image/PNG", "", "text/html"}) {
    EXPECT_FALSE(IsAllowedContentType(t)) << t;
  }

  struct Case {
    std::string name, contentType, want;
  };
  // Both "/" and "\" separate elements and the last one is kept, so "a\b/c.d\e" becomes "e" and
  // then gains ".png". A blank name, "." or a trailing slash falls back to "image". An extension
  // that is already there stays even when it contradicts the content type, a bare final dot counts
  // as one, and a type without a known extension adds nothing.
  const std::vector<Case> cases = {
      {"C:\\photos\\cat", "image/png", "cat.png"},
      {"/home/me/dog.jpeg", "image/jpeg", "dog.jpeg"},
      {"  ", "image/jpeg", "image.jpg"},
      {".", "image/webp", "image.webp"},
      {"dir/", "image/svg+xml", "image.svg"},
      {"cat.gif", "image/png", "cat.gif"},
      {"notes.", "image/png", "notes."},
      {"cat", "application/pdf", "cat"},
      {"  été photo  ", "image/png", "été photo.png"},
      {"a\\b/c.d\\e", "image/png", "e.png"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizeUploadFilename(c.name, c.contentType), c.want) << c.name;
  }
}

TEST(ImageFilenames, ExtensionAndStem) {
  struct Case {
    std::string name, ext, stem;
  };
  // In each row the stem followed by the extension gives back the name. A leading dot makes the
  // whole name an extension with an empty stem, and a dot in a directory element does not count.
  const std::vector<Case> cases = {
      {"a.png", ".png", "a"},
      {"archive.tar.gz", ".gz", "archive.tar"},
      {"noext", "", "noext"},
      {"dir.d/file", "", "dir.d/file"},
      {".hidden", ".hidden", ""},
      {"notes.", ".", "notes"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExtensionOf(c.name), c.ext) << c.name;
    EXPECT_EQ(StemOf(c.name), c.stem) << c.name;
  }
}

TEST(ImageFilenames, ValidateFilenameStem) {
  struct Case {
    std::string stem;
    std::optional<std::string> want;
  };
  // The limit of 100 counts characters after trimming, not bytes: 100 times "ж" is 200 bytes and
  // passes, and so do 100 letters with a space on either side. Letters and digits of other scripts
  // are accepted, while an inner space, a dot, a slash or a byte that is not valid UTF-8 is
  // refused.
  const std::vector<Case> cases = {
      {"été_2024-1", "été_2024-1"},
      {"  photo  ", "photo"},
      {repeat("ж", 100), repeat("ж", 100)},
      {" " + repeat("a", 100) + " ", repeat("a", 100)},
      {"日本語", "日本語"},
      {"٣٤", "٣٤"},
      {repeat("a", 101), std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"a.b", std::nullopt},
      {"a b", std::nullopt},
      {"a/b", std::nullopt},
      {"a\xff", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stem);
    if (c.want) {
      EXPECT_EQ(ValidateFilenameStem(c.stem), *c.want);
      continue;
    }
    // ADD_FAILURE is reached only when the call returns without throwing. It is not fatal, so the
    // later rows are still checked.
    try {
      ValidateFilenameStem(c.stem);
      ADD_FAILURE() << "accepted";
    } catch (const errors::Error& e) {
      EXPECT_EQ(e, ErrInvalidFilename);
    }
  }
}

TEST(ImageStoredNames, StoredNameAndPublicPath) {
  struct Case {
    std::string path, name;
  };
  for (const auto& c : std::vector<Case>{
           {"/static/uploadedImages/a.png", "a.png"}, {"a/b/", "b"}, {"", "."}, {"///", "/"}, {"plain", "plain"}}) {
    EXPECT_EQ(StoredName(c.path), c.name) << c.path;
  }
  EXPECT_EQ(PublicPath("a.png"), "/static/uploadedImages/a.png");
  EXPECT_EQ(StoredName(PublicPath("x-1.webp")), "x-1.webp");
}

TEST(ImageStoredNames, WholeNameSearch) {
  struct Case {
    std::string text;
    bool contains;
  };
  // A letter, digit, "_" or "-" touching the name makes it part of a longer name. One final dot is
  // read as the end of a sentence, but two dots are not. In "xa.png a.png" the first hit is
  // rejected, so the search has to go on to the second.
  const std::vector<Case> cases = {
      {"![x](/static/uploadedImages/a.png)", true},
      {"a.png", true},
      {"See a.png.", true},
      {"<img src=\"a.png\">", true},
      {"a.png?v=2", true},
      {"xa.png", false},
      {"a.png.webp", false},
      {"a.png-2", false},
      {"a.pngs", false},
      {"_a.png", false},
      {"a.png_", false},
      {"a.png..", false},
      {"xa.png a.png", true},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ContainsStoredName(c.text, "a.png"), c.contains) << c.text;
  }
  // A plain substring search finds the empty text everywhere, so an empty name needs its own rule:
  // it is never contained.
  EXPECT_FALSE(ContainsStoredName("anything", ""));
}

TEST(ImageStoredNames, Replace) {
  struct Case {
    std::string text, want;
  };
  // In "a.pnga.png" the first hit is followed by "a" and the second is preceded by "g", so neither
  // is a whole name and the text stays as it is.
  const std::vector<Case> cases = {
      {"a.png and ba.png and (a.png).", "b.webp and ba.png and (b.webp)."},
      {"aa.png", "aa.png"},
      {"a.png", "b.webp"},
      {"no image here", "no image here"},
      {"a.pnga.png", "a.pnga.png"},
      {"/static/uploadedImages/a.png\n/static/uploadedImages/a.png",
       "/static/uploadedImages/b.webp\n/static/uploadedImages/b.webp"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReplaceStoredName(c.text, "a.png", "b.webp"), c.want) << c.text;
  }
  EXPECT_EQ(ReplaceStoredName("a.png", "", "x"), "a.png");
}

TEST(ImageStoredNames, Candidates) {
  struct Case {
    std::string text;
    Strings want;
  };
  // A word with one final dot is listed with and without it, because the dot may end a sentence.
  // With two final dots only the word itself is listed, which agrees with the whole-name search
  // refusing "a.png..". Non-ASCII letters split words, so "é.png" leaves ".png".
  const std::vector<Case> cases = {
      {"x.png. y", {"x.png.", "x.png", "y"}},
      {"a..b..", {"a..b.."}},
      {"!@# $%^ ()", {}},
      {"", {}},
      {"<img src=\"/static/uploadedImages/a_1-b.jpg\"> a_1-b.jpg",
       {"img", "src", "static", "uploadedImages", "a_1-b.jpg", "a_1-b.jpg"}},
      {"é.png", {".png"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StoredNameCandidates(c.text), c.want) << c.text;
  }
}

TEST(ImageListQuery, Validate) {
  ListQuery defaults = NewListQuery();
  EXPECT_EQ(defaults.Filter, "all");
  EXPECT_EQ(defaults.Sort, "newest");
  EXPECT_EQ(defaults.Page, 1);
  EXPECT_EQ(defaults.Size, 25);
  EXPECT_EQ(defaults.Search, "");
  EXPECT_EQ(defaults.Hash, "");
  EXPECT_EQ(defaults.Variants, "");
  EXPECT_NO_THROW(defaults.Validate());

  struct Case {
    std::string name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change)(ListQuery&);
    bool ok;
  };
  const std::vector<Case> cases = {
      {"unused", [](ListQuery& q) { q.Filter = "unused"; }, true},
      {"duplicates by total size",
       [](ListQuery& q) {
         q.Filter = "duplicates";
         q.Sort = "total_size";
       },
       true},
      {"with variants", [](ListQuery& q) { q.Variants = "with"; }, true},
      {"without variants", [](ListQuery& q) { q.Variants = "without"; }, true},
      {"size 5", [](ListQuery& q) { q.Size = 5; }, true},
      {"size 100", [](ListQuery& q) { q.Size = 100; }, true},
      {"hash", [](ListQuery& q) { q.Hash = std::string(64, 'a'); }, true},
      {"free search", [](ListQuery& q) { q.Search = "%_ anything"; }, true},
      {"page 0", [](ListQuery& q) { q.Page = 0; }, false},
      {"size 10", [](ListQuery& q) { q.Size = 10; }, false},
      {"upper-case hash", [](ListQuery& q) { q.Hash = std::string(64, 'A'); }, false},
      {"short hash", [](ListQuery& q) { q.Hash = std::string(63, 'a'); }, false},
      {"empty filter", [](ListQuery& q) { q.Filter = ""; }, false},
      {"unknown sort", [](ListQuery& q) { q.Sort = "size"; }, false},
      {"unknown variants", [](ListQuery& q) { q.Variants = "all"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from fresh defaults, which are valid, so only the row's own change can
    // decide the outcome.
    ListQuery q = NewListQuery();
    c.change(q);
    if (c.ok) {
      EXPECT_NO_THROW(q.Validate());
      continue;
    }
    try {
      q.Validate();
      ADD_FAILURE() << "accepted";
    } catch (const errors::Error& e) {
      EXPECT_EQ(e, ErrInvalidMediaQuery);
    }
  }
}

// Without a stored name the path is made from the id, so id 3 gets "3.png". Fields that are not
// passed keep their defaults.
Image img(uint32_t id, std::string filename, int64_t size, Time created, std::string stored = "") {
  Image i;
  i.ID = id;
  i.Filename = std::move(filename);
  i.Size = size;
  i.CreatedAt = created;
  i.Path = PublicPath(stored.empty() ? std::to_string(id) + ".png" : stored);
  return i;
}

std::vector<uint32_t> ids(const std::vector<Image>& images) {
  std::vector<uint32_t> out;
  for (const auto& i : images) out.push_back(i.ID);
  return out;
}

TEST(ImageSort, ByKey) {
  const Time t0 = Time::FromCivil(2024, 1, 1);
  const Time t1 = Time::FromCivil(2024, 1, 2);
  std::vector<Image> images = {
      img(3, "B2.png", 10, t1), img(1, "b.png", 30, t0), img(4, "a.png", 30, t1),
      img(2, "a.png", 5, t0),   img(5, "C.JPG", 1, t1),
  };
  struct Case {
    std::string key;
    std::vector<uint32_t> want;
  };
  // The images share names, sizes and times on purpose, to show how ties fall. By name, case is
  // ignored and the two "a.png" come as 2, 4 although the list holds 4 first. "newest" puts the
  // higher id first among equal times, "oldest" the lower one, and an unknown key sorts like
  // "newest".
  const std::vector<Case> cases = {
      {"name", {2, 4, 1, 3, 5}},   {"oldest", {1, 2, 3, 4, 5}},        {"largest", {1, 4, 3, 2, 5}},
      {"newest", {5, 4, 3, 2, 1}}, {"anything else", {5, 4, 3, 2, 1}},
  };
  for (const auto& c : cases) {
    // SortImages reorders its argument, so each key gets its own copy of the unsorted list.
    std::vector<Image> sorted = images;
    SortImages(sorted, c.key);
    EXPECT_EQ(ids(sorted), c.want) << c.key;
  }
}

TEST(ImageSort, ByTotalSize) {
  const Time t = Time::FromCivil(2024, 1, 1);
  std::vector<Image> images = {img(1, "a", 100, t, "a.png"), img(2, "b", 50, t, "b.png"), img(3, "c", 120, t, "c.png"),
                               img(4, "d", 100, t, "d.png")};
  // Original and cached bytes are added: image 3 has 120, image 2 has 50 + 60 = 110, images 1 and
  // 4 have 100 each and keep their order. An image without an entry counts as having no cached
  // bytes, and the entry for "zzz.png" matches no image and changes nothing.
  std::map<std::string, VariantFileTotals> totals = {{"b.png", {2, 60}}, {"d.png", {1, 0}}, {"zzz.png", {5, 900}}};
  SortImagesByTotalSize(images, totals);
  EXPECT_EQ(ids(images), (std::vector<uint32_t>{3, 2, 1, 4}));
}

TEST(ImageRecord, JSON) {
  Image i = img(7, "cat.png", 2048, Time::FromCivil(2024, 2, 3, 4, 5, 6), "abc.png");
  i.ContentType = "image/png";
  i.Width = 640;
  i.Height = 480;
  i.SHA256 = std::string(64, 'f');
  i.UploadedByID = 2;
  i.UpdatedAt = i.CreatedAt;
  // The comparison is on the exact text, so it fixes the order of the fields as well as their
  // names and the UTC time format.
  EXPECT_EQ(json::Marshal(i),
            R"({"id":7,"path":"/static/uploadedImages/abc.png","filename":"cat.png","size":2048,)"
            R"("content_type":"image/png","width":640,"height":480,"sha256":")" +
                std::string(64, 'f') +
                R"(","uploaded_by_id":2,"created_at":"2024-02-03T04:05:06Z","updated_at":"2024-02-03T04:05:06Z"})");
}

}  // namespace
}  // namespace kestrune::domain::image
