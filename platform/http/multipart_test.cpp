/*
 * Runs ReadFormFile over form bodies built as text, checking the part it picks, the file name it
 * reports, the error it throws and the limits it keeps. formRequest wraps a body in a POST
 * request, and part writes one section with the boundary XyZ that formRequest declares by default.
 * A nonzero step sends the body through trickle, so delimiters and headers are cut across reads;
 * step 0 offers it all at once. Tests add the closing "--XyZ--" themselves, because part does not
 * write it.
 */
#include "platform/http/multipart.h"

#include <gtest/gtest.h>

namespace kestrune::platform::http {
namespace {

// Hands the body out a few bytes at a time, as a slow client sends it.
class trickle final : public BodySource {
 public:
  trickle(std::string s, size_t step) : s_(std::move(s)), step_(step) {}
  size_t Read(char* p, size_t n) override {
    // Once the text is used up this is 0, which a BodySource returns for the end of the body. A
    // step of 0 would look the same from the start, so formRequest keeps 0 for the plain string
    // body.
    size_t k = std::min({n, step_, s_.size() - pos_});
    std::copy_n(s_.data() + pos_, k, p);
    pos_ += k;
    return k;
  }

 private:
  std::string s_;
  size_t step_, pos_ = 0;
};

Request formRequest(std::string body, size_t step = 0, std::string type = "multipart/form-data; boundary=XyZ") {
  Request r;
  r.Method = "POST";
  r.Header.Set("Content-Type", std::move(type));
  // Taken before body is moved from below. The trickle branch depends on it, since SetBody with a
  // source leaves ContentLength alone.
  r.ContentLength = static_cast<int64_t>(body.size());
  if (step) {
    r.SetBody(std::make_shared<trickle>(std::move(body), step));
  } else {
    r.SetBody(std::move(body));
  }
  return r;
}

std::string part(const std::string& disposition, const std::string& content, const std::string& extra = "") {
  // Each extra header must bring its own line break, because the one after extra is the blank line
  // that ends the headers. The break after content belongs to the next delimiter, so another part
  // or the closing line has to follow.
  return "--XyZ\r\nContent-Disposition: " + disposition + "\r\n" + extra + "\r\n" + content + "\r\n";
}

// Content that looks like a delimiter without being one.
const std::string kTricky = std::string("\x89PNG\r\n--XyY\r\n--Xy\0\xff", 18) + std::string(70000, 'a') + "\r\n-";

TEST(ReadFormFile, FindsTheFirstFilePartOfTheField) {
  const std::string body =
      "preamble\r\n" + part("form-data; name=\"title\"", "just text") +
      part("form-data; name=\"file\"", "a value, not a file") +
      part("form-data; name=\"file\"; filename=\"dir/photo one.png\"", kTricky, "Content-Type: image/png\r\n") +
      part("form-data; name=\"file\"; filename=\"second.png\"", "second") + "--XyZ--\r\nepilogue";
  // Step 1 cuts every delimiter at each of its bytes. kTricky is longer than the reader's 64 KiB
  // chunk, so even step 0 needs several fills, and its final "\r\n-" runs straight into the real
  // delimiter.
  for (size_t step : {size_t{0}, size_t{1}, size_t{7}, size_t{4096}}) {
    SCOPED_TRACE(step);
    Request r = formRequest(body, step);
    FormFile f = ReadFormFile(r, "file");
    EXPECT_EQ(f.Content, kTricky);
    EXPECT_EQ(f.Part.FileName, "photo one.png");
    EXPECT_EQ(f.Part.FormName, "file");
    EXPECT_EQ(f.Part.Header.Get("Content-Type"), "image/png");
  }
}

TEST(ReadFormFile, ReadsFileNamesAsBrowsersSendThem) {
  struct row {
    const char* disposition;
    const char* want;
  };
  // The rows cover unquoted values, escaped backslashes that are halved but not treated as
  // separators, an extended name beating the plain one, and upper-case names with a trailing
  // slash.
  for (const row& r :
       {row{"form-data; name=file; filename=plain.jpg", "plain.jpg"},
        row{"form-data; name=\"file\"; filename=\"C:\\\\Users\\\\me\\\\photo\"", "C:\\Users\\me\\photo"},
        row{"form-data; name=\"file\"; filename=\"x.png\"; filename*=UTF-8''%C3%A9t%C3%A9.png", "été.png"},
        row{"FORM-DATA; NAME=\"file\"; FILENAME=\"a/b/\"", "b"}}) {
    SCOPED_TRACE(r.disposition);
    Request req = formRequest(part(r.disposition, "x") + "--XyZ--");
    EXPECT_EQ(ReadFormFile(req, "file").Part.FileName, r.want);
  }
}

TEST(ReadFormFile, RefusesWhatIsNotAFormWithTheFile) {
  struct row {
    const char* name;
    std::string type;
    std::string body;
    errors::Error want;
  };
  // A body that closes properly without the file gives ErrMissingFile. "never closed" does hold
  // the whole file, but without a delimiter after it the content has no known end, so it counts as
  // malformed.
  const row rows[] = {
      {"json", "application/json", "{}", ErrNotMultipart},
      {"no boundary", "multipart/form-data", part("form-data; name=file; filename=a", "x") + "--XyZ--",
       ErrNotMultipart},
      {"other multipart", "multipart/mixed; boundary=XyZ", "", ErrNotMultipart},
      {"no file part", "multipart/form-data; boundary=XyZ", part("form-data; name=other; filename=a", "x") + "--XyZ--",
       ErrMissingFile},
      {"no parts", "multipart/form-data; boundary=XyZ", "--XyZ--\r\n", ErrMissingFile},
      {"never closed", "multipart/form-data; boundary=XyZ", part("form-data; name=file; filename=a", "x"),
       ErrMalformedMultipart},
      {"no boundary in the body", "multipart/form-data; boundary=XyZ", "just bytes", ErrMalformedMultipart},
      {"header without end", "multipart/form-data; boundary=XyZ", "--XyZ\r\nContent-Disposition: form-data",
       ErrMalformedMultipart},
      {"broken header line", "multipart/form-data; boundary=XyZ", "--XyZ\r\nno colon here\r\n\r\nx\r\n--XyZ--",
       ErrMalformedMultipart},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    Request req = formRequest(r.body, 0, r.type);
    try {
      ReadFormFile(req, "file");
      ADD_FAILURE() << "no failure";
    } catch (const errors::Error& e) {
      // Malformed bodies throw an error with its own text around ErrMalformedMultipart, so the
      // match is by errors::Is.
      EXPECT_TRUE(errors::Is(e, r.want)) << e.Text();
    }
  }
}

TEST(ReadFormFile, ReadsTheWholeBodyUnderItsCap) {
  // The file part comes first and is small; the body grows past the cap
  // after it.
  const std::string body = part("form-data; name=file; filename=a.png", "small") +
                           part("form-data; name=padding", std::string(5000, 'p')) + "--XyZ--\r\n";
  for (size_t step : {size_t{0}, size_t{100}}) {
    Request r = formRequest(body, step);
    // Must come before MaxBytes, which copies ContentLength; the real length would fail the first
    // read at once.
    r.ContentLength = -1;  // sent chunked: the cap is found while reading
    // With step 100 ten reads fill the cap exactly and the eleventh passes it, long after the file
    // part was kept. With step 0 the first read is already one byte over.
    r.MaxBytes(1000);
    try {
      ReadFormFile(r, "file");
      ADD_FAILURE() << "no failure";
    } catch (const errors::Error& e) {
      EXPECT_TRUE(errors::Is(e, ErrBodyTooLarge)) << e.Text();
    }
  }
  Request fits = formRequest(body);
  // A body of exactly the cap passes, since Request::Read fails only when more than the limit has
  // come in.
  fits.MaxBytes(static_cast<int64_t>(body.size()));
  EXPECT_EQ(ReadFormFile(fits, "file").Content, "small");
}

TEST(ReadFormFile, LimitsPartsAndHeaders) {
  std::string many;
  for (int i = 0; i < 5; ++i) many += part("form-data; name=x", "v");
  Request r = formRequest(many + "--XyZ--");
  // The fifth part is one more than the four allowed, and it fails before its headers are read.
  EXPECT_THROW(ReadFormFile(r, "file", MultipartLimits{16 << 10, 4}), errors::Error);
  Request big = formRequest(part("form-data; name=file; filename=a", "x", "X-Pad: " + std::string(200, 'p') + "\r\n") +
                            "--XyZ--");
  // The padding alone is 200 bytes against 100 allowed; the part limit of 10 is not reached.
  EXPECT_THROW(ReadFormFile(big, "file", MultipartLimits{100, 10}), errors::Error);
}

// Every cut of a form either still holds the file or fails with one of the
// form errors, whatever the reads look like.
TEST(ReadFormFile, CutFormsFailCleanly) {
  const std::string body =
      "pre\r\n" + part("form-data; name=\"a\"", "x\r\n--XyZ-") +
      part("form-data; name=\"file\"; filename=\"f.png\"", kTricky.substr(0, 40), "Content-Type: image/png\r\n") +
      "--XyZ--\r\n";
  for (size_t n = 0; n <= body.size(); ++n) {
    for (size_t step : {size_t{0}, size_t{3}}) {
      // Reading uses up a body, so each cut and step gets a new request.
      Request r = formRequest(body.substr(0, n), step);
      try {
        EXPECT_EQ(ReadFormFile(r, "file").Content, kTricky.substr(0, 40));
      } catch (const errors::Error& e) {
        EXPECT_TRUE(errors::Is(e, ErrMalformedMultipart) || errors::Is(e, ErrMissingFile)) << n << ": " << e.Text();
      }
    }
  }
}

}  // namespace
}  // namespace kestrune::platform::http
