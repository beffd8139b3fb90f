#include "internal/infrastructure/hashing/hashing.h"

#include <crypt.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <future>
#include <memory>
#include <thread>

#include "platform/crypto/crypto.h"
#include "platform/encoding/encoding.h"
#include "platform/http/workerpool.h"
#include "platform/random/random.h"
#include "platform/sched/blocking.h"

namespace kestrune::infrastructure::hashing {

const errors::Error ErrBcryptPasswordTooLong = errors::New("bcrypt: password length exceeds 72 bytes");
const errors::Error ErrBcryptPasswordHasNUL = errors::New("bcrypt: password contains a NUL byte");
const errors::Error ErrMismatchedHashAndPassword =
    errors::New("crypto/bcrypt: hashedPassword is not the hash of the given password");
const errors::Error ErrNotABcryptHash = errors::New("crypto/bcrypt: hashedSecret is not a bcrypt hash");

namespace {

// The library's "$2a$" carries a countermeasure for an old implementation
// bug that changes the hash of some secrets with 8-bit bytes; "$2b$" is the
// plain algorithm, which is what "$2a$" hashes made elsewhere use. So we
// compute "$2b$" and label the result "$2a$".
constexpr std::string_view kStoredPrefix = "$2a$";
constexpr std::string_view kComputedPrefix = "$2b$";

platform::http::WorkerPool& pool() {
  static platform::http::WorkerPool* p = [] {
    int cpus = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    int threads = std::max(1, cpus / 2);
    return new platform::http::WorkerPool(0, threads);
  }();
  return *p;
}

// The hashing threads yield the processor to every other thread of the
// process: a burst of sign-ins then waits a little longer, while the requests
// that hash nothing keep their usual latency. The threads of the pool do
// nothing else, so the lower priority (Linux keeps one per thread) never
// reaches other work.
void lowerThreadPriority() {
  thread_local bool lowered = false;
  if (lowered) return;
  lowered = true;
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
}

// Runs fn on the hashing pool and waits for its result (or exception).
template <typename F>
auto onPool(F fn) -> decltype(fn()) {
  using R = decltype(fn());
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  pool().Submit([promise, fn = std::move(fn)]() mutable {
    lowerThreadPriority();
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        promise->set_value();
      } else {
        promise->set_value(fn());
      }
    } catch (...) {
      // The pool thread's task entry: the failure, whatever it is, goes to
      // the caller waiting on the future.
      promise->set_exception(std::current_exception());
    }
  });
  platform::sched::Blocking waiting;  // the hashing threads have processors of their own
  return future.get();
}

// crypt over a bcrypt setting ("$2b$12$" and the salt, or a whole hash).
std::string bcrypt(const std::string& secret, const std::string& setting) {
  struct crypt_data data = {};
  const char* out = crypt_rn(secret.c_str(), setting.c_str(), &data, sizeof data);
  if (out == nullptr || out[0] == '*') throw ErrNotABcryptHash;
  return out;
}

bool isBcrypt(std::string_view h) {
  return h.size() == 60 && h[0] == '$' && h[1] == '2' && h[3] == '$' && (h[2] == 'a' || h[2] == 'b' || h[2] == 'y') &&
         h[6] == '$';
}

}  // namespace

// Both wait for the pool, and say so first whatever they are given: a
// refused input where nothing may wait is as much a fault as a good one.
std::string BcryptHasher::Hash(const context::Context&, std::string_view password) {
  platform::sched::AssertMayWait();
  if (password.size() > kMaxBcryptBytes) throw ErrBcryptPasswordTooLong;
  if (password.find('\0') != std::string_view::npos) throw ErrBcryptPasswordHasNUL;
  std::string secret(password);
  std::string salt = platform::random::Bytes(16);
  return onPool([secret = std::move(secret), salt = std::move(salt)] {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    if (crypt_gensalt_rn(std::string(kComputedPrefix).c_str(), kBcryptCost, salt.data(), static_cast<int>(salt.size()),
                         setting, sizeof setting) == nullptr) {
      throw errors::New("bcrypt: cannot make a salt");
    }
    std::string h = bcrypt(secret, setting);
    return std::string(kStoredPrefix) + h.substr(kComputedPrefix.size());
  });
}

void BcryptHasher::Compare(const context::Context&, std::string_view storedHash, std::string_view password) {
  platform::sched::AssertMayWait();
  if (!isBcrypt(storedHash)) throw ErrNotABcryptHash;
  // A secret with a NUL byte was never hashed, so it cannot match.
  if (password.find('\0') != std::string_view::npos) throw ErrMismatchedHashAndPassword;
  std::string secret(password.substr(0, std::min(password.size(), kMaxBcryptBytes)));
  std::string setting(storedHash);
  if (storedHash.starts_with(kStoredPrefix)) setting = std::string(kComputedPrefix) + setting.substr(4);
  bool match = onPool([secret = std::move(secret), setting]() {
    return platform::crypto::ConstantTimeEqual(bcrypt(secret, setting), setting);
  });
  if (!match) throw ErrMismatchedHashAndPassword;
}

domain::apikey::GeneratedKey SHA256KeyGenerator::Generate() const {
  std::string key = std::string(kAPIKeyMarker) +
                    platform::encoding::Base64Encode(platform::random::Bytes(32), platform::encoding::Base64::RawURL);
  domain::apikey::GeneratedKey g;
  g.Prefix = key.substr(0, kAPIKeyDisplayPrefix);
  g.Digest = Hash(key);
  g.Key = std::move(key);
  return g;
}

std::string SHA256KeyGenerator::Hash(std::string_view key) const { return platform::crypto::Sha256Hex(key); }

}  // namespace kestrune::infrastructure::hashing
