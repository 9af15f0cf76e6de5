// Fuzzes the redirect Location handling: ResolveReference and RedactUrl. The input is three
// texts separated by NUL bytes: a base URL, a Location value, and another base.
//
// RedactUrl, for every text u given to it (the three inputs and every resolved URL). Let
// P = u up to and including its first "://" when no '/', '?' or '#' comes before that "://",
// else ""; let the authority be the text after P up to the first '/', '?' or '#' (or the end),
// where the path, the query or the fragment begins. A "://" after that point is part of the
// path, query or fragment ("/services/T/B/X?next=http://h").
//   1. RedactUrl(u) is "(invalid URL)" or P + t, where t is a piece of the authority: nothing
//      from the path, query or fragment on is ever shown. For a URL with a path, no character
//      of the path after the host appears after P.
//   2. When P holds a well-formed scheme (a letter, then letters, digits, '+', '-', '.'): t is
//      the authority after its last '@' (the user information is dropped), cut before its
//      first '\' if it holds one: exactly "scheme://host:port". When P is not empty but its
//      scheme is malformed ("token=X&next=http://h"), the text is no URL: "(invalid URL)".
// ResolveReference:
//   3. it never crashes;
//   4. a result r that is an absolute http or https URL stays itself when resolved again,
//      against any base that parses: ResolveReference(x, r) == r for x in the three inputs, r
//      itself and a plain "http://h/"; an error is allowed only when x itself does not parse.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "platform/http/url.h"

namespace {

// The length of u's leading "scheme://", or 0.
std::size_t SchemePrefix(std::string_view u) {
  const std::size_t sep = u.find("://");
  if (sep == std::string_view::npos ||
      u.substr(0, sep).find_first_of("/?#") != std::string_view::npos) {
    return 0;
  }
  return sep + 3;
}

bool WellFormedScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s.front()))) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return true;
}

void CheckRedact(const std::string& u) {
  const std::string got = platform::http::RedactUrl(u);
  const std::size_t a = SchemePrefix(u);
  std::size_t j = u.find_first_of("/?#", a);
  if (j == std::string::npos) j = u.size();
  const std::string_view authority = std::string_view(u).substr(a, j - a);
  const auto context = [&]() -> std::string {
    return "url=" + fuzz::Show(u) + "\nRedactUrl=" + fuzz::Show(got);
  };

  const bool url = a == 0 || WellFormedScheme(std::string_view(u).substr(0, a - 3));
  if (got == "(invalid URL)") {
    FUZZ_CHECK(!url || a == 0, context());  // 2: a well-formed scheme shows its host
    return;
  }
  FUZZ_CHECK(url, context() + "\nwanted \"(invalid URL)\"");                  // 2
  FUZZ_CHECK(got.compare(0, a, u, 0, a) == 0 && got.size() >= a, context());  // 1
  const std::string t = got.substr(a);
  FUZZ_CHECK(authority.find(t) != std::string_view::npos, context());  // 1
  if (a > 0) {
    std::string_view host_port = authority;
    if (const std::size_t at = host_port.rfind('@'); at != std::string_view::npos) {
      host_port.remove_prefix(at + 1);
    }
    host_port = host_port.substr(0, host_port.find('\\'));
    FUZZ_CHECK(t == host_port, context() + "\nwanted " + fuzz::Show(u.substr(0, a)) + " + " +
                                   fuzz::Show(host_port));  // 2
  }
}

bool AbsoluteHttp(const std::string& url) {
  return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> pieces = fuzz::SplitAt(fuzz::AsText(data, size), '\0');
  pieces.resize(3);
  const std::string& base = pieces[0];
  const std::string& location = pieces[1];
  const std::string& other = pieces[2];
  for (const std::string& piece : pieces) CheckRedact(piece);

  const platform::Result<std::string> resolved =
      platform::http::ResolveReference(base, location);  // 3
  if (!resolved) return 0;
  const std::string& r = *resolved;
  CheckRedact(r);
  if (!AbsoluteHttp(r)) return 0;

  for (const std::string& x : {base, location, other, r, std::string("http://h/")}) {
    const platform::Result<std::string> again = platform::http::ResolveReference(x, r);
    const auto context = [&]() -> std::string {
      return "base=" + fuzz::Show(base) + " location=" + fuzz::Show(location) +
             "\nresolved=" + fuzz::Show(r) + "\nagainst " + fuzz::Show(x) + ": " +
             (again ? fuzz::Show(*again) : "error " + again.error().text);
    };
    if (!again) {
      // Only a base that does not parse may fail; r itself always does.
      FUZZ_CHECK(x != r && !platform::http::ResolveReference(x, ""), context());
      continue;
    }
    FUZZ_CHECK(*again == r, context());  // 4
  }
  return 0;
}
