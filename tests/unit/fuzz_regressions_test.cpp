// Inputs found by the fuzz targets under fuzz/, kept as ordinary tests of the property each
// target checks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/http/http.h"
#include "platform/http/url.h"
#include "platform/match.h"
#include "platform/path.h"

namespace {

namespace http = platform::http;
namespace path = platform::path;

// The text with bytes outside printable ASCII as \xNN, for traces.
std::string Printable(const std::string& s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7f) {
      out.push_back(c);
    } else {
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0x0f]);
    }
  }
  return out;
}

// path_fuzz: cleaning twice gives what cleaning once gives. An element with a colon that became
// the first one is kept relative with ".\"; when a later ".." removes that element again, the
// "." must go with it.
TEST(FuzzRegressions, CleanIsIdempotentAfterAColonElementIsRemoved) {
  struct Row {
    std::string input;
    std::string cleaned;  // windows style
  };
  const std::vector<Row> rows = {
      {".\\:\\..\\x", "x"},  // found by path_fuzz (input 01 2e 5c 3a 5c 2e 2e 5c 78)
      {"x/../:/../y", "y"},   {"./c:\\/..///d", "d"},
      {"a/../c:x", ".\\c:x"},  // the colon element stays: ".\" is still needed
      {"a/../c:x/..", "."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("input: \"" + row.input + "\"");
    const std::string once = path::Clean(row.input, path::Style::windows);
    EXPECT_EQ(once, row.cleaned);
    EXPECT_EQ(path::Clean(once, path::Style::windows), once);
  }
}

// location_fuzz: RedactUrl never shows the path, query, fragment or user information. A "://"
// that stands in the path or the query is not the end of a scheme.
TEST(FuzzRegressions, RedactUrlShowsOnlySchemeAndHost) {
  struct Row {
    std::string url;
    std::string secret;  // a piece of the path or query
  };
  const std::vector<Row> rows = {
      {"/a://", "/a"},  // found by location_fuzz (input 2f 61 3a 2f 2f)
      {"hooks.example/services/T0/B0/SECRETTOKEN?next=https://h", "SECRETTOKEN"},
      {"/services/T0/B0/SECRETTOKEN#https://h", "SECRETTOKEN"},
      {"hooks.example?token=SECRETTOKEN&u=http://h/", "SECRETTOKEN"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("url: \"" + row.url + "\"");
    const std::string redacted = http::RedactUrl(row.url);
    EXPECT_EQ(redacted.find(row.secret), std::string::npos) << redacted;
  }
  // What stays is what a URL without a scheme shows today: the text before its path.
  EXPECT_EQ(http::RedactUrl("hooks.example/services/T0/B0/SECRETTOKEN?next=https://h"),
            "hooks.example");
  // The user information goes whole, a backslash in it too (a Windows proxy account may hold
  // one); only then is the host cut at a backslash.
  EXPECT_EQ(http::RedactUrl("http://jdoe:pa\\ss@proxy.example:3128/"), "http://proxy.example:3128");
  EXPECT_EQ(http::RedactUrl("http://CORP\\jdoe:secret@proxy.example/"), "http://proxy.example");
  // A well-formed URL keeps its scheme and host, even with "://" further on.
  EXPECT_EQ(http::RedactUrl("https://hooks.example/services/T0/B0/X?next=https://h"),
            "https://hooks.example");
}

// location_fuzz: a text that is no URL shows nothing of itself. A "://" after a malformed
// scheme ("token=...&next=https://h") does not make what stands before it a scheme, and a text
// without a scheme shows only what reads as a host name.
TEST(FuzzRegressions, RedactUrlShowsAPlaceholderForTextThatIsNoUrl) {
  struct Row {
    std::string url;
    std::string redacted;
  };
  const std::vector<Row> rows = {
      {"token=SECRETTOKEN&next=https://h/", "(invalid URL)"},
      {"SECRET TOKEN://hooks.example/", "(invalid URL)"},
      {"1http://hooks.example/", "(invalid URL)"},
      {"://hooks.example/SECRETTOKEN", "(invalid URL)"},
      {"SECRETTOKEN", "(invalid URL)"},
      {"T0/B0/SECRETTOKEN", "(invalid URL)"},
      {"https:SECRETTOKEN", "(invalid URL)"},
      {"hooks.example:SECRETTOKEN/x", "(invalid URL)"},
      {"/services/T0/B0/SECRETTOKEN", "(invalid URL)"},
      // What reads as a host is still shown, without a scheme too.
      {"localhost:8080/services/T0/B0/SECRETTOKEN", "localhost:8080"},
      {"jdoe:SECRETTOKEN@hooks.example/x", "hooks.example"},
      {"[::1]:5000/SECRETTOKEN", "[::1]:5000"},
      {"git+ssh://hooks.example/SECRETTOKEN", "git+ssh://hooks.example"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("url: \"" + row.url + "\"");
    EXPECT_EQ(http::RedactUrl(row.url), row.redacted);
  }
  // The same text in the error of a request that cannot be sent.
  const auto result = http::Do({"POST", "token=SECRETTOKEN&next=https://h/", {}, "{}"});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text,
            "Post \"(invalid URL)\": invalid URL: first path segment in URL cannot contain colon");
}

// location_fuzz: a resolved absolute URL stays itself when it is resolved again. A reference
// without a path ("", "?q", "#f") keeps the base's path, whose dot segments must be removed as
// they are for every other reference.
TEST(FuzzRegressions, ResolvedUrlIsStableWhenResolvedAgain) {
  struct Row {
    std::string base;
    std::string location;
    std::string resolved;
  };
  const std::vector<Row> rows = {
      {"http://h/./", "", "http://h/"},  // found by location_fuzz (input "http://h/./")
      {"http://t:8443/x/./y/", "", "http://t:8443/x/y/"},
      {"http://h/a/../b?q", "#f", "http://h/b?q#f"},
      {"https://h/a/./b", "?x", "https://h/a/b?x"},
      {"https://h/a/b/", "c/./d", "https://h/a/b/c/d"},  // already stable
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("base: \"" + row.base + "\", location: \"" + row.location + "\"");
    const auto resolved = http::ResolveReference(row.base, row.location);
    if (!resolved.ok()) {
      ADD_FAILURE() << resolved.error().text;
      continue;
    }
    EXPECT_EQ(*resolved, row.resolved);
    for (const std::string& against : {row.base, *resolved, std::string("http://other/")}) {
      const auto again = http::ResolveReference(against, *resolved);
      EXPECT_TRUE(again.ok() && *again == *resolved)
          << "against " << against << ": " << (again.ok() ? *again : "error " + again.error().text);
    }
  }
}

// location_fuzz: a path that begins with "//" after its dot segments are removed, in a URL
// without an authority, must not be written as "scheme://": that would read as a host. The
// resolved text must mean the same URL when it is read again (writing such a path as "/.//x"
// keeps it a path), or the Location is refused.
TEST(FuzzRegressions, ResolvedPathWithoutAuthorityIsNotReadAsAHost) {
  struct Row {
    std::string base;
    std::string location;
    std::string not_this;  // the text that would name the path's first segment as the host
  };
  const std::vector<Row> rows = {
      {"http://h/", "http:/.//a:b/", "http://a:b/"},  // found by location_fuzz (input
                                                      // "http://h/" 00 "http:/.//a:b/")
      {"http://h/", "http:/.//evil.example/x", "http://evil.example/x"},
      {"http:/a/b", "..//evil.example/x", "http://evil.example/x"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("base: \"" + row.base + "\", location: \"" + row.location + "\"");
    const auto resolved = http::ResolveReference(row.base, row.location);
    if (!resolved.ok()) continue;  // refusing such a Location is a fix too
    EXPECT_NE(*resolved, row.not_this);
    const auto again = http::ResolveReference("http://h/", *resolved);
    EXPECT_TRUE(again.ok() && *again == *resolved)
        << (again.ok() ? "again: " + *again : "error: " + again.error().text);
  }
}

// The same for a relative result: a first segment with a colon must not read as a scheme.
TEST(FuzzRegressions, ResolvedRelativePathIsNotReadAsAScheme) {
  const auto resolved = http::ResolveReference("a", "./c:d");
  ASSERT_TRUE(resolved.ok()) << resolved.error().text;
  EXPECT_EQ(*resolved, "./c:d");
  const auto against_http = http::ResolveReference("http://h/x/", *resolved);
  ASSERT_TRUE(against_http.ok()) << against_http.error().text;
  EXPECT_EQ(*against_http, "http://h/x/c:d");
}

// match_fuzz: '*' and '?' consume the same characters. After a literal that ends inside a
// multi-byte character of the name (possible only with ill-formed UTF-8 in the pattern), '?'
// reads the next character from there, but '*' does not: a pattern with '*' in place of '?'
// must match at least what the pattern with '?' matches.
TEST(FuzzRegressions, StarMatchesWhereQuestionMarkMatches) {
  struct Row {
    std::string question;  // a pattern with one '?'
    std::string name;
  };
  const std::vector<Row> rows = {
      {"\xe2?\xac", "\xe2\x82\xac"},  // found by match_fuzz (input 00 e2 2a ac 00 e2 82 ac)
      {"a?c", "abc"},
      {"\xc3?x", "\xc3\xa9x"},
  };
  for (const auto style : {path::Style::posix, path::Style::windows}) {
    for (const Row& row : rows) {
      std::string star = row.question;
      star[star.find('?')] = '*';
      SCOPED_TRACE("pattern: \"" + Printable(row.question) + "\" / \"" + Printable(star) +
                   "\", name: \"" + Printable(row.name) + "\"");
      const auto with_question = platform::Match(row.question, row.name, style);
      const auto with_star = platform::Match(star, row.name, style);
      ASSERT_TRUE(with_question.ok() && with_star.ok());
      EXPECT_EQ(*with_star, *with_question);
    }
  }
}

}  // namespace
