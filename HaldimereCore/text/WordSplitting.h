// Splitting text into words and lines, as the citation checks, the keyword parser and the
// full-text query builder all read a reply or a question.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace haldimere::WordSplitting {

enum class WordCharacters { lettersAndNumbers, letters };

// The pieces of `text` between code points outside the kept categories (letters and marks,
// and numbers when asked), without empty pieces.
std::vector<std::string> words(std::string_view text, WordCharacters kept);
// The pieces of `text` between newline characters (LF, VT, FF, CR, NEL, LS, PS).
std::vector<std::string> lines(std::string_view text);
// `text` without Unicode space separators and tabs at both ends.
std::string trimSpacesAndTabs(std::string_view text);

} // namespace haldimere::WordSplitting
