#include "platform/url/url.h"

#include <gtest/gtest.h>

namespace kestrune::platform::url {
namespace {

struct ParseCase {
  std::string in;
  URL want;
  std::string str;  // String() of the result
};

URL Make(std::string scheme, std::string host, std::string path) {
  URL u;
  u.Scheme = std::move(scheme);
  u.Host = std::move(host);
  u.Path = std::move(path);
  return u;
}

TEST(URLParse, Accepts) {
  std::vector<ParseCase> cases;
  cases.push_back({"http://www.example.com", Make("http", "www.example.com", ""), "http://www.example.com"});
  cases.push_back({"HTTP://www.Example.com/", Make("http", "www.Example.com", "/"), "http://www.Example.com/"});
  {
    URL u = Make("http", "www.example.com", "/file one&two");
    u.RawPath = "/file%20one%26two";
    cases.push_back({"http://www.example.com/file%20one%26two", u, "http://www.example.com/file%20one%26two"});
  }
  {
    URL u = Make("http", "x", "/a b");
    u.RawPath = "/a b";  // not a valid encoding, so String escapes the path itself
    cases.push_back({"http://x/a b", u, "http://x/a%20b"});
  }
  {
    URL u = Make("http", "x", "/a/b");
    u.RawPath = "/a%2Fb";
    cases.push_back({"http://x/a%2Fb", u, "http://x/a%2Fb"});
  }
  {
    URL u = Make("http", "example.com", "");
    u.User = Userinfo::UserPassword("user", "pass word");
    cases.push_back({"http://user:pass%20word@example.com", u, "http://user:pass%20word@example.com"});
  }
  {
    URL u = Make("http", "host", "");
    u.User = Userinfo::User("user");
    cases.push_back({"http://user@host", u, "http://user@host"});
  }
  {
    URL u = Make("http", "c", "/");
    u.User = Userinfo::User("a@b");
    cases.push_back({"http://a@b@c/", u, "http://a%40b@c/"});
  }
  {
    URL u;
    u.Scheme = "mailto";
    u.Opaque = "webmaster@example.org";
    cases.push_back({"mailto:webmaster@example.org", u, "mailto:webmaster@example.org"});
  }
  cases.push_back({"http://[fe80::1]:8080/x", Make("http", "[fe80::1]:8080", "/x"), "http://[fe80::1]:8080/x"});
  cases.push_back({"http://[fe80::1%25en0]/", Make("http", "[fe80::1%en0]", "/"), "http://[fe80::1%25en0]/"});
  cases.push_back({"http:///path", Make("http", "", "/path"), "http:///path"});
  {
    URL u = Make("file", "", "/a");
    u.OmitHost = true;
    cases.push_back({"file:/a", u, "file:/a"});
  }
  cases.push_back({"//host/p", Make("", "host", "/p"), "//host/p"});
  cases.push_back({"a/b:c", Make("", "", "a/b:c"), "a/b:c"});
  cases.push_back({"*", Make("", "", "*"), "*"});
  {
    URL u = Make("", "", "/foo");
    u.RawQuery = "bar=1";
    u.Fragment = "frag x";
    cases.push_back({"/foo?bar=1#frag%20x", u, "/foo?bar=1#frag%20x"});
  }
  {
    URL u = Make("http", "x", "/");
    u.Fragment = "a b";
    u.RawFragment = "a b";
    cases.push_back({"http://x/#a b", u, "http://x/#a%20b"});
  }
  {
    URL u = Make("http", "x", "");
    u.ForceQuery = true;
    cases.push_back({"http://x?", u, "http://x?"});
  }
  {
    URL u = Make("https", "CMS.Example.com:8443", "/admin");
    u.RawQuery = "x=1&y=a?b";
    u.Fragment = "f";
    cases.push_back(
        {"https://CMS.Example.com:8443/admin?x=1&y=a?b#f", u, "https://CMS.Example.com:8443/admin?x=1&y=a?b#f"});
  }
  cases.push_back({"http://x/#", Make("http", "x", "/"), "http://x/"});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    URL got = Parse(c.in);
    EXPECT_EQ(got.Scheme, c.want.Scheme);
    EXPECT_EQ(got.Opaque, c.want.Opaque);
    EXPECT_EQ(got.User, c.want.User);
    EXPECT_EQ(got.Host, c.want.Host);
    EXPECT_EQ(got.Path, c.want.Path);
    EXPECT_EQ(got.RawPath, c.want.RawPath);
    EXPECT_EQ(got.OmitHost, c.want.OmitHost);
    EXPECT_EQ(got.ForceQuery, c.want.ForceQuery);
    EXPECT_EQ(got.RawQuery, c.want.RawQuery);
    EXPECT_EQ(got.Fragment, c.want.Fragment);
    EXPECT_EQ(got.RawFragment, c.want.RawFragment);
    EXPECT_EQ(got.String(), c.str);
  }
}

TEST(URLParse, Refuses) {
  struct Case {
    std::string in;
    std::string err;
  };
  const std::vector<Case> cases = {
      {":foo", R"(parse ":foo": missing protocol scheme)"},
      {"1http://x", R"(parse "1http://x": first path segment in URL cannot contain colon)"},
      {"a:b/c:d", ""},  // a scheme, then an opaque part: accepted
      {"x:y", ""},
      {"cache_object:foo/bar", R"(parse "cache_object:foo/bar": first path segment in URL cannot contain colon)"},
      {"http://host:port", R"(parse "http://host:port": invalid port ":port" after host)"},
      {"http://[::1]x/", R"(parse "http://[::1]x/": invalid port "x" after host)"},
      {"http://[::1", R"(parse "http://[::1": missing ']' in host)"},
      {"http://a b.com/", R"(parse "http://a b.com/": invalid character " " in host name)"},
      {"http://%41.com", R"(parse "http://%41.com": invalid URL escape "%41")"},
      {"http://x/%zz", R"(parse "http://x/%zz": invalid URL escape "%zz")"},
      {"http://x/%4", R"(parse "http://x/%4": invalid URL escape "%4")"},
      {"http://x/#%zz", R"(parse "http://x/#%zz": invalid URL escape "%zz")"},
      {"http://us er@x", R"(parse "http://us er@x": net/url: invalid userinfo)"},
      {"http://x/\n", R"(parse "http://x/\n": net/url: invalid control character in URL)"},
      // The fragment is cut off before the error is reported.
      {"http://x:y/#top", R"(parse "http://x:y/": invalid port ":y" after host)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    if (c.err.empty()) {
      EXPECT_NO_THROW(Parse(c.in));
      continue;
    }
    try {
      Parse(c.in);
      ADD_FAILURE() << "parsed";
    } catch (const errors::Error& e) {
      EXPECT_EQ(e.Text(), c.err);
    }
  }
}

TEST(URLParse, HostnameAndPort) {
  struct Case {
    std::string in, hostname, port;
  };
  const std::vector<Case> cases = {
      {"http://example.com", "example.com", ""},
      {"http://example.com:8080/x", "example.com", "8080"},
      {"http://[fe80::1]:443", "fe80::1", "443"},
      {"http://[fe80::1]", "fe80::1", ""},
      {"http://x:", "x", ""},
      {"http://user:pw@Host.Example:81", "Host.Example", "81"},
      {"mailto:someone@example.com", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    URL u = Parse(c.in);
    EXPECT_EQ(u.Hostname(), c.hostname);
    EXPECT_EQ(u.Port(), c.port);
  }
}

TEST(URLParse, RequestURI) {
  URL u = ParseRequestURI("/v1/article/?page=2&q=a%20b");
  EXPECT_EQ(u.Path, "/v1/article/");
  EXPECT_EQ(u.RawQuery, "page=2&q=a%20b");
  EXPECT_EQ(u.RequestURI(), "/v1/article/?page=2&q=a%20b");
  EXPECT_EQ(u.Query().Get("q"), "a b");

  // A request target keeps "#" in its path rather than starting a fragment.
  EXPECT_EQ(ParseRequestURI("/a#b").Path, "/a#b");
  EXPECT_EQ(Parse("http://x").RequestURI(), "/");

  struct Case {
    std::string in, err;
  };
  for (const Case& c : std::vector<Case>{
           {"", R"(parse "": empty url)"}, {"path", R"(parse "path": invalid URI for request)"}, {"///x", ""}}) {
    SCOPED_TRACE(c.in);
    if (c.err.empty()) {
      EXPECT_EQ(ParseRequestURI(c.in).Path, "///x");
      continue;
    }
    try {
      ParseRequestURI(c.in);
      ADD_FAILURE() << "parsed";
    } catch (const errors::Error& e) {
      EXPECT_EQ(e.Text(), c.err);
    }
  }
}

TEST(URLEscape, Table) {
  struct Case {
    std::string in, query, path;
  };
  const std::vector<Case> cases = {
      {"", "", ""},
      {"abc-_.~XYZ09", "abc-_.~XYZ09", "abc-_.~XYZ09"},
      {"a b", "a+b", "a%20b"},
      {"a/b;c,d?e", "a%2Fb%3Bc%2Cd%3Fe", "a%2Fb%3Bc%2Cd%3Fe"},
      {"a:b@c&d=e+f$", "a%3Ab%40c%26d%3De%2Bf%24", "a:b@c&d=e+f$"},
      {"\xC3\xA9", "%C3%A9", "%C3%A9"},
      {"100%", "100%25", "100%25"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(QueryEscape(c.in), c.query);
    EXPECT_EQ(PathEscape(c.in), c.path);
    EXPECT_EQ(QueryUnescape(c.query), c.in);
    EXPECT_EQ(PathUnescape(c.path), c.in);
  }
  EXPECT_EQ(QueryUnescape("a+b%20c"), "a b c");
  EXPECT_EQ(PathUnescape("a+b%20c"), "a+b c");
  EXPECT_EQ(QueryUnescape("%c3%A9"), "\xC3\xA9");

  struct Bad {
    std::string in, err;
  };
  for (const Bad& b : std::vector<Bad>{{"%", R"(invalid URL escape "%")"},
                                       {"ab%4", R"(invalid URL escape "%4")"},
                                       {"%g1x", R"(invalid URL escape "%g1")"}}) {
    SCOPED_TRACE(b.in);
    try {
      QueryUnescape(b.in);
      ADD_FAILURE() << "unescaped";
    } catch (const errors::Error& e) {
      EXPECT_EQ(e.Text(), b.err);
    }
  }
}

TEST(URLUserinfo, EscapesReservedBytes) {
  EXPECT_EQ(Userinfo::UserPassword("a:b", "p@ss/w?rd").String(), "a%3Ab:p%40ss%2Fw%3Frd");
  EXPECT_EQ(Userinfo::UserPassword("user", "").String(), "user:");
  EXPECT_EQ(Userinfo::User("user").String(), "user");

  URL u = Make("postgres", "db:5432", "/my db");
  u.User = Userinfo::UserPassword("app", "s3cr@t");
  u.RawQuery = "sslmode=disable";
  EXPECT_EQ(u.String(), "postgres://app:s3cr%40t@db:5432/my%20db?sslmode=disable");
  URL back = Parse(u.String());
  EXPECT_EQ(back.User->Password(), "s3cr@t");
  EXPECT_EQ(back.Path, "/my db");
}

TEST(URLQuery, Parse) {
  struct Case {
    std::string in;
    Values::Map want;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"a=1&b=2&a=3", {{"a", {"1", "3"}}, {"b", {"2"}}}, ""},
      {"&&a", {{"a", {""}}}, ""},
      {"a=1=2&b", {{"a", {"1=2"}}, {"b", {""}}}, ""},
      {"q=a+b%26c&x%20y=z", {{"q", {"a b&c"}}, {"x y", {"z"}}}, ""},
      {"x=%zz&y=1", {{"y", {"1"}}}, R"(invalid URL escape "%zz")"},
      {"a;b=1&c=2", {{"c", {"2"}}}, "invalid semicolon separator in query"},
      {"%zz=1&a;b", {}, R"(invalid URL escape "%zz")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    errors::Error err;
    Values got = ParseQuery(c.in, err);
    EXPECT_EQ(got.map(), c.want);
    EXPECT_EQ(err.Text(), c.err);
    if (c.err.empty()) {
      EXPECT_EQ(ParseQuery(c.in).map(), c.want);
    } else {
      EXPECT_THROW(ParseQuery(c.in), errors::Error);
    }
  }
}

TEST(URLQuery, ValuesAndEncode) {
  Values v;
  EXPECT_EQ(v.Encode(), "");
  v.Add("b", "2");
  v.Add("a", "1");
  v.Add("a", "x y");
  v.Add("\xC3\xA9", "&");
  EXPECT_EQ(v.Encode(), "a=1&a=x+y&b=2&%C3%A9=%26");
  EXPECT_EQ(v.Get("a"), "1");
  EXPECT_EQ(v.Get("missing"), "");
  EXPECT_TRUE(v.Has("b"));
  v.Set("a", "only");
  EXPECT_EQ(v.All("a"), std::vector<std::string>{"only"});
  v.Del("b");
  EXPECT_FALSE(v.Has("b"));
  EXPECT_TRUE(v.All("b").empty());
  EXPECT_EQ(ParseQuery(v.Encode()), v);
}

}  // namespace
}  // namespace kestrune::platform::url
