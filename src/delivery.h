// Delivery: the webhook chosen by the run's options, and the POST with its resends.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include "outbox/entry.h"
#include "platform/error.h"
#include "platform/http/http.h"
#include "run_state.h"
#include "settings.h"

namespace crashreport {

// A time by which something must be over; none when unlimited.
struct Deadline {
  std::optional<std::chrono::steady_clock::time_point> at;

  // `seconds` from now; none for zero or less.
  static Deadline After(int seconds);
  bool Passed() const;
  // True when a wait of `wait` from now ends before the deadline.
  bool Fits(std::chrono::seconds wait) const;
};

// True for a crash of an automated test, an unattended build or a nullrhi build: its message goes
// to the automation webhook.
bool IsAutomationRun(const RunOptions& options);

// The webhook a message for `wanted` goes to: the automation webhook falls back to the default
// one when automation_webhook_url is unset or empty (a studio with one channel).
outbox::Webhook ResolveWebhook(const Settings& settings, outbox::Webhook wanted);

// The URL configured for ResolveWebhook(settings, webhook), or the error that names the missing
// setting.
platform::Result<std::string> WebhookUrl(const Settings& settings, outbox::Webhook webhook);

// The webhook the run's own message goes to, by the run's options and ResolveWebhook: what a
// kept entry records.
outbox::Webhook OwnWebhook(const RunState& run);

// The webhook chosen by the run's options, or the error that names the missing setting.
platform::Result<std::string> ChooseWebhookUrl(const RunState& run);

// One POST of a message body, bounded by `deadline`; no resend.
platform::Result<platform::http::Response> PostOnce(const std::string& url, const std::string& body,
                                                    const Deadline& deadline);

// True for the answers that say "busy, later": 429 and 503.
bool IsBusy(const platform::http::Response& response);

// The wait a busy answer asks for: its Retry-After, but never less than 1 s (so "0", a negative
// value or a date already past wait 1 s), or 1 s when it is missing, unreadable or absurd.
std::chrono::seconds BusyWait(const platform::http::Response& response);

// Posts a body the outbox kept, in a pass bounded by `budget`: once, then again after a 429 while
// the budget has room for the wait it asks (3 sends at most), each resend logged. Each exchange is
// bounded by http_timeout_seconds. A 503 or other 5xx is not sent again: the pass takes the
// webhook as down.
platform::Result<platform::http::Response> PostKept(const RunState& run, const std::string& url,
                                                    const std::string& body,
                                                    const Deadline& budget);

// Posts the body, writes the response line on standard output for every answer, and sends again
// (3 sends at most, all within http_timeout_seconds) after a 429 or 503, waiting as Retry-After
// says, and after a request that could not be sent at all, waiting 1 s, then 2 s. Never after
// another answer, nor after a request the webhook may have read. When a later send gets no answer,
// the last answer given counts (logged). An error (no answer at all in the run) is fatal to the
// run.
platform::Result<platform::http::Response> slack_post(const RunState& run, const std::string& buf);

// True when the webhook took the message: a 2xx answer, or a 303, which says that the request was
// taken whatever becomes of the GET that follows it.
bool Accepted(const platform::http::Response& response);

// For an answer the webhook did not accept: "webhook refused the message: " + AnswerText. Nothing
// for a 2xx answer.
std::optional<std::string> RefusalText(const platform::http::Response& response);

// An answer as the log gives it: the status, then the first 200 bytes of the body on one line.
//   "400 Bad Request invalid_payload", "204 No Content"
std::string AnswerText(const platform::http::Response& response);

// The name a log line gives the webhook: "default" or "automation".
const char* WebhookName(outbox::Webhook webhook);

// What an exchange's outcome means for the message.
enum class Verdict {
  delivered,      // a 2xx answer, or a 303
  may_pass,       // no answer at all, a 429 or a 5xx: kept, a later run sends it
  webhook_wrong,  // 401, 403, 404, 410: the webhook itself is wrong (revoked, mistyped); kept
                  // until the URL is fixed, and nothing more is sent to that webhook in the run
  refused,        // any other answer: about this one message, which is dropped
};
Verdict Judge(const platform::Result<platform::http::Response>& outcome);

// True when an undelivered message is kept for a later run: Judge gives may_pass or
// webhook_wrong.
bool MayPassLater(const platform::Result<platform::http::Response>& outcome);

// True when nothing more is sent to the webhook in this run: no answer at all, a 5xx, or an
// answer that says the webhook itself is wrong.
bool IsDown(const platform::Result<platform::http::Response>& outcome);

}  // namespace crashreport
