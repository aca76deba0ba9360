// One JSON convention for every reply and file: records keep their fields in declaration order
// (OrderedJson), ad-hoc objects sort their keys (Json); "<", ">" and "&" are written as \u003c,
// \u003e and \u0026, and invalid UTF-8 as U+FFFD.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace vire {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Rewrites "<", ">" and "&" in already encoded JSON; they can only stand inside strings there.
std::string escapeMarkup(std::string encoded);

// Compact text by default; indent > 0 gives one key per line with that many spaces per level.
template <class J> std::string jsonText(const J& value, int indent = -1) {
    return escapeMarkup(value.dump(indent, ' ', false, J::error_handler_t::replace));
}

} // namespace vire
