// The chat message body: one fixed template filled from a Message.
//
// Every inserted value is made safe for its place: JSON string escapes everywhere, and Slack's
// own escapes for &, < and > in the values that stand in the message text, so that a call stack
// such as "List<Item>::Add" reaches the channel as written.
#include <algorithm>
#include <string_view>

#include "message.h"
#include "platform/text.h"

namespace crashreport {
namespace {

// The template "msg". {{.Name}} inserts a field; {{if .Name}}...{{else}}...{{end}} keeps its
// first part only when the field is not empty, and its {{else}} part (if any) only when it is. A
// call stack of nothing but blanks and line breaks counts as empty.
constexpr std::string_view jsonStr = R"({
	"username": "auto-crashreporter",
	"icon_emoji": ":ghost:",
	"text": "`{{.User}}` on `{{.Host}}` crashed.  For more information copy <{{.Url}}|this link> and paste in browser. {{if .Callstack}}Callstack ```{{.Callstack}}```{{else}}No call stack was found.{{end}}{{.Notes}}",
	"attachments": [
		{
			"fields": [
				{
					"title": "User",
					"value": "{{.User}}",
					"short": true
				},
				{
					"title": "Host",
					"value": "{{.Host}}",
					"short": true
				}{{if .BuildVersion}},
				{
					"title": "BuildVersion",
					"value": "{{.BuildVersion}}",
					"short": true
				}{{end}}
			]
		}
	]
})";

// Slack shows at most this many characters of a message's text; the text stays under it.
constexpr std::size_t kTextLimit = 40000;
constexpr std::string_view kCutMark = "\xE2\x80\xA6";  // …

// The characters of a JSON string's inside as a reader decodes it, for text this file escaped
// (well-formed UTF-8): each escape is one character, each UTF-8 character one.
//   R"(a\n\u001f)" "\xC3\xA9" => 4
std::size_t DecodedLength(std::string_view escaped) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < escaped.size(); ++chars) {
    if (escaped[i] == '\\') {
      i += escaped[i + 1] == 'u' ? 6 : 2;
    } else {
      ++i;
      while (i < escaped.size() && (static_cast<unsigned char>(escaped[i]) & 0xC0) == 0x80) ++i;
    }
  }
  return chars;
}

// The line of the template where `offset` falls, for error texts.
int LineAt(std::string_view text, std::size_t offset) {
  int line = 1;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') ++line;
  }
  return line;
}

platform::Error TemplateError(std::size_t offset, const std::string& what) {
  return platform::Error{"template: msg:" + std::to_string(LineAt(jsonStr, offset)) + ": " + what};
}

// Whether the value goes into the message text, where Slack reads &, < and > as markup.
enum class Place { text, field };

// Whether the value's backslashes are already doubled for this body.
enum class Backslashes { raw, doubled };

// The value as the inside of a JSON string in its place. With `max_chars`, the value is cut
// where its decoded text, with the "…" that then ends it, would pass that many characters (an
// entity such as "&amp;" counts as its five characters); the cut keeps every escape whole. For
// a value known not to fit whole.
std::string Escape(std::string_view value, Place place, Backslashes backslashes,
                   std::size_t max_chars = std::string_view::npos) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(std::min(value.size(), max_chars));
  std::size_t chars = 0;  // characters of the decoded text so far
  bool cut = false;
  // Whether a unit of `n` decoded characters fits, with room left for the cut mark.
  const auto fits = [&](std::size_t n) {
    if (max_chars == std::string_view::npos || chars + n + 1 <= max_chars) {
      chars += n;
      return true;
    }
    return false;
  };
  const auto unit = [&](std::string_view text) -> bool {
    // An entity is as many characters as it has bytes; any other unit is one character.
    const std::size_t n = text.front() == '&' ? text.size() : 1;
    if (!fits(n)) return false;
    out += text;
    return true;
  };
  for (std::size_t i = 0; i < value.size();) {
    const char c = value[i];
    const auto byte = static_cast<unsigned char>(c);
    bool kept = true;
    if (byte >= 0x80) {
      const platform::Utf8Char ch = platform::DecodeUtf8(value, i);
      // U+FFFD for the longest well-formed start of a bad sequence
      kept = unit(ch.valid ? value.substr(i, ch.size) : "\xEF\xBF\xBD");
      i += ch.size;
      if (!kept) {
        cut = true;
        break;
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"':
        kept = unit("\\\"");
        break;
      case '\n':
        kept = unit("\\n");
        break;
      case '\r':
        kept = unit("\\r");
        break;
      case '\t':
        kept = unit("\\t");
        break;
      case '\b':
        kept = unit("\\b");
        break;
      case '\f':
        kept = unit("\\f");
        break;
      case '\\':
        if (backslashes == Backslashes::doubled && i < value.size() && value[i] == '\\') {
          ++i;  // a pair that already stands for one backslash
        }
        kept = unit("\\\\");
        break;
      case '&':
        kept = unit(place == Place::text ? "&amp;" : "&");
        break;
      case '<':
        kept = unit(place == Place::text ? "&lt;" : "<");
        break;
      case '>':
        kept = unit(place == Place::text ? "&gt;" : ">");
        break;
      default:
        if (byte < 0x20) {
          const char escaped[] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0x0f]};
          kept = unit(std::string_view(escaped, sizeof escaped));
        } else {
          kept = unit(std::string_view(&c, 1));
        }
    }
    if (!kept) {
      cut = true;
      break;
    }
  }
  if (cut) out += kCutMark;
  return out;
}

