/*
 * Stores images as objects in one bucket and reads them back through a seekable stream. Opening
 * the store builds a client and proves the bucket usable before anything is returned. An opened
 * image starts on the body of its first request; readerStream pulls from readerBuf, which pulls
 * from s3Reader, and that asks for a new range only when a read follows a seek elsewhere. In
 * reads, replacements and removals a 404 gets its own meaning, while other request failures are
 * wrapped with a message naming the operation.
 */
#include <iterator>
#include <streambuf>

#include "internal/infrastructure/storage/storage.h"
#include "platform/random/random.h"
#include "platform/text/text.h"

namespace kestrune::infrastructure::storage {

namespace errors = platform::errors;
namespace s3 = platform::s3;
namespace text = platform::text;

namespace {

// Every bucket and object request of the store.
constexpr std::chrono::milliseconds kRequestLimit{30000};

bool isNotFound(const errors::Error& err) { return s3::StatusOf(err) == 404; }

// Holds the whole content in memory, since PutObject is given it as one block of data.
std::string readAll(std::istream& in) {
  std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw errors::New("unable to read the image content");
  return out;
}

// The std::istream face of an s3Reader.
class readerBuf final : public std::streambuf {
 public:
  explicit readerBuf(s3Reader reader) : reader_(std::move(reader)) {}
  ~readerBuf() override { reader_.Close(); }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    // A failure thrown here passes through the istream, which sets badbit and, because
    // readerStream enables exceptions for it, throws it on to the caller.
    size_t n = reader_.Read(buf_, sizeof buf_);
    if (n == 0) return traits_type::eof();
    setg(buf_, buf_, buf_ + n);
    return traits_type::to_int_type(*gptr());
  }
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override {
    try {
      // The reader's position is ahead of the caller's by the bytes still buffered, so a relative
      // seek takes them off first. With 65536 bytes fetched and 100 consumed, an offset of 0
      // becomes -65436 and lands on 100.
      if (dir == std::ios_base::cur) off -= egptr() - gptr();
      int whence = dir == std::ios_base::beg ? 0 : dir == std::ios_base::cur ? 1 : 2;
      int64_t at = reader_.Seek(off, whence);
      // Reached only if the seek succeeded; a refused one leaves the buffer and the position as
      // they were.
      setg(buf_, buf_, buf_);
      return pos_type(at);
    } catch (const std::exception&) {
      // A stream reports a failed seek by value, not by throwing.
      return pos_type(off_type(-1));
    }
  }
  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
    return seekoff(off_type(pos), std::ios_base::beg, which);
  }

 private:
  s3Reader reader_;
  char buf_[65536];
};

class readerStream final : public std::istream {
 public:
  // The buffer member does not exist yet when the base is built, so it is attached in the body,
  // which also clears the bad state left by the null buffer.
  explicit readerStream(s3Reader reader) : std::istream(nullptr), buf_(std::move(reader)) {
    rdbuf(&buf_);
    // Read failures surface as exceptions, like those of a file.
    exceptions(std::ios_base::badbit);
  }

 private:
  readerBuf buf_;
};

}  // namespace

size_t s3Reader::Read(char* p, size_t n) {
  if (position_ >= size_ || n == 0) return 0;
  // position_ is where the caller wants to read, bodyOffset_ where the open body stands. After 200
  // bytes both are 200; Seek(500, 0) moves only position_, so the next read drops the body and
  // reopens at 500. Seeking back to 200 before reading keeps the body in use, and so does a trip
  // to the end and back to learn the size.
  if (!body_ || position_ != bodyOffset_) {
    Close();
    body_ = reopen_(position_);
    bodyOffset_ = position_;
  }
  size_t k = body_->Read(p, n);
  // Both advance by what was actually delivered, which may be less than n; this keeps sequential
  // reads on one body.
  position_ += static_cast<int64_t>(k);
  bodyOffset_ += static_cast<int64_t>(k);
  return k;
}

int64_t s3Reader::Seek(int64_t offset, int whence) {
  int64_t target;
  switch (whence) {
    case 0:
      target = offset;
      break;
    case 1:
      target = position_ + offset;
      break;
    case 2:
      target = size_ + offset;
      break;
    default:
      throw errors::New("invalid seek whence");
  }
  if (target < 0) throw errors::New("negative seek position " + std::to_string(target));
  // A position beyond the end is accepted; Read then returns 0 without a request.
  position_ = target;
  return target;
}

void s3Reader::Close() { body_.reset(); }

