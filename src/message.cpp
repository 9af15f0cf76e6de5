// The chat message body: one fixed template filled from a Message.
//
// Every inserted value is made safe for its place: JSON string escapes everywhere, and Slack's
// own escapes for &, < and > in the values that stand in the message text, so that a call stack
// such as "List<Item>::Add" reaches the channel as written.
#include <string_view>

#include "message.h"
#include "platform/text.h"

namespace crashreport {
namespace {

// The template "msg". {{.Name}} inserts a field; {{if .Name}}...{{end}} keeps its contents only
// when the field is not empty.
constexpr std::string_view jsonStr = R"({
	"username": "auto-crashreporter",
	"icon_emoji": ":ghost:",
	"text": "`{{.User}}` on `{{.Host}}` crashed.  For more information copy <{{.Url}}|this link> and paste in browser. Callstack ```{{.Callstack}}```",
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

// The value as the inside of a JSON string in its place.
std::string Escape(std::string_view value, Place place, Backslashes backslashes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size();) {
    const char c = value[i];
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      const platform::Utf8Char ch = platform::DecodeUtf8(value, i);
      if (ch.valid) {
        out.append(value.substr(i, ch.size));
      } else {
        out += "\xEF\xBF\xBD";  // U+FFFD for the longest well-formed start of a bad sequence
      }
      i += ch.size;
      continue;
    }
    ++i;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\\':
        if (backslashes == Backslashes::doubled && i < value.size() && value[i] == '\\') {
          ++i;  // a pair that already stands for one backslash
        }
        out += "\\\\";
        break;
      case '&':
        out += place == Place::text ? "&amp;" : "&";
        break;
      case '<':
        out += place == Place::text ? "&lt;" : "<";
        break;
      case '>':
        out += place == Place::text ? "&gt;" : ">";
        break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out.push_back(kHex[byte >> 4]);
          out.push_back(kHex[byte & 0x0f]);
        } else {
          out.push_back(c);
        }
    }
  }
  return out;
}

// The value of field `name`; nothing for a name the Message does not have.
const std::string* Field(const Message& msg, std::string_view name) {
  if (name == "Title") return &msg.Title;
  if (name == "User") return &msg.User;
  if (name == "Host") return &msg.Host;
  if (name == "Callstack") return &msg.Callstack;
  if (name == "BuildVersion") return &msg.BuildVersion;
  if (name == "Url") return &msg.Url;
  return nullptr;
}

// Whether the template text at `offset` lies inside the "text" member's string.
Place PlaceAt(std::size_t offset) {
  const auto text_start = jsonStr.find("\"text\": \"");
  const auto text_end = jsonStr.find('\n', text_start);
  return offset > text_start && offset < text_end ? Place::text : Place::field;
}

}  // namespace

platform::Result<std::string> build_json(const Message& msg) {
  std::string out;
  out.reserve(jsonStr.size() + msg.Callstack.size() * 2 + 256);
  bool keeping = true;  // false inside an {{if}} whose field is empty
  bool in_if = false;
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
      keeping = true;
    } else if (action.substr(0, 4) == "if .") {
      if (in_if) return TemplateError(open, "nested {{if}} is not supported");
      const std::string* value = Field(msg, action.substr(4));
      if (value == nullptr) {
        return TemplateError(open, "can't evaluate field " + std::string(action.substr(4)));
      }
      in_if = true;
      keeping = !value->empty();
    } else if (action.substr(0, 1) == ".") {
      const std::string_view name = action.substr(1);
      const std::string* value = Field(msg, name);
      if (value == nullptr) {
        return TemplateError(open, "can't evaluate field " + std::string(name));
      }
      if (keeping) {
        const Place place = name == "Url" ? Place::field : PlaceAt(open);
        const Backslashes backslashes =
            name == "Callstack" ? Backslashes::doubled : Backslashes::raw;
        out += Escape(*value, place, backslashes);
      }
    } else {
      return TemplateError(open, "unknown action {{" + std::string(action) + "}}");
    }
  }
  if (in_if) return TemplateError(jsonStr.size(), "unexpected EOF: {{if}} without {{end}}");
  return out;
}

}  // namespace crashreport