// The notes as they follow the call stack: each on a line of its own.
//   {"Not filed yet: …"} => "\nNot filed yet: …"
std::string NotesText(const Message& msg) {
  std::string text;
  for (const std::string& note : msg.Notes) text.append("\n").append(note);
  return text;
}

// The value of field `name`; nothing for a name the Message does not have. `notes` is
// NotesText(msg).
const std::string* Field(const Message& msg, std::string_view name, const std::string& notes) {
  if (name == "Notes") return &notes;
  if (name == "Title") return &msg.Title;
  if (name == "User") return &msg.User;
  if (name == "Host") return &msg.Host;
  if (name == "Callstack") return &msg.Callstack;
  if (name == "BuildVersion") return &msg.BuildVersion;
  if (name == "Url") return &msg.Url;
  return nullptr;
}

// Whether `text` holds nothing but blanks, tabs and line breaks: a call stack with no frame.
bool Blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// Whether the template text at `offset` lies inside the "text" member's string.
Place PlaceAt(std::size_t offset) {
  const auto text_start = jsonStr.find("\"text\": \"");
  const auto text_end = jsonStr.find('\n', text_start);
  return offset > text_start && offset < text_end ? Place::text : Place::field;
}

}  // namespace

std::string LinkAddress(std::string_view address) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(address.size());
  for (const char c : address) {
    switch (c) {
      case ' ':
      case '%':
      case '|':
      case '<':
      case '>':
      case '&': {
        const auto byte = static_cast<unsigned char>(c);
        out += '%';
        out += kHex[byte >> 4];
        out += kHex[byte & 0x0f];
        break;
      }
      default:
        out += c;
    }
  }
  return out;
}

namespace {

// The body, with the call stack cut to at most `callstack_chars` characters (with its mark) when
// one is given.
platform::Result<std::string> Render(const Message& msg, std::size_t callstack_chars) {
  std::string out;
  out.reserve(jsonStr.size() + msg.Callstack.size() * 2 + 256);
  bool keeping = true;  // false inside an {{if}} whose field is empty
  bool in_if = false;
  bool in_else = false;
  const std::string notes = NotesText(msg);
  std::size_t pos = 0;
  while (pos < jsonStr.size()) {
    const auto open = jsonStr.find("{{", pos);
    if (keeping) out.append(jsonStr.substr(pos, open - pos));
    if (open == std::string_view::npos) break;
    const auto close = jsonStr.find("}}", open);
    if (close == std::string_view::npos) return TemplateError(open, "unclosed action");
    const std::string_view action = jsonStr.substr(open + 2, close - open - 2);
    pos = close + 2;

    if (action == "end") {
      if (!in_if) return TemplateError(open, "unexpected {{end}}");
      in_if = false;
      in_else = false;
      keeping = true;
    } else if (action == "else") {
      if (!in_if || in_else) return TemplateError(open, "unexpected {{else}}");
      in_else = true;
      keeping = !keeping;
    } else if (action.substr(0, 4) == "if .") {
      if (in_if) return TemplateError(open, "nested {{if}} is not supported");
      const std::string_view name = action.substr(4);
      const std::string* value = Field(msg, name, notes);
      if (value == nullptr) {
        return TemplateError(open, "can't evaluate field " + std::string(name));
      }
      in_if = true;
      in_else = false;
      keeping = name == "Callstack" ? !Blank(*value) : !value->empty();
    } else if (action.substr(0, 1) == ".") {
      const std::string_view name = action.substr(1);
      const std::string* value = Field(msg, name, notes);
      if (value == nullptr) {
        return TemplateError(open, "can't evaluate field " + std::string(name));
      }
      if (keeping) {
        const Place place = name == "Url" ? Place::field : PlaceAt(open);
        const Backslashes backslashes =
            name == "Callstack" ? Backslashes::doubled : Backslashes::raw;
        out += Escape(name == "Url" ? LinkAddress(*value) : *value, place, backslashes,
                      name == "Callstack" ? callstack_chars : std::string_view::npos);
      }
    } else {
      return TemplateError(open, "unknown action {{" + std::string(action) + "}}");
    }
  }
  if (in_if) return TemplateError(jsonStr.size(), "unexpected EOF: {{if}} without {{end}}");
  return out;
}

// The "text" member's value in a body, as escaped there: it ends before the '",' that ends its
// line, since an escaped value holds no line feed.
std::string_view TextValue(std::string_view body) {
  constexpr std::string_view kMember = "\"text\": \"";
  const std::size_t start = body.find(kMember) + kMember.size();
  const std::size_t end = body.find('\n', start) - 2;
  return body.substr(start, end - start);
}

}  // namespace

