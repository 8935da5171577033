// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipegauge/base/jsonline.h"

#include "pipegauge/base/textescape.h"
#include "pipegauge/base/textformat.h"

namespace pipegauge {

// Builds one JSON object as text. The typed methods turn a value into JSON and hand it to
// member(), which appends it with its key to members_; the braces come only in str(), so a line
// can be extended at any time. Each method returns the line itself, so calls can be chained.
std::string json_string(const std::string& text) {
    return "\"" + escaped(text, EscapeFor::Json) + "\"";
}

// `json` goes in as it is, so it must already be valid JSON; only the key is escaped here. A key
// added twice appears twice.
JsonLine& JsonLine::member(const char* key, const std::string& json) {
    if (!members_.empty())
        members_ += ',';
    members_ += json_string(key) + ':' + json;
    return *this;
}

JsonLine& JsonLine::text(const char* key, const std::string& value) {
    return member(key, json_string(value));
}

JsonLine& JsonLine::text_or_null(const char* key, const std::optional<std::string>& value) {
    return value ? text(key, *value) : null(key);
}

JsonLine& JsonLine::number(const char* key, uint64_t value) {
    return member(key, std::to_string(value));
}

JsonLine& JsonLine::number_or_null(const char* key, const std::optional<uint64_t>& value) {
    return value ? number(key, *value) : null(key);
}

JsonLine& JsonLine::fixed(const char* key, double value, int decimals) {
    return member(key, format("%.*f", decimals, value));
}

JsonLine& JsonLine::fixed_or_null(const char* key, const std::optional<double>& value,
                                  int decimals) {
    return value ? fixed(key, *value, decimals) : null(key);
}

// "%g" keeps six significant digits: 2.50 becomes 2.5, and 1234567 becomes 1.23457e+06.
JsonLine& JsonLine::general(const char* key, double value) {
    return member(key, format("%g", value));
}

JsonLine& JsonLine::flag(const char* key, bool value) {
    return member(key, value ? "true" : "false");
}

JsonLine& JsonLine::null(const char* key) {
    return member(key, "null");
}

JsonLine& JsonLine::object(const char* key, const JsonLine& value) {
    return member(key, value.str());
}

namespace {

template <class Item, class Render>
std::string json_array(const std::vector<Item>& items, Render render) {
    std::string array = "[";
    for (const Item& item : items) {
        // More than the opening bracket means an item came before: 3 and 4 give "[3", then "[3,4".
        // An empty list gives "[]".
        if (array.size() > 1)
            array += ',';
        array += render(item);
    }
    return array + "]";
}

} // namespace

JsonLine& JsonLine::numbers(const char* key, const std::vector<uint64_t>& values) {
    return member(key, json_array(values, [](uint64_t value) { return std::to_string(value); }));
}

JsonLine& JsonLine::fixed_list(const char* key, const std::vector<std::optional<double>>& values,
                               int decimals) {
    return member(key, json_array(values, [decimals](const std::optional<double>& value) {
                      // A missing figure keeps its place, so positions still match `values`: 1.5
                      // and none, with one decimal, give [1.5,null].
                      return value ? format("%.*f", decimals, *value) : std::string("null");
                  }));
}

JsonLine& JsonLine::objects(const char* key, const std::vector<JsonLine>& values) {
    return member(key, json_array(values, [](const JsonLine& value) { return value.str(); }));
}

JsonLine& JsonLine::members(const JsonLine& more) {
    // With either side empty, a comma would stand at the start or end of the object and break the
    // JSON.
    if (!members_.empty() && !more.members_.empty())
        members_ += ',';
    members_ += more.members_;
    return *this;
}

JsonLine& JsonLine::object_or_null(const char* key, const std::optional<JsonLine>& value) {
    return value ? object(key, *value) : null(key);
}

} // namespace pipegauge
