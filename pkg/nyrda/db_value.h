// A value as a SQL database layer hands it to a column codec (Value/Scan).
// Nothing on the program's roads uses it; the identifier types and some
// protocol records implement the codec.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace nyrda {

using DBValue =
    std::variant<std::monostate, int64_t, double, bool, std::string, std::vector<std::byte>>;

}  // namespace nyrda