platform::Result<std::string> build_json(const Message& msg) {
  platform::Result<std::string> body = Render(msg, std::string_view::npos);
  if (!body) return body;
  const std::size_t text_chars = DecodedLength(TextValue(*body));
  if (text_chars < kTextLimit) return body;
  // Too long for the channel: the call stack gives way, so that the text keeps its closing
  // fence and the link.
  const std::size_t callstack_chars =
      DecodedLength(Escape(msg.Callstack, Place::text, Backslashes::doubled));
  const std::size_t over = text_chars - (kTextLimit - 1);
  return Render(msg, callstack_chars > over ? callstack_chars - over : 1);
}

std::string AddNote(std::string_view body, std::string_view note) {
  // A body that build_json did not make (kept by hand, or cut short) has no place for a note: it
  // stays as it is, rather than become something that is no JSON.
  const std::size_t member = body.find("\"text\": \"");
  if (member == std::string_view::npos || body.find('\n', member) == std::string_view::npos) {
    return std::string(body);
  }
  const std::string_view text = TextValue(body);
  const std::size_t end = static_cast<std::size_t>(text.data() + text.size() - body.data());
  std::string out(body.substr(0, end));
  out += Escape("\n" + std::string(note), Place::text, Backslashes::raw);
  out.append(body.substr(end));
  return out;
}

namespace {

constexpr std::size_t kShownBuilds = 5;
constexpr std::size_t kShownUsers = 10;
constexpr std::size_t kShownLinks = 10;

// "a", "b" and "c" as "`a`, `b`, `c`", each escaped for the text, at most `shown` of them, then
// " and 3 more".
std::string CodeList(const std::vector<std::string>& values, std::size_t shown) {
  std::string out;
  for (std::size_t i = 0; i < values.size() && i < shown; ++i) {
    if (i > 0) out += ", ";
    out += "`" + Escape(values[i], Place::text, Backslashes::raw) + "`";
  }
  if (values.size() > shown) out += " and " + std::to_string(values.size() - shown) + " more";
  return out;
}

// The roll-up's lines, escaped as the inside of the "text" member.
std::string RollUpLines(const RollUpMessage& rollup) {
  std::string out = Escape(RollUpLine(rollup), Place::text, Backslashes::raw);
  if (!rollup.top_frame.empty()) {
    out += Escape("\nTop frame: ", Place::text, Backslashes::raw) + "`" +
           Escape(rollup.top_frame, Place::text, Backslashes::raw) + "`";
  }
  if (!rollup.users.empty()) {
    out += Escape("\nUsers: ", Place::text, Backslashes::raw) + CodeList(rollup.users, kShownUsers);
  }
  if (!rollup.links.empty()) {
    out += Escape("\nLinks: ", Place::text, Backslashes::raw);
    for (std::size_t i = 0; i < rollup.links.size() && i < kShownLinks; ++i) {
      if (i > 0) out += ", ";
      out += "<" + Escape(LinkAddress(rollup.links[i].first), Place::field, Backslashes::raw) +
             "|" + Escape(rollup.links[i].second, Place::text, Backslashes::raw) + ">";
    }
    if (rollup.links.size() > kShownLinks) {
      out += " and " + std::to_string(rollup.links.size() - kShownLinks) + " more";
    }
  }
  return out;
}

}  // namespace

std::string RollUpLine(const RollUpMessage& rollup) {
  std::string line = std::to_string(rollup.more) +
                     (rollup.more == 1 ? " more crash" : " more crashes") +
                     " with this call stack on " + std::to_string(rollup.machines) +
                     (rollup.machines == 1 ? " machine" : " machines");
  if (!rollup.span.empty()) line += ", " + rollup.span;
  if (!rollup.builds.empty()) {
    line += rollup.builds.size() == 1 ? ", build " : ", builds ";
    for (std::size_t i = 0; i < rollup.builds.size() && i < kShownBuilds; ++i) {
      if (i > 0) line += ", ";
      line += rollup.builds[i];
    }
    if (rollup.builds.size() > kShownBuilds) {
      line += " and " + std::to_string(rollup.builds.size() - kShownBuilds) + " more";
    }
  }
  return line;
}

std::string BuildRollUpJson(const RollUpMessage& rollup) {
  return "{\n\t\"username\": \"auto-crashreporter\",\n\t\"icon_emoji\": \":ghost:\",\n\t\"text\": "
         "\"" +
         RollUpLines(rollup) + "\"\n}";
}

std::string AddRollUp(std::string_view body, const RollUpMessage& rollup) {
  const std::size_t member = body.find("\"text\": \"");
  if (member == std::string_view::npos || body.find('\n', member) == std::string_view::npos) {
    return std::string(body);
  }
  const std::string_view text = TextValue(body);
  const std::size_t end = static_cast<std::size_t>(text.data() + text.size() - body.data());
  std::string out(body.substr(0, end));
  out += "\\n" + RollUpLines(rollup);
  out.append(body.substr(end));
  return out;
}

}  // namespace crashreport
