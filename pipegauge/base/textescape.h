// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <string>

// Text from outside (an argument, the environment, a device, a file name)
// made safe for where pipegauge writes it, by one walk over its UTF-8 with
// one rule for what is escaped: the window's (what its log view escapes of
// a tester's lines), so that a line reads the same in a terminal, in the
// window, in the picture and in the JSON.
namespace pipegauge {

// Where the text goes; each form writes an escape as its reader takes it.
enum class EscapeFor {
    // "\x1b", "\u202e", "\U000e0041": as C and Python write the character.
    Terminal,
    // The same, and the markup characters as entities.
    Xml,
    // JSON's own escapes ("\u001b", "\u202e", the pair "\udb40\udc41" beyond
    // the Basic Multilingual Plane), the quote and the backslash escaped; no
    // quotes around it.
    Json,
};

// Whether character `c` is written as an escape: the C0 controls but TAB,
// DEL and the C1 controls (a terminal takes ESC and U+009B for the start of
// a command), the line and paragraph separators, U+FDD0 and U+FDD1 (a text
// view takes them for frame boundaries), U+FFFE and U+FFFF (no character,
// and not allowed in XML), and every format character (Unicode's category
// Cf, as of Unicode 15.1): the bidirectional embeddings, overrides, isolates
// and marks, which reorder what follows them (U+202E shows "abc" as "cba"),
// and the zero-width characters, the soft hyphen, the byte-order mark and
// the tag characters, which show as nothing.
bool needs_escape(char32_t c);

// `text` with every character that needs_escape() names written as an
// escape, and every byte that does not start or continue a UTF-8 character
// (an overlong form, a UTF-16 surrogate, a code point past Unicode's end, a
// cut sequence) as the four characters "\xNN" in every form. Hex digits are
// lower case; a backslash the text holds itself stays as it is, except in
// JSON.
std::string escaped(const std::string& text, EscapeFor form);

} // namespace pipegauge
