// Fuzzes the outbox entry decoder, which reads files that anyone who could write in the outbox
// may have made. The input is the file's text.
//
// Checked for every input:
//   - DecodeEntry gives an entry or an error with a text, and never reads past the input;
//   - an entry it gives is written back by EncodeEntry to a text that decodes to the same entry,
//     and encoding that entry again gives the same text (the format is stable);
//   - its last error is one line;
//   - its time seen waiting and its backoff are computed without overflow: due at once when
//     never tried; else due once six hours more have been seen waiting, and never waiting longer
//     than its backoff, whatever the clock says. A roll-up waits, besides, until it has been seen
//     waiting for its due_after, and never longer than that.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "outbox/entry.h"

namespace {

using outbox::Entry;

bool Same(const Entry& a, const Entry& b) {
  return a.kind == b.kind && a.made == b.made && a.tries == b.tries &&
         a.crash_name == b.crash_name && a.waited == b.waited &&
         outbox::LastSeen(a) == outbox::LastSeen(b) && a.webhook == b.webhook && a.body == b.body &&
         a.source == b.source && a.destination == b.destination && a.user == b.user &&
         a.last_try == b.last_try && a.waited_at_last_try == b.waited_at_last_try &&
         a.last_error == b.last_error && a.signature == b.signature && a.window == b.window &&
         a.record == b.record && a.due_after == b.due_after;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  platform::Result<Entry> entry = outbox::DecodeEntry(text);
  if (!entry) {
    FUZZ_CHECK(!entry.error().text.empty(), fuzz::Show(text));
    return 0;
  }
  const std::string encoded = outbox::EncodeEntry(*entry);
  platform::Result<Entry> again = outbox::DecodeEntry(encoded);
  FUZZ_CHECK(again.ok(), fuzz::Show(text) + " => " + fuzz::Show(encoded) + ": " +
                             (again ? std::string() : again.error().text));
  FUZZ_CHECK(Same(*again, *entry), fuzz::Show(text) + " => " + fuzz::Show(encoded));
  FUZZ_CHECK(outbox::EncodeEntry(*again) == encoded, fuzz::Show(text));
  FUZZ_CHECK(entry->last_error.find_first_of("\r\n") == std::string::npos, fuzz::Show(text));

  const bool never_tried = entry->tries <= 0 || !entry->last_try;
  const bool rollup = entry->kind == outbox::EntryKind::rollup;
  const outbox::Clock::time_point seen = outbox::LastSeen(*entry);
  if (!rollup) {
    FUZZ_CHECK(!never_tried || outbox::Due(*entry, entry->made), fuzz::Show(text));
    FUZZ_CHECK(outbox::Due(*entry, seen + std::chrono::hours(6)), fuzz::Show(text));
  } else if (entry->due_after <= entry->waited) {
    // A roll-up seen waiting for its due_after: as any other entry.
    FUZZ_CHECK(!never_tried || outbox::Due(*entry, seen), fuzz::Show(text));
  }
  for (const outbox::Clock::time_point now :
       {entry->made, seen, seen - std::chrono::hours(24 * 365), seen + std::chrono::minutes(1)}) {
    const std::chrono::seconds bound =
        rollup ? std::max<std::chrono::seconds>(outbox::Backoff(entry->tries),
                                                entry->due_after - outbox::Waited(*entry, now))
               : outbox::Backoff(entry->tries);
    FUZZ_CHECK(outbox::UntilDue(*entry, now) <= bound, fuzz::Show(text));
    FUZZ_CHECK(outbox::Waited(*entry, now) >= entry->waited, fuzz::Show(text));
    FUZZ_CHECK(outbox::Waited(*entry, now) <= entry->waited + std::chrono::hours(6),
               fuzz::Show(text));
  }
  return 0;
}
