// Fuzzes build_json: the body must be JSON that a real parser (nlohmann::json) accepts, and it
// must decode to the intended text. The first byte of the input is a separator of the fuzzer's
// choice; the rest, cut at that byte, gives Title, User, Host, Callstack, BuildVersion and Url
// in this order (missing ones empty, extra pieces ignored), so that any byte can stand in a
// value.
//
// The intended text, as the message body promises it:
//   - every value as given, except that a byte sequence that is not well-formed UTF-8 becomes
//     U+FFFD, one for each maximal start of a well-formed sequence (or each lone byte);
//   - the call stack arrives with its backslashes already doubled for the body: a pair "\\"
//     stands for one backslash, and a lone backslash is one backslash too;
//   - in the "text" member, Slack's markup characters in the user, host and call stack read
//     &amp; &lt; &gt; (the link's URL stays as given, as do all attachment fields);
//   - "text" is "`<User>` on `<Host>` crashed.  For more information copy <<Url>|this link> and
//     paste in browser. Callstack ```<Callstack>```";
//   - the one attachment has the fields User and Host, and BuildVersion when it is not empty,
//     each with "short": true; the Title appears nowhere.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "message.h"

namespace {

// Whether s[i, i + n) is one well-formed UTF-8 character (Unicode table 3-7).
bool WellFormed(std::string_view s, std::size_t i, std::size_t n) {
  if (i + n > s.size()) return false;
  const auto b = [&](std::size_t k) {
    return static_cast<unsigned>(static_cast<unsigned char>(s[i + k]));
  };
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0u) != 0x80u) return false;
  }
  unsigned code = 0;
  switch (n) {
    case 1:
      return b(0) < 0x80;
    case 2:
      code = ((b(0) & 0x1Fu) << 6) | (b(1) & 0x3Fu);
      return (b(0) & 0xE0u) == 0xC0u && code >= 0x80;
    case 3:
      code = ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
      return (b(0) & 0xF0u) == 0xE0u && code >= 0x800 && (code < 0xD800 || code > 0xDFFF);
    case 4:
      code =
          ((b(0) & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
      return (b(0) & 0xF8u) == 0xF0u && code >= 0x10000 && code <= 0x10FFFF;
    default:
      return false;
  }
}

// Whether s[i, i + n) can be completed to a well-formed character: the lead byte alone must be
// able to start one, and with a second byte the rest is free continuation bytes.
bool Prefix(std::string_view s, std::size_t i, std::size_t n, std::size_t full) {
  if (i + n > s.size()) return false;
  const auto lead = static_cast<unsigned char>(s[i]);
  if (n == 1) return lead >= 0xC2 && lead <= 0xF4;
  std::string completed(s.substr(i, n));
  completed.append(full - n, '\x80');
  return WellFormed(completed, 0, full);
}

// The text with every maximal ill-formed subpart replaced by U+FFFD.
std::string Sanitized(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t length = 0;
    for (std::size_t n = 1; n <= 4 && length == 0; ++n) {
      if (WellFormed(s, i, n)) length = n;
    }
    if (length != 0) {
      out.append(s.substr(i, length));
      i += length;
      continue;
    }
    // The longest start of a well-formed character, or the lone byte.
    std::size_t bad = 1;
    for (std::size_t full = 2; full <= 4; ++full) {
      for (std::size_t n = 1; n < full; ++n) {
        if (Prefix(s, i, n, full) && n > bad) bad = n;
      }
    }
    out += "\xEF\xBF\xBD";
    i += bad;
  }
  return out;
}

// A pair of backslashes stands for one; a lone one for itself.
std::string Undoubled(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    out += s[i];
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '\\') ++i;
  }
  return out;
}

std::string SlackEscaped(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::vector<std::string> pieces =
      fuzz::SplitAt(fuzz::AsText(data + 1, size - 1), static_cast<char>(data[0]));
  pieces.resize(6);
  const crashreport::Message msg{pieces[0], pieces[1], pieces[2], pieces[3], pieces[4], pieces[5]};
  const auto context = [&]() -> std::string {
    return "Title=" + fuzz::Show(msg.Title) + " User=" + fuzz::Show(msg.User) +
           " Host=" + fuzz::Show(msg.Host) + " Callstack=" + fuzz::Show(msg.Callstack) +
           " BuildVersion=" + fuzz::Show(msg.BuildVersion) + " Url=" + fuzz::Show(msg.Url);
  };

  const platform::Result<std::string> body = crashreport::build_json(msg);
  FUZZ_CHECK(body.ok(), context() + "\nerror: " + body.error().text);
  const nlohmann::json json = nlohmann::json::parse(*body, nullptr, /*allow_exceptions=*/false);
  FUZZ_CHECK(!json.is_discarded(), context() + "\nbody: " + fuzz::Show(*body));

  const std::string user = Sanitized(msg.User);
  const std::string host = Sanitized(msg.Host);
  const std::string callstack = Sanitized(Undoubled(msg.Callstack));
  // The link's address has the blank, '%', '|', '<', '>' and '&' percent-encoded; a call stack
  // of nothing but blanks and line breaks is said to be missing.
  std::string url;
  for (const char c : Sanitized(msg.Url)) {
    if (std::string_view(" %|<>&").find(c) == std::string_view::npos) {
      url += c;
      continue;
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    url += '%';
    url += kHex[static_cast<unsigned char>(c) >> 4];
    url += kHex[static_cast<unsigned char>(c) & 0x0f];
  }
  const bool no_stack = msg.Callstack.find_first_not_of(" \t\r\n") == std::string::npos;
  const std::string text = "`" + SlackEscaped(user) + "` on `" + SlackEscaped(host) +
                           "` crashed.  For more information copy <" + url +
                           "|this link> and paste in browser. " +
                           (no_stack ? std::string("No call stack was found.")
                                     : "Callstack ```" + SlackEscaped(callstack) + "```");
  nlohmann::json fields = nlohmann::json::array();
  fields.push_back({{"title", "User"}, {"value", user}, {"short", true}});
  fields.push_back({{"title", "Host"}, {"value", host}, {"short", true}});
  if (!msg.BuildVersion.empty()) {
    fields.push_back(
        {{"title", "BuildVersion"}, {"value", Sanitized(msg.BuildVersion)}, {"short", true}});
  }
  const nlohmann::json want = {
      {"username", "auto-crashreporter"},
      {"icon_emoji", ":ghost:"},
      {"text", text},
      {"attachments", nlohmann::json::array({{{"fields", fields}}})},
  };
  FUZZ_CHECK(json == want,
             context() + "\nbody:   " + fuzz::Show(*body) + "\nwanted: " +
                 fuzz::Show(want.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
  return 0;
}
