// SPDX-License-Identifier: GPL-3.0-or-later
#include "pipegauge/base/textescape.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>

namespace pipegauge {

namespace {

struct Range {
    char32_t first;
    char32_t last;
};

// Unicode 15.1's format characters (general category Cf).
constexpr Range kFormatCharacters[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
    {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

bool is_format_character(char32_t c) {
    const auto* range = std::lower_bound(std::begin(kFormatCharacters), std::end(kFormatCharacters),
                                         c, [](const Range& r, char32_t v) { return r.last < v; });
    return range != std::end(kFormatCharacters) && range->first <= c;
}

// The character whose UTF-8 starts at `at`, and its length; a length of 0
// when none starts there.
struct Decoded {
    char32_t c = 0;
    size_t length = 0;
};

Decoded decode(const std::string& text, size_t at) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80)
        return {lead, 1};
    size_t length = 0;
    char32_t lowest = 0;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        lowest = 0x80;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        lowest = 0x800;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        lowest = 0x10000;
    } else {
        return {};
    }
    if (at + length > text.size())
        return {};
    char32_t c = lead & (0x3fu >> (length - 1));
    for (size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xc0) != 0x80)
            return {};
        c = (c << 6) | (byte(at + i) & 0x3fu);
    }
    // Overlong forms, UTF-16 surrogates and code points past Unicode's end
    // are no characters.
    if (c < lowest || (c >= 0xd800 && c <= 0xdfff) || c > 0x10ffff)
        return {};
    return {c, length};
}

void append_hex(std::string& out, uint32_t value, int digits) {
    static constexpr char kDigits[] = "0123456789abcdef";
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
        out += kDigits[(value >> shift) & 0xf];
}

// The escape of a character, as C and Python write it, or as JSON does.
void append_escape(std::string& out, char32_t c, EscapeFor form) {
    if (form == EscapeFor::Json) {
        if (c > 0xffff) {
            const char32_t v = c - 0x10000;
            out += "\\u";
            append_hex(out, 0xd800 + (v >> 10), 4);
            out += "\\u";
            append_hex(out, 0xdc00 + (v & 0x3ff), 4);
            return;
        }
        out += c == '\n' ? "\\n" : "\\u";
        if (c != '\n')
            append_hex(out, c, 4);
        return;
    }
    const int digits = c <= 0xff ? 2 : c <= 0xffff ? 4 : 8;
    out += '\\';
    out += digits == 2 ? 'x' : digits == 4 ? 'u' : 'U';
    append_hex(out, c, digits);
}

// The characters a form writes otherwise than as themselves; false for the
// rest, which go as they came.
bool append_markup(std::string& out, char32_t c, EscapeFor form) {
    if (form == EscapeFor::Xml) {
        switch (c) {
        case '&':
            out += "&amp;";
            return true;
        case '<':
            out += "&lt;";
            return true;
        case '>':
            out += "&gt;";
            return true;
        case '"':
            out += "&quot;";
            return true;
        case '\'':
            out += "&apos;";
            return true;
        default:
            return false;
        }
    }
    if (form == EscapeFor::Json && (c == '"' || c == '\\')) {
        out += '\\';
        out += static_cast<char>(c);
        return true;
    }
    return false;
}

} // namespace

bool needs_escape(char32_t c) {
    if (c < 0x20)
        return c != '\t';
    if ((c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029)
        return true;
    if (c == 0xfdd0 || c == 0xfdd1 || c == 0xfffe || c == 0xffff)
        return true;
    return c >= 0xad && is_format_character(c);
}

std::string escaped(const std::string& text, EscapeFor form) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const Decoded decoded = decode(text, i);
        if (decoded.length == 0) {
            // Not UTF-8: the byte itself, in the same words in every form.
            out += form == EscapeFor::Json ? "\\\\x" : "\\x";
            append_hex(out, static_cast<unsigned char>(text[i]), 2);
            ++i;
            continue;
        }
        // A JSON string holds no raw TAB.
        if (needs_escape(decoded.c) || (form == EscapeFor::Json && decoded.c == '\t'))
            append_escape(out, decoded.c, form);
        else if (!append_markup(out, decoded.c, form))
            out.append(text, i, decoded.length);
        i += decoded.length;
    }
    return out;
}

} // namespace pipegauge
