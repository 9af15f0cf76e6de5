// The run's own work: its filing and the message that announces it, written ahead in the outbox
// before the copy begins, so that a run stopped at any later point leaves both to a later run.
//
// The work moves through named steps, each taking it from one state to the next:
//
//   OwnWork::WriteAhead     written ahead: a filing that carries its message, or the message
//                           alone when there is nothing to file; held (claimed) by this run
//   FilingOver              the filing is done, or failed for good: the message alone is held
//   FilingWaits(why)        the filing may pass later: held as it is until the message's fate
//   MessageOver             delivered, or refused for good: the message leaves the outbox; a
//                           filing that waits goes back alone for a later run
//   MessageWaits(why)       the message may get through later: kept for a later run, apart from
//                           a filing that waits, so that it goes whatever becomes of the filing
//   Grouped(rollup)         the crash is counted (or leads a window) in its group on the share:
//                           the message held gives way to a roll-up due, in one step
//
// Work still held when the value goes out of scope is put back for a later run, as it stands.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "outbox/outbox.h"
#include "run_state.h"

namespace crashreport {

// What the run files: the crash folder and where its copy goes.
struct OwnFiling {
  std::string source;
  std::string destination;
};

class OwnWork {
 public:
  // Writes the work ahead in `box`, claimed by this run: `filing` with the message `body`, or the
  // message alone. Without an outbox (`box` null, `why_no_outbox` saying why), or when it cannot
  // be kept (logged), the work is held in memory only, and a message that waits is lost (logged).
  static OwnWork WriteAhead(const outbox::Outbox* box, const RunState& run, std::string body,
                            const std::string& src_dir, std::optional<OwnFiling> filing,
                            std::string why_no_outbox);

  OwnWork(OwnWork&&) noexcept = default;
  OwnWork& operator=(OwnWork&&) = delete;
  OwnWork(const OwnWork&) = delete;
  OwnWork& operator=(const OwnWork&) = delete;
  ~OwnWork();

  // The message body to post, with any notes added so far.
  const std::string& body() const { return body_; }

  // Adds a line to the message, outside its call stack, in memory and in what is kept.
  void AddNote(std::string_view note);

  void FilingOver();
  void FilingWaits(std::string why);
  // Whether the filing is held for a later run: written ahead, and not over.
  bool holds_filing() const { return filing_.has_value(); }
  void MessageOver();
  // Whether the message alone is held in the outbox: written ahead, and its filing over.
  bool holds_message() const { return message_.has_value() && !filing_; }
  // The held message gives way to `rollup`, which replaces it in the outbox in one step and waits
  // there; nothing is held any more. False (logged) when the message is still held as it was.
  bool Grouped(const outbox::Entry& rollup);
  // Logs nothing of the message itself: gives the start of the line that tells its fate,
  // "message kept in the outbox; a later run will send it" or "message lost: <why>".
  std::string MessageWaits(const std::string& why);

 private:
  OwnWork(const outbox::Outbox* box, std::string body, std::string why_not_kept);

  const outbox::Outbox* box_;
  std::string body_;
  std::string why_not_kept_;
  std::optional<outbox::Claimed> filing_;   // the filing with its message, while it may pass
  std::optional<outbox::Claimed> message_;  // the message alone
  std::string filing_why_;                  // why the filing waits
};

}  // namespace crashreport
