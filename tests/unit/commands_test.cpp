// The commands' pure parts: the names of --check's checks, times as they are shown, and the
// outbox's count.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "commands/check.h"
#include "commands/common.h"
#include "commands/outbox_list.h"
#include "utc_time.h"

namespace crashreport::commands {
namespace {

// Keeps only the names, so a whole result list can be compared against plain strings.
std::vector<std::string> Names(const std::vector<CheckResult>& checks) {
  std::vector<std::string> names;
  for (const CheckResult& check : checks) names.push_back(check.name);
  return names;
}

TEST(MakeNamesUnique, NumbersASecondCheckOfOneName) {
  const struct {
    std::string name;
    std::vector<std::string> names;
    std::vector<std::string> unique;
  } rows[] = {
      {"none", {}, {}},
      {"all distinct", {"outbox", "environment"}, {"outbox", "environment"}},
      {"two alike",
       {"environment", "outbox", "environment"},
       {"environment", "outbox", "environment (2)"}},
      {"three alike",
       {"crashreport.ini", "crashreport.ini", "crashreport.ini"},
       {"crashreport.ini", "crashreport.ini (2)", "crashreport.ini (3)"}},
      {"a name that is already the numbered form", {"x", "x (2)", "x"}, {"x", "x (2)", "x (3)"}},
  };
  // In the last row the second "x" skips to "x (3)" because "x (2)" is already in use, so every
  // result stays distinct.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<CheckResult> checks;
    // Every check gets the same status, detail and fix, so the loop below can show that only names
    // were changed.
    for (const std::string& name : row.names) checks.push_back({name, CheckStatus::warn, "d", "f"});
    MakeNamesUnique(checks);
    EXPECT_EQ(Names(checks), row.unique);
    // Nothing else changes.
    for (const CheckResult& check : checks) EXPECT_EQ(check.detail, "d");
  }
}

TEST(ShareSpaceCheck, WarnsUnder100MegabytesFree) {
  const struct {
    std::uint64_t free_bytes;
    CheckStatus status;
    std::string detail;
  } rows[] = {
      {0, CheckStatus::warn,
       "0 MB free on the share of /srv/c, under 100 MB: a crash folder may not fit"},
      {99'999'999, CheckStatus::warn,
       "99 MB free on the share of /srv/c, under 100 MB: a crash folder may not fit"},
      {100'000'000, CheckStatus::ok, "100 MB free on the share of /srv/c"},
      {std::uint64_t{5} << 40, CheckStatus::ok, "5497558 MB free on the share of /srv/c"},
  };
  // The cut-off is 100,000,000 bytes, shown in decimal megabytes rounded down. So 99,999,999 shows
  // as 99 MB and warns, and 5 << 40 = 5,497,558,138,880 bytes shows as 5497558 MB.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.free_bytes);
    const CheckResult check = ShareSpaceCheck("/srv/c", row.free_bytes);
    EXPECT_EQ(check.name, "share space");
    EXPECT_EQ(check.status, row.status);
    EXPECT_EQ(check.detail, row.detail);
    // A fix is given exactly when the status is not ok.
    EXPECT_EQ(check.fix.empty(), row.status == CheckStatus::ok) << check.fix;
  }
}

TEST(FormatTime, WritesRfc3339InUtc) {
  using testutil::Utc;
  const struct {
    std::chrono::system_clock::time_point when;
    std::string text;
  } rows[] = {
      {Utc(2026, 5, 1, 10, 20, 30), "2026-05-01T10:20:30Z"},
      {Utc(2026, 12, 31, 23, 59, 59, 999), "2026-12-31T23:59:59Z"},  // to the second, cut
      {Utc(2000, 1, 1, 0, 0, 0), "2000-01-01T00:00:00Z"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(FormatTime(row.when), row.text);
  }
}

// Roll-ups due are counted as their own kind, not as filings, and named only when there are any.
TEST(CountListed, CountsEachKindApart) {
  // Builds an item whose optional entry is present and of the given kind. The last element of
  // `some` is a default Listed with no entry at all.
  const auto listed = [](outbox::EntryKind kind, outbox::Listed::State state) {
    outbox::Listed item;
    item.state = state;
    item.entry.emplace();
    item.entry->kind = kind;
    return item;
  };
  using State = outbox::Listed::State;
  using Kind = outbox::EntryKind;
  const std::vector<outbox::Listed> some = {
      listed(Kind::message, State::waiting),   listed(Kind::rollup, State::waiting),
      listed(Kind::rollup, State::waiting),    listed(Kind::filing, State::waiting),
      listed(Kind::rollup, State::being_sent), outbox::Listed{}};
  // Six items, five waiting. The default Listed is waiting but belongs to no kind, and the roll-up
  // being sent counts only under being_sent. So the kinds add up to 4 while waiting is 5, and
  // rollups is 2, not 3.
  const OutboxCount count = CountListed(some);
  EXPECT_EQ(count.waiting, 5);
  EXPECT_EQ(count.being_sent, 1);
  EXPECT_EQ(count.messages, 1);
  EXPECT_EQ(count.filings, 1);
  EXPECT_EQ(count.rollups, 2);
  // Nouns are singular for a count of one and plural otherwise, including zero.
  EXPECT_EQ(CountLine(count), "5 waiting (1 message, 1 filing, 2 roll-ups due), 1 being sent");
  EXPECT_EQ(CountLine(CountListed({listed(Kind::rollup, State::waiting)})),
            "1 waiting (0 messages, 0 filings, 1 roll-up due), 0 being sent");
  // Message and filing counts appear even at zero, while the roll-up part disappears.
  EXPECT_EQ(CountLine(CountListed({listed(Kind::message, State::waiting)})),
            "1 waiting (1 message, 0 filings), 0 being sent");
}

}  // namespace
}  // namespace crashreport::commands
