/*
 * Keeps a tally of dropped lines for each source and words the report made from it. count opens or
 * extends a tally, take removes it for reporting, and restore puts it back if the report could not
 * be queued. The ledger's mutex guards the entries, and pending_ changes only under it, at each
 * step of a tally between empty and not empty.
 */
#include "logs/drops.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace zelk::logs {

namespace {

std::string lines(std::uint64_t n) { return fmt::format("{} line{}", n, n == 1 ? "" : "s"); }

}  // namespace

void DropTally::add(const DropTally& other) {
  rate_limited += other.rate_limited;
  too_large += other.too_large;
  longest = std::max(longest, other.longest);
  queue_full += other.queue_full;
}

std::string drop_notice(const DropTally& tally, const LoggerConfig& config) {
  std::string text = "zelk_proc_server: ";
  const auto part = [&text](const std::string& what) {
    // The opening text ends in a space and no part does, so a last character other than a space
    // means that a part came before. Two causes read "dropped 3 lines: ...; dropped 1 line: ...".
    if (text.back() != ' ') text += "; ";
    text += what;
  };
  if (tally.rate_limited != 0)
    part(fmt::format("dropped {}: more than {} lines a second after a burst of {}", lines(tally.rate_limited),
                     config.rate_per_sec.value_or(0), std::max<std::uint32_t>(config.burst, 1)));
  if (tally.too_large == 1)
    part(fmt::format("dropped 1 line of {} bytes: longer than {} bytes", tally.longest, kMaxContentBytes));
  else if (tally.too_large != 0)
    part(fmt::format("dropped {}, the longest of {} bytes: longer than {} bytes", lines(tally.too_large),
                     tally.longest, kMaxContentBytes));
  if (tally.queue_full != 0) part(fmt::format("dropped {}: the log queue was full", lines(tally.queue_full)));
  return text;
}

void DropLedger::count(std::string_view source, DropCause cause, std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(source);
  // Fewer pending tallies than entries means that at least one entry is empty and can be erased.
  // If every entry still holds a tally, the new source is not tracked.
  if (it == entries_.end()) {
    // Sources whose last report has been made make room first, when there are any: a flood of
    // drops from sources that all still owe a report does not walk the ledger for each line.
    if (entries_.size() >= max_sources_ && pending_.load(std::memory_order_relaxed) < entries_.size())
      std::erase_if(entries_, [](const auto& e) { return e.second.tally.empty(); });
    if (entries_.size() >= max_sources_) return;
    it = entries_.emplace(std::string(source), Entry{}).first;
  }
  DropTally& tally = it->second.tally;
  // Must run before the counters change, because afterwards the tally is no longer empty and the
  // source would be missing from pending_.
  if (tally.empty()) pending_.fetch_add(1, std::memory_order_relaxed);
  switch (cause) {
    case DropCause::RateLimited: ++tally.rate_limited; break;
    case DropCause::TooLarge:
      ++tally.too_large;
      tally.longest = std::max(tally.longest, bytes);
      break;
    case DropCause::QueueFull: ++tally.queue_full; break;
  }
}

std::optional<DropTally> DropLedger::take(std::string_view source, std::uint64_t now, bool ended) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(source);
  if (it == entries_.end() || it->second.tally.empty()) return std::nullopt;
  // Only an equal second holds a report back: a source that reported at second 50 may report again
  // at 51, or still at 50 when its output has ended.
  if (!ended && it->second.reported == now) return std::nullopt;
  it->second.reported = now;
  pending_.fetch_sub(1, std::memory_order_relaxed);
  return std::exchange(it->second.tally, DropTally{});
}

void DropLedger::restore(std::string_view source, const DropTally& tally) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(source);
  if (it == entries_.end()) return;
  if (it->second.tally.empty()) pending_.fetch_add(1, std::memory_order_relaxed);
  // Added rather than assigned, since more lines may have been dropped after take released the
  // lock.
  it->second.tally.add(tally);
}

}  // namespace zelk::logs
