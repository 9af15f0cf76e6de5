// The run's own work, written ahead and taken through its steps.
#include "own_work.h"

#include <chrono>
#include <utility>

#include "delivery.h"
#include "kept.h"
#include "message.h"
#include "platform/fs/fs.h"
#include "platform/log.h"
#include "platform/path.h"

namespace crashreport {
namespace {

namespace fs = platform::fs;

constexpr char kFilingKept[] = "filing kept in the outbox; a later run will retry it";
constexpr char kMessageKept[] = "message kept in the outbox; a later run will send it";

std::optional<outbox::Claimed> KeepAhead(const outbox::Outbox& box, const outbox::Entry& entry,
                                         const char* what) {
  platform::Result<outbox::Claimed> kept = box.KeepClaimed(entry);
  if (!kept) {
    platform::Log(std::string(what) + " could not be kept in the outbox: " + kept.error().text);
    return std::nullopt;
  }
  return std::move(*kept);
}

std::optional<outbox::Claimed> KeepMessageAhead(const outbox::Outbox& box, const RunState& run,
                                                const std::string& body,
                                                const std::string& src_dir) {
  outbox::Entry entry;
  entry.kind = outbox::EntryKind::message;
  entry.made = std::chrono::system_clock::now();
  entry.crash_name = platform::path::Base(src_dir);
  entry.webhook = OwnWebhook(run);
  entry.body = body;
  return KeepAhead(box, entry, "message");
}

std::optional<outbox::Claimed> KeepFilingAhead(const outbox::Outbox& box, const RunState& run,
                                               const OwnFiling& filing, const std::string& body) {
  // A later run may start in another working folder.
  platform::Result<std::string> source = fs::Absolute(filing.source);
  platform::Result<std::string> destination =
      source ? fs::Absolute(filing.destination) : platform::Result<std::string>(source.error());
  if (!destination) {
    platform::Log("filing could not be kept in the outbox: " + destination.error().text);
    return std::nullopt;
  }
  outbox::Entry entry;
  entry.kind = outbox::EntryKind::filing;
  entry.made = std::chrono::system_clock::now();
  entry.crash_name = platform::path::Base(filing.source);
  entry.source = *source;
  entry.destination = *destination;
  entry.user = run.username;
  entry.with_message = true;
  entry.webhook = OwnWebhook(run);
  entry.body = body;
  return KeepAhead(box, entry, "filing");
}

// The held entry goes back for a later run, with one try more and `why` as its last error;
// `said`, if any, is logged once it is back.
void Release(const outbox::Outbox& box, outbox::Claimed& claimed, const std::string& why,
             const std::string& said) {
  if (platform::Result<void> back = box.Release(claimed, why, std::chrono::system_clock::now());
      !back) {
    platform::Log("outbox: " + back.error().text);
    return;
  }
  if (!said.empty()) platform::Log(said);
}

}  // namespace

OwnWork::OwnWork(const outbox::Outbox* box, std::string body, std::string why_not_kept)
    : box_(box), body_(std::move(body)), why_not_kept_(std::move(why_not_kept)) {}

OwnWork OwnWork::WriteAhead(const outbox::Outbox* box, const RunState& run, std::string body,
                            const std::string& src_dir, std::optional<OwnFiling> filing,
                            std::string why_no_outbox) {
  OwnWork work(box, std::move(body), std::move(why_no_outbox));
  if (box == nullptr) return work;
  // One entry for both, so that no kill leaves a filing that nobody announces, or an
  // announcement whose folder is never filed.
  if (filing) work.filing_ = KeepFilingAhead(*box, run, *filing, work.body_);
  if (!work.filing_) work.message_ = KeepMessageAhead(*box, run, work.body_, src_dir);
  if (!work.filing_ && !work.message_) work.why_not_kept_ = "the outbox cannot keep it";
  return work;
}

OwnWork::~OwnWork() {
  // Unfinished work goes back under its name, as it stands, for a later run.
  for (std::optional<outbox::Claimed>* held : {&filing_, &message_}) {
    if (box_ == nullptr || !*held || !(*held)->held()) continue;
    if (platform::Result<void> back = box_->Replace(**held, (*held)->entry); !back) {
      platform::Log("outbox: " + back.error().text);
    }
  }
}

void OwnWork::AddNote(std::string_view note) {
  body_ = crashreport::AddNote(body_, note);
  for (std::optional<outbox::Claimed>* held : {&filing_, &message_}) {
    if (*held) (*held)->entry.body = body_;
  }
}

void OwnWork::FilingOver() {
  if (!filing_) return;
  filing_->entry = MessageOnly(filing_->entry);
  message_.emplace(std::move(*filing_));
  filing_.reset();
}

void OwnWork::FilingWaits(std::string why) {
  if (filing_) filing_why_ = std::move(why);
}

void OwnWork::MessageOver() {
  if (filing_) {
    // The filing waits for a later run, alone.
    filing_->entry = FilingOnly(filing_->entry);
    Release(*box_, *filing_, filing_why_, kFilingKept);
    filing_.reset();
  } else if (message_) {
    if (platform::Result<void> done = box_->Done(*message_); !done) {
      platform::Log("outbox: " + done.error().text);
    }
    message_.reset();
  }
}

bool OwnWork::Grouped(const outbox::Entry& rollup) {
  if (!holds_message()) return false;
  if (platform::Result<void> replaced = box_->Replace(*message_, rollup); !replaced) {
    platform::Log("outbox: " + replaced.error().text);
    // Replace gives the entry up only once its new content is in place: a message still held
    // was not replaced, and one given up was, though a later run may have to take it over.
    if (message_->held()) return false;
  }
  message_.reset();
  return true;
}

std::string OwnWork::MessageWaits(const std::string& why) {
  if (filing_) {
    // The filing waits for a later run; the message is kept apart, so that it goes whatever
    // becomes of the filing.
    outbox::Entry message = MessageOnly(filing_->entry);
    outbox::NoteFailedTry(message, std::chrono::system_clock::now(), why);
    KeepMessageApart(*box_, *filing_, message);
    Release(*box_, *filing_, filing_why_, kFilingKept);
    filing_.reset();
    return kMessageKept;
  }
  if (message_) {
    Release(*box_, *message_, why, "");
    message_.reset();
    return kMessageKept;
  }
  return "message lost: " + why_not_kept_;
}

}  // namespace crashreport
