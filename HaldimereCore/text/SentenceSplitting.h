// Splitting text into sentences as the citation check reads a reply: ICU's sentence breaks,
// except after the abbreviations and initials of office and legal English, with ranges such as
// citation markers kept with the sentence they follow.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace haldimere::SentenceSplitting {

// A byte range [begin, end) of UTF-8 text.
struct Range {
    std::size_t begin = 0;
    std::size_t end = 0;

    bool operator==(const Range&) const = default;
};

// The abbreviations, as they are written (letter case counts), after whose full stop a sentence
// goes on. A single capital letter with its full stop (an initial, or a part of "U.S.") counts
// as one too.
const std::vector<std::string_view>& abbreviations();

// The sentences of `text` as byte ranges that cover it in order, each with its trailing white
// space. The breaker reads every range of `quiet` (ascending, not overlapping, on code point
// boundaries) as white space, so such a range neither ends nor starts a sentence and stays with
// the sentence before it.
std::vector<Range> sentences(std::string_view text, const std::vector<Range>& quiet = {});

} // namespace haldimere::SentenceSplitting
