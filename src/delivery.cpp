// Delivery: the webhook chosen by the run's options, one POST, and the response line.
#include <algorithm>
#include <chrono>

#include "crash_report.h"
#include "platform/system.h"

namespace crashreport {
namespace {

constexpr std::size_t kRefusalBodyBytes = 200;

// The body's start as one log line: line feeds and other control characters become blanks,
// and a character cut in two at the end is dropped.
std::string OneLine(std::string_view body) {
  std::string text(body.substr(0, kRefusalBodyBytes));
  if (body.size() > kRefusalBodyBytes) {
    // Drop the lead and continuation bytes of a character that the cut left incomplete.
    std::size_t start = text.size();
    while (start > 0 && (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80) --start;
    if (start > 0 && static_cast<unsigned char>(text[start - 1]) >= 0xC0) {
      const auto lead = static_cast<unsigned char>(text[start - 1]);
      const std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
      if (text.size() - (start - 1) < need) text.resize(start - 1);
    }
  }
  for (char& c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) c = ' ';
  }
  return text;
}

}  // namespace

platform::Result<std::string> ChooseWebhookUrl(const RunState& run) {
  const bool automation = run.isAutomationTest || run.isNullRhi || run.isUnattended;
  const std::string& url =
      automation ? run.settings.automation_webhook_url : run.settings.default_webhook_url;
  if (url.empty()) {
    const char* key = automation ? "automation_webhook_url" : "default_webhook_url";
    const char* variable =
        automation ? "CRASHREPORT_AUTOMATION_WEBHOOK_URL" : "CRASHREPORT_DEFAULT_WEBHOOK_URL";
    return platform::Error{std::string("no webhook URL configured: set ") + key +
                           " in crashreport.ini or " + variable};
  }
  return url;
}

platform::Result<platform::http::Response> slack_post(const RunState& run, const std::string& buf) {
  auto url = ChooseWebhookUrl(run);
  if (!url) return url.error();

  platform::http::Request request;
  request.method = "POST";
  request.url = *url;
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = buf;

  platform::http::Options options;
  options.overall_timeout = std::chrono::seconds(std::max(run.settings.http_timeout_seconds, 0));

  auto response = platform::http::Do(request, options);
  if (!response) return response.error();
  platform::WriteStdout(platform::http::DescribeResponse(*response) + "\n");
  return response;
}

std::optional<std::string> RefusalText(const platform::http::Response& response) {
  if (response.status >= 200 && response.status < 300) return std::nullopt;
  std::string text = "webhook refused the message: " + response.status_text;
  const std::string body = OneLine(response.body);
  if (!body.empty()) text += " " + body;
  return text;
}

}  // namespace crashreport
