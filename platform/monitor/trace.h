// Span collection for one task tree and its SVG picture.
//
// CollectSpans watches the registry while fn runs and keeps every span that
// starts under the given root span (the root included when it starts during
// the collection, and its descendants at any depth). WriteSVG draws the
// collected spans as a timeline: one bar per span, nested spans below their
// parents, each labelled with its scope, function and duration.
//
// Thread safety: the collector is fed from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/monitor/monitor.h"

namespace nyrda::monitor {

struct CollectedSpan {
  uint64_t id = 0;
  uint64_t parent_id = 0;
  std::string scope;
  std::string func;
  Clock::time_point start;
  std::optional<Clock::duration> duration;  // unset while still running
  std::optional<std::string> error;         // the error's text when it failed
};

class SpanCollector : public SpanObserver {
 public:
  // Collects spans under root_id (0: every span).
  explicit SpanCollector(uint64_t root_id) : root_(root_id) {}
  void Start(const Span& s) override;
  void Finish(const Span& s, Clock::duration d, const Error* err) override;
  std::vector<CollectedSpan> Spans() const;

 private:
  uint64_t root_;
  mutable sync::Mutex mu_;
  std::set<uint64_t> ids_ NY_GUARDED_BY(mu_);
  std::vector<CollectedSpan> spans_ NY_GUARDED_BY(mu_);
};

// Runs fn while collecting the spans under root_id in reg.
std::vector<CollectedSpan> CollectSpans(Registry& reg, uint64_t root_id,
                                        const std::function<void()>& fn);

// An SVG document picturing the spans.
std::string SpansSVG(const std::vector<CollectedSpan>& spans);

}  // namespace nyrda::monitor
