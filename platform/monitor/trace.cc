/*
 * Gathers the spans of one task tree while a function runs and draws them as an SVG timeline. The
 * collector is registered as an observer for that time: a span's start decides whether it belongs
 * to the tree, and its finish fills in duration and error. Drawing works on the copied list alone,
 * first finding the time range, then giving each span a row, then writing the bars.
 */
#include "platform/monitor/trace.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

namespace nyrda::monitor {

void SpanCollector::Start(const Span& s) {
  sync::MutexLock g(mu_);
  // Membership spreads from parent to child through ids_. With root 5 already running, span 6
  // under it is accepted by its parent id, and span 7 under 6 because 6 is now in ids_.
  bool in = root_ == 0 || s.id == root_ || ids_.count(s.parent_id) || s.parent_id == root_;
  if (!in) return;
  ids_.insert(s.id);
  CollectedSpan c;
  c.id = s.id;
  c.parent_id = s.parent_id;
  if (s.func) {
    // Names are copied as text, so a collected span does not depend on the function record.
    c.scope = s.func->Owner().Name();
    c.func = s.func->Name();
  }
  c.start = s.start;
  spans_.push_back(std::move(c));
}

void SpanCollector::Finish(const Span& s, Clock::duration d, const Error* err) {
  sync::MutexLock g(mu_);
  // Skips spans outside the tree and those that began before the collector was added, such as a
  // root already running.
  if (!ids_.count(s.id)) return;
  for (auto& c : spans_) {
    if (c.id != s.id) continue;
    c.duration = d;
    if (err) c.error = err->Text();
  }
}

std::vector<CollectedSpan> SpanCollector::Spans() const {
  sync::MutexLock g(mu_);
  return spans_;
}

std::vector<CollectedSpan> CollectSpans(Registry& reg, uint64_t root_id,
                                        const std::function<void()>& fn) {
  // Shared ownership matters: a task on another thread may hold a copy of the observer list and
  // still call the collector after its removal.
  auto c = std::make_shared<SpanCollector>(root_id);
  reg.AddObserver(c);
  fn();
  reg.RemoveObserver(c.get());
  return c->Spans();
}

namespace {

// Works character by character, so the ampersand of an inserted entity is not escaped again.
std::string Escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Picks the unit by size: 0.0025 s becomes 2.500ms. The bytes c2 b5 are the micro sign in UTF-8.
std::string DurationText(Clock::duration d) {
  double s = std::chrono::duration<double>(d).count();
  if (s >= 1) return fmt::format("{:.3f}s", s);
  if (s >= 1e-3) return fmt::format("{:.3f}ms", s * 1e3);
  return fmt::format("{:.3f}\xc2\xb5s", s * 1e6);
}

}  // namespace

std::string SpansSVG(const std::vector<CollectedSpan>& spans) {
  const double width = 1200, row = 22, margin = 10;
  if (spans.empty()) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1220\" height=\"40\">\n"
           "<text x=\"10\" y=\"25\" font-family=\"monospace\" font-size=\"12\">no spans</text>\n"
           "</svg>\n";
  }
  Clock::time_point t0 = spans.front().start, t1 = spans.front().start;
  for (const auto& s : spans) {
    t0 = std::min(t0, s.start);
    t1 = std::max(t1, s.start + s.duration.value_or(Clock::duration::zero()));
  }
  // Read once, so that all bars still running end at the same moment.
  Clock::time_point now = Clock::now();
  for (const auto& s : spans)
    if (!s.duration) t1 = std::max(t1, now);
  // The lower bound prevents a division by zero when all spans start together and last no time.
  double total = std::max(std::chrono::duration<double>(t1 - t0).count(), 1e-9);

  // Depth of each span: one below its parent.
  std::map<uint64_t, int> depth;
  std::vector<const CollectedSpan*> order;
  for (const auto& s : spans) order.push_back(&s);
  std::sort(order.begin(), order.end(),
            [](const CollectedSpan* a, const CollectedSpan* b) { return a->start < b->start; });
  // Rows are assigned greedily so that siblings running at once do not overlap.
  std::vector<Clock::time_point> row_end;
  std::map<uint64_t, int> rows;
  for (const auto* s : order) {
    int d = depth.count(s->parent_id) ? depth[s->parent_id] + 1 : 0;
    depth[s->id] = d;
    // The search starts one row below the parent and skips rows whose last bar ends after this
    // start. Under a parent in row 0, A from 0 to 5 s takes row 1, B from 3 to 6 s takes row 2,
    // and C starting at 6 s returns to row 1.
    int r = rows.count(s->parent_id) ? rows[s->parent_id] + 1 : 0;
    Clock::time_point end = s->duration ? s->start + *s->duration : now;
    while (r < static_cast<int>(row_end.size()) && row_end[r] > s->start) r++;
    if (r >= static_cast<int>(row_end.size())) row_end.resize(r + 1, Clock::time_point::min());
    row_end[r] = end;
    rows[s->id] = r;
  }
  double height = margin * 2 + row * static_cast<double>(row_end.size());
  std::string out = fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{:.0f}\" height=\"{:.0f}\">\n"
      "<style>text{{font-family:monospace;font-size:11px}}</style>\n",
      width + 2 * margin, height);
  for (const auto* s : order) {
    double start = std::chrono::duration<double>(s->start - t0).count();
    Clock::duration d = s->duration.value_or(now - s->start);
    double len = std::chrono::duration<double>(d).count();
    // A span starting 1 s into a 4 s range begins at 10 + 1200 * 1 / 4 = 310.
    double x = margin + width * start / total;
    // At least one unit wide, so very short spans stay visible.
    double w = std::max(width * len / total, 1.0);
    double y = margin + row * rows[s->id];
    // Red marks a failure, blue a finished span and yellow one still running.
    const char* fill = s->error ? "#f4a6a6" : (s->duration ? "#a6c8f4" : "#f4e1a6");
    std::string label = fmt::format("{}.{} {}", s->scope, s->func, DurationText(d));
    if (s->error) label += " (" + *s->error + ")";
    out += fmt::format(
        "<g><title>{}</title><rect x=\"{:.2f}\" y=\"{:.2f}\" width=\"{:.2f}\" height=\"{:.0f}\" "
        "fill=\"{}\" stroke=\"#333\" stroke-width=\"0.5\"/>"
        "<text x=\"{:.2f}\" y=\"{:.2f}\">{}</text></g>\n",
        Escape(label), x, y, w, row - 4, fill, x + 2, y + row - 9, Escape(label));
  }
  out += "</svg>\n";
  return out;
}

}  // namespace nyrda::monitor
