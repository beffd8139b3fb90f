/*
 * Runs the bcrypt hasher and the API key generator through their public methods, with real hashing
 * rather than a stub. The bcrypt tests turn what Compare throws into a value with one helper,
 * where an empty error means a match. Fixed hashes and a fixed digest cover text that the code
 * under test did not produce itself.
 */
#include "internal/infrastructure/hashing/hashing.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "re2/re2.h"

namespace kestrune::infrastructure::hashing {
namespace {

const context::Context ctx = context::Background();

// A default-constructed Error, which tests as false, stands for a match. An exception of another
// type passes through and fails the running test.
errors::Error compareError(std::string_view stored, std::string_view password) {
  try {
    BcryptHasher().Compare(ctx, stored, password);
  } catch (const errors::Error& e) {
    return e;
  }
  return {};
}

TEST(BcryptHasher, HashesWithAFreshSaltAtCost12) {
  BcryptHasher h;
  std::string a = h.Hash(ctx, "correct horse battery");
  std::string b = h.Hash(ctx, "correct horse battery");
  EXPECT_NE(a, b);
  for (const auto& hash : {a, b}) {
    EXPECT_EQ(hash.size(), 60u);
    EXPECT_TRUE(hash.starts_with("$2a$12$")) << hash;
    EXPECT_FALSE(compareError(hash, "correct horse battery"));
    EXPECT_TRUE(errors::Is(compareError(hash, "correct horse batterY"), ErrMismatchedHashAndPassword));
  }
}

TEST(BcryptHasher, LengthLimits) {
  BcryptHasher h;
  std::string p72(72, 'p');
  // Exactly 72 bytes must still be hashed, since Hash refuses only what is longer.
  std::string stored = h.Hash(ctx, p72);
  // Only the first 72 bytes of a presented text take part.
  EXPECT_FALSE(compareError(stored, p72 + "and more"));
  EXPECT_TRUE(compareError(stored, std::string(71, 'p')));

  struct Case {
    std::string name;
    std::string password;
    errors::Error want;
    std::string text;
  };
  // The explicit length 7 keeps the NUL and "def"; built from the bare literal, the string would
  // end at "abc" and be hashed without complaint.
  std::vector<Case> cases = {
      {"73 bytes", std::string(73, 'p'), ErrBcryptPasswordTooLong, "bcrypt: password length exceeds 72 bytes"},
      {"a NUL byte", std::string("abc\0def", 7), ErrBcryptPasswordHasNUL, "bcrypt: password contains a NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      h.Hash(ctx, c.password);
      ADD_FAILURE() << "hashed";
    } catch (const errors::Error& e) {
      EXPECT_TRUE(errors::Is(e, c.want));
      EXPECT_EQ(e.Text(), c.text);
    }
  }
}

TEST(BcryptHasher, ComparesHashesMadeElsewhere) {
  struct Case {
    std::string stored;
    std::string password;
    bool match;
  };
  // Costs 05 and 10 show that Compare takes the cost from the stored text, not from kBcryptCost.
  // The last row is the first one without its final character: at 59 characters it is refused
  // before any hashing.
  std::vector<Case> cases = {
      {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U", true},
      {"$2a$10$XajjQvNhvvRt5GSeFk1xFeyqRrsxkhBkUiQeg0dt.wU1qD4aFDcga", "allmine", true},
      // The plain algorithm on 8-bit bytes, as other bcrypt implementations
      // write it under "$2a$" and "$2b$".
      {"$2a$05$/OK.fbVrR/bpIqNJ5ianF.CE5elHaaO4EbggVDjb8P19RukzXSM3e", "\xff\xff\xa3", true},
      {"$2b$05$/OK.fbVrR/bpIqNJ5ianF.CE5elHaaO4EbggVDjb8P19RukzXSM3e", "\xff\xff\xa3", true},
      {"$2a$10$XajjQvNhvvRt5GSeFk1xFeyqRrsxkhBkUiQeg0dt.wU1qD4aFDcga", "allmine ", false},
      {"", "anything", false},
      {"not a hash", "anything", false},
      {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOe", "U*U", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored + " " + c.password);
    EXPECT_EQ(!compareError(c.stored, c.password), c.match);
  }
}

TEST(SHA256KeyGenerator, MakesDistinctKeysWithPrefixAndDigest) {
  SHA256KeyGenerator g;
  std::set<std::string> seen;
  for (int i = 0; i < 20; i++) {
    auto k = g.Generate();
    EXPECT_EQ(k.Key.size(), 48u);
    // 32 bytes are 256 bits, so at 6 bits a character they take 43 characters; the 5 of the marker
    // make 48.
    EXPECT_TRUE(RE2::FullMatch(k.Key, "ktrn_[A-Za-z0-9_-]{43}")) << k.Key;
    EXPECT_EQ(k.Prefix, k.Key.substr(0, 12));
    EXPECT_TRUE(RE2::FullMatch(k.Digest, "[0-9a-f]{64}"));
    EXPECT_EQ(k.Digest, g.Hash(k.Key));
    seen.insert(k.Key);
  }
  EXPECT_EQ(seen.size(), 20u);
  // Pins the digest form: if it changed, digests already stored would no longer match their keys.
  EXPECT_EQ(g.Hash("ktrn_abc"), "71cf8f236849ae84fb666754541a332190c6abe564e6d72e0edaf758c6bfd1f5");
}

}  // namespace
}  // namespace kestrune::infrastructure::hashing
