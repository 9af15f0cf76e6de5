// Delivery: the webhook chosen by the run's options, the POST with the resends that a busy or
// unreachable webhook earns, and the response line for every answer.
#include <algorithm>
#include <chrono>
#include <thread>

#include "delivery.h"
#include "platform/http/retry_after.h"
#include "platform/log.h"
#include "platform/system/system.h"
#include "run_state.h"

namespace crashreport {
namespace {

namespace http = platform::http;

constexpr std::size_t kRefusalBodyBytes = 200;
// The sends of the run's own message, the first included.
constexpr int kMaxSends = 3;
// The sends of one kept message or roll-up in one pass, the first included.
constexpr int kMaxKeptSends = 3;
// The wait before a resend when a busy answer names none, and before the first resend of a
// request that could not be sent; each later resend of such a request waits twice as long.
constexpr std::chrono::seconds kFirstWait{1};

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

Deadline Deadline::After(int seconds) {
  if (seconds <= 0) return Deadline{};
  return Deadline{std::chrono::steady_clock::now() + std::chrono::seconds(seconds)};
}

bool Deadline::Passed() const { return at && std::chrono::steady_clock::now() >= *at; }

bool Deadline::Fits(std::chrono::seconds wait) const {
  return !at || std::chrono::steady_clock::now() + wait < *at;
}

bool IsAutomationRun(const RunOptions& options) {
  return options.isAutomationTest || options.isNullRhi || options.isUnattended;
}

outbox::Webhook ResolveWebhook(const Settings& settings, outbox::Webhook wanted) {
  if (wanted == outbox::Webhook::automation && settings.automation_webhook_url.empty()) {
    return outbox::Webhook::default_webhook;
  }
  return wanted;
}

platform::Result<std::string> WebhookUrl(const Settings& settings, outbox::Webhook webhook) {
  const bool automation = ResolveWebhook(settings, webhook) == outbox::Webhook::automation;
  const std::string& url =
      automation ? settings.automation_webhook_url : settings.default_webhook_url;
  if (url.empty()) {
    const char* key = automation ? "automation_webhook_url" : "default_webhook_url";
    const char* variable =
        automation ? "CRASHREPORT_AUTOMATION_WEBHOOK_URL" : "CRASHREPORT_DEFAULT_WEBHOOK_URL";
    return platform::Error{std::string("no webhook URL configured: set ") + key +
                           " in crashreport.ini or " + variable};
  }
  return url;
}

outbox::Webhook OwnWebhook(const RunState& run) {
  return ResolveWebhook(run.settings, IsAutomationRun(run) ? outbox::Webhook::automation
                                                           : outbox::Webhook::default_webhook);
}

platform::Result<std::string> ChooseWebhookUrl(const RunState& run) {
  return WebhookUrl(run.settings, OwnWebhook(run));
}

platform::Result<http::Response> PostOnce(const std::string& url, const std::string& body,
                                          const Deadline& deadline) {
  http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = body;
  http::Options options;
  options.overall_timeout = std::chrono::milliseconds(0);  // no limit
  if (deadline.at) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *deadline.at - std::chrono::steady_clock::now());
    // Zero would mean no limit: a deadline already passed leaves the least there is.
    options.overall_timeout = std::max(left, std::chrono::milliseconds(1));
  }
  return http::Do(request, options);
}

bool IsBusy(const http::Response& response) {
  return response.status == 429 || response.status == 503;
}

std::chrono::seconds BusyWait(const http::Response& response) {
  const auto it = response.headers.find("Retry-After");
  if (it != response.headers.end() && !it->second.empty()) {
    if (auto wait = http::ParseRetryAfter(it->second.front(), std::chrono::system_clock::now())) {
      // "0" or a date already past would have the webhook hammered: never less than 1 s.
      return std::max(*wait, kFirstWait);
    }
  }
  return kFirstWait;
}

