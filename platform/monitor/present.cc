/*
 * Serves a registry over HTTP by choosing a page from the request path. Each request reads the
 * registry afresh and builds the whole body in memory before writing it; the text and JSON lists
 * come from the flattened values, while the function page walks scopes and records itself.
 */
#include "platform/monitor/present.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace nyrda::monitor {

namespace {

// Prints the shortest text that reads back as the same double, so a count of 3 appears as 3 and
// not with trailing zeros.
std::string Num(double v) {
  std::string s = fmt::format("{}", v);
  return s;
}

}  // namespace

http::Handler HTTPHandler(Registry& reg) {
  // The handler keeps only this pointer, so the registry must outlive it.
  Registry* r = &reg;
  return [r](http::Request& req, http::ResponseWriter& w) {
    const std::string& p = req.Path();
    if (p == "/" || p.empty()) {
      http::WriteResponse(w, 200, "text/html; charset=utf-8",
                          "<html><body><h1>Monitoring</h1><ul>"
                          "<li><a href=\"stats\">stats</a>: every value as text</li>"
                          "<li><a href=\"funcs\">funcs</a>: monitored functions</li>"
                          "<li><a href=\"json\">json</a>: every value as JSON</li>"
                          "</ul></body></html>\n");
      return;
    }
    if (p == "/stats") {
      std::string out;
      for (const auto& v : r->Values())
        out += fmt::format("{} {} {} {}\n", v.scope, v.name, v.field, Num(v.value));
      http::WriteResponse(w, 200, "text/plain; charset=utf-8", out);
      return;
    }
    if (p == "/funcs") {
      std::string out;
      for (const Scope* s : r->Scopes()) {
        for (const Func* f : s->Funcs()) {
          // One snapshot supplies all lines of a function, so its counts and durations agree with
          // each other.
          FuncStats st = f->Stats();
          out +=
              fmt::format("[{}] {}\n  calls: {}, current: {}, highwater: {}, successes: {}\n",
                          s->Name(), f->Name(), st.calls, st.current, st.highwater, st.successes);
          for (const auto& [cls, n] : st.errors) out += fmt::format("  errors {}: {}\n", cls, n);
          // Without a finished task the average would be 0/0. Three tasks totalling 1.5 s print an
          // average of 0.500000s.
          if (st.duration_count > 0)
            out += fmt::format(
                "  duration: count {}, avg {:.6f}s, min {:.6f}s, max {:.6f}s, recent {:.6f}s\n",
                st.duration_count, st.duration_sum / st.duration_count, st.duration_min,
                st.duration_max, st.duration_recent);
        }
      }
      http::WriteResponse(w, 200, "text/plain; charset=utf-8", out);
      return;
    }
    if (p == "/json") {
      nlohmann::json arr = nlohmann::json::array();
      for (const auto& v : r->Values())
        arr.push_back(
            {{"scope", v.scope}, {"name", v.name}, {"field", v.field}, {"value", v.value}});
      // Names are the program's own, but a text that is not UTF-8 must not
      // end the request with an exception: such bytes are replaced.
      http::WriteResponse(
          w, 200, "application/json",
          arr.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
      return;
    }
    // Paths are matched exactly, so "/stats/" ends here too.
    http::WriteResponse(w, 404, "text/plain; charset=utf-8", "404 page not found\n");
  };
}

}  // namespace nyrda::monitor
