// What the two walks over character boundaries share (UnicodeText::graphemeBoundaries and
// GraphemeCursor): the ASCII shortcut and this thread's ICU character break iterator.
#pragma once

#include <unicode/brkiter.h>

#include <string_view>

namespace haldimere::CharacterBreaks {

// Whether every byte is ASCII, where each byte is a character except that CR LF is one.
bool isASCII(std::string_view text);

// This thread's character break iterator in the root locale. Creating one loads its rules, so
// each thread makes one and reuses or clones it; it is not safe to share across threads.
icu::BreakIterator& threadIterator();

} // namespace haldimere::CharacterBreaks