platform::Result<http::Response> PostKept(const RunState& run, const std::string& url,
                                          const std::string& body, const Deadline& budget) {
  // The budget decides whether an exchange starts, never cuts one short: a message whose answer
  // was cut off would be put back and might be posted twice.
  const auto post = [&] {
    return PostOnce(url, body, Deadline::After(run.settings.http_timeout_seconds));
  };
  platform::Result<http::Response> outcome = post();
  for (int sends = 1; sends < kMaxKeptSends && outcome && outcome->status == 429; ++sends) {
    const std::chrono::seconds wait = BusyWait(*outcome);
    if (!budget.Fits(wait)) break;
    platform::Log("outbox: webhook answered " + outcome->status_text + "; sending again in " +
                  std::to_string(wait.count()) + " s");
    std::this_thread::sleep_for(wait);
    outcome = post();
  }
  return outcome;
}

platform::Result<http::Response> slack_post(const RunState& run, const std::string& buf) {
  auto url = ChooseWebhookUrl(run);
  if (!url) return url.error();

  const Deadline deadline = Deadline::After(run.settings.http_timeout_seconds);
  std::chrono::seconds unreached_wait = kFirstWait;
  // The last answer the webhook gave: when a later send gets none, the message's fate is still
  // that answer's.
  std::optional<http::Response> answered;
  const auto outcome = [&answered](platform::Result<http::Response> last) {
    if (last || !answered) return last;
    platform::Log("no answer from the webhook to the last send: " + last.error().text);
    return platform::Result<http::Response>(std::move(*answered));
  };
  for (int sends = 1;; ++sends) {
    auto response = PostOnce(*url, buf, deadline);
    std::string why;
    std::chrono::seconds wait{};
    if (response) {
      platform::WriteStdout(http::DescribeResponse(*response) + "\n");
      if (response->follow_up_failure) {
        platform::Log("the webhook took the message (" + response->status_text +
                      "); the request that followed failed: " + *response->follow_up_failure);
      }
      if (!IsBusy(*response)) return response;
      answered = *response;
      why = "webhook answered " + response->status_text;
      wait = BusyWait(*response);
    } else {
      // Only a request that never left may go again: one the webhook may have read might be
      // posted twice.
      if (response.error().kind != platform::ErrorKind::not_sent) return outcome(response);
      why = response.error().text;
      wait = unreached_wait;
      unreached_wait *= 2;
    }
    if (sends == kMaxSends || !deadline.Fits(wait)) return outcome(response);
    platform::Log(why + "; sending again in " + std::to_string(wait.count()) + " s");
    std::this_thread::sleep_for(wait);
  }
}

bool Accepted(const http::Response& response) {
  return (response.status >= 200 && response.status < 300) || response.status == 303;
}

std::optional<std::string> RefusalText(const http::Response& response) {
  if (Accepted(response)) return std::nullopt;
  return "webhook refused the message: " + AnswerText(response);
}

std::string AnswerText(const http::Response& response) {
  std::string text = response.status_text;
  const std::string body = OneLine(response.body);
  if (!body.empty()) text += " " + body;
  return text;
}

const char* WebhookName(outbox::Webhook webhook) {
  return webhook == outbox::Webhook::automation ? "automation" : "default";
}

Verdict Judge(const platform::Result<http::Response>& outcome) {
  if (!outcome) return Verdict::may_pass;
  const int status = outcome->status;
  if (Accepted(*outcome)) return Verdict::delivered;
  if (status == 429 || (status >= 500 && status < 600)) return Verdict::may_pass;
  if (status == 401 || status == 403 || status == 404 || status == 410) {
    return Verdict::webhook_wrong;
  }
  return Verdict::refused;
}

bool MayPassLater(const platform::Result<http::Response>& outcome) {
  const Verdict verdict = Judge(outcome);
  return verdict == Verdict::may_pass || verdict == Verdict::webhook_wrong;
}

bool IsDown(const platform::Result<http::Response>& outcome) {
  return !outcome || (outcome->status >= 500 && outcome->status < 600) ||
         Judge(outcome) == Verdict::webhook_wrong;
}

}  // namespace crashreport
