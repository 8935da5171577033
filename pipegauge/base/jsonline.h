// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pipegauge {

// `text` as a JSON string, quotes included, escaped as escaped() says.
std::string json_string(const std::string& text);

// One JSON object on one line, its members in the order they are added: what
// every --json line of the report is made with, so that every string in it is
// escaped and every figure has the same form wherever it appears.
class JsonLine {
public:
    JsonLine& text(const char* key, const std::string& value);
    JsonLine& text_or_null(const char* key, const std::optional<std::string>& value);
    JsonLine& number(const char* key, uint64_t value);
    JsonLine& number_or_null(const char* key, const std::optional<uint64_t>& value);
    // With `decimals` after the point: rates and times.
    JsonLine& fixed(const char* key, double value, int decimals);
    JsonLine& fixed_or_null(const char* key, const std::optional<double>& value, int decimals);
    // As short as it goes ("%g"): a figure the user gave, such as --time.
    JsonLine& general(const char* key, double value);
    JsonLine& flag(const char* key, bool value);
    JsonLine& null(const char* key);
    JsonLine& object(const char* key, const JsonLine& value);
    JsonLine& object_or_null(const char* key, const std::optional<JsonLine>& value);
    // Arrays: of whole numbers, of figures with `decimals` (null where one is
    // missing), of objects.
    JsonLine& numbers(const char* key, const std::vector<uint64_t>& values);
    JsonLine& fixed_list(const char* key, const std::vector<std::optional<double>>& values,
                         int decimals);
    JsonLine& objects(const char* key, const std::vector<JsonLine>& values);
    // The members of `more`, after those of this line.
    JsonLine& members(const JsonLine& more);

    std::string str() const { return "{" + members_ + "}"; }

private:
    JsonLine& member(const char* key, const std::string& json);

    std::string members_;
};

} // namespace pipegauge