std::shared_ptr<image::Storage> OpenS3Storage(const S3Options& o) {
  std::shared_ptr<s3::Client> client;
  try {
    s3::ClientOptions c;
    c.Region = o.Region;
    c.Endpoint = s3Endpoint(o.Endpoint, o.TLS);
    c.PathStyle = o.PathStyle;
    // An empty key id selects the default credential chain, and the configured secret is then not
    // used for signing in.
    c.Credentials =
        o.AccessKeyID.empty() ? s3::DefaultCredentialChain() : s3::StaticCredentials(o.AccessKeyID, o.SecretAccessKey);
    if (o.MaxAttempts > 0) c.MaxAttempts = o.MaxAttempts;
    client = std::make_shared<s3::Client>(std::move(c));
  } catch (const std::exception& ex) {
    errors::Error e = errors::From(ex);
    // The client's error text may quote its settings, so both credentials are masked before it
    // goes into the message.
    throw errors::New("unable to configure the S3 storage for bucket " + text::Quote(o.Bucket) + ": " +
                      redact(e.Text(), o.SecretAccessKey, o.AccessKeyID));
  }
  try {
    // No caller's context is available here, so the time limit alone bounds the check.
    client->HeadBucket(platform::context::Background(), o.Bucket, kRequestLimit);
  } catch (const std::exception& ex) {
    errors::Error e = errors::From(ex);
    throw errors::New("S3 bucket " + text::Quote(o.Bucket) +
                      " is not usable: " + bucketFailureReason(e, o.SecretAccessKey, o.AccessKeyID));
  }
  return std::make_shared<S3Storage>(client, o.Bucket, o.KeyPrefix);
}

std::string S3Storage::Put(const context::Context& ctx, std::string_view contentType, std::istream& content) {
  // Read outside the try, so a broken upload is not reported as a bucket failure.
  const std::string data = readAll(content);
  const std::string name = platform::random::UUIDv4() + storedExtension(contentType);
  try {
    client_->PutObject(ctx, bucket_, key(name), data, contentType, kRequestLimit);
  } catch (const std::exception& e) {
    throw errors::Wrap("unable to store the image in the S3 bucket", errors::From(e));
  }
  return name;
}

image::Blob S3Storage::Open(const context::Context& ctx, std::string_view name) {
  if (!isPlainName(name)) throw image::ErrStoredContentNotFound;
  const std::string k = key(name);
  std::unique_ptr<s3::ObjectBody> body;
  try {
    // The empty range asks for the whole object, so this one request both proves that it exists
    // and supplies the first body.
    body = client_->GetObject(ctx, bucket_, k, "", kRequestLimit);
  } catch (const std::exception& ex) {
    errors::Error e = errors::From(ex);
    if (isNotFound(e)) throw image::ErrStoredContentNotFound;
    throw errors::Wrap("unable to read the image from the S3 bucket", e);
  }
  // Taken before the body is moved into the reader below.
  const s3::ObjectInfo info = body->Info();
  image::Blob blob;
  blob.Size = info.ContentLength.value_or(0);
  blob.ModTime = info.LastModified;
  auto client = client_;
  auto bucket = bucket_;
  // The opener captures copies and not this, so an open blob can outlive the store. An offset of
  // 500 asks for "bytes=500-", the rest of the object, and each reopening has its own request
  // limit.
  s3Reader reader(blob.Size, std::move(body), [client, bucket, k, ctx](int64_t offset) {
    try {
      return client->GetObject(ctx, bucket, k, "bytes=" + std::to_string(offset) + "-", kRequestLimit);
    } catch (const std::exception& e) {
      throw errors::Wrap("unable to read the image from the S3 bucket", errors::From(e));
    }
  });
  blob.Content = std::make_unique<readerStream>(std::move(reader));
  return blob;
}

void S3Storage::Replace(const context::Context& ctx, std::string_view name, std::istream& content) {
  if (!isPlainName(name)) throw image::ErrStoredContentNotFound;
  const std::string data = readAll(content);
  const std::string k = key(name);
  // Counted from after the upload has been read, so a slow sender does not use up the time for the
  // requests.
  const auto deadline = std::chrono::steady_clock::now() + kRequestLimit;
  s3::ObjectInfo head;
  try {
    // Serves two purposes: a missing object is refused instead of created, and the stored content
    // type is fetched so that the new content keeps it.
    head = client_->HeadObject(ctx, bucket_, k, kRequestLimit);
  } catch (const std::exception& ex) {
    errors::Error e = errors::From(ex);
    if (isNotFound(e)) throw image::ErrStoredContentNotFound;
    throw errors::Wrap("unable to read the image from the S3 bucket", e);
  }
  // One limit covers both requests.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  try {
    // If the first request took 12 of the 30 seconds, this one gets 18; a remainder of zero or
    // less is raised to 1 ms.
    client_->PutObject(ctx, bucket_, k, data, head.ContentType, std::max(left, std::chrono::milliseconds(1)));
  } catch (const std::exception& e) {
    throw errors::Wrap("unable to store the image in the S3 bucket", errors::From(e));
  }
}

void S3Storage::Delete(const context::Context& ctx, std::string_view name) {
  if (!isPlainName(name)) return;
  try {
    client_->DeleteObject(ctx, bucket_, key(name), kRequestLimit);
  } catch (const std::exception& ex) {
    errors::Error e = errors::From(ex);
    // An object that is already gone counts as deleted, as with local files.
    if (isNotFound(e)) return;
    throw errors::Wrap("unable to delete the image from the S3 bucket", e);
  }
}

}  // namespace kestrune::infrastructure::storage
