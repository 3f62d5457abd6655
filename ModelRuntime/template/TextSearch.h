// Substring search in time linear in the text and the needle, for `in`, find(), count(),
// split() and replace(): a template controls both strings, and the library's search can take
// their product (a long needle of "a"s ending in "b" over a long text of "a"s).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace haldimere::runtime::jinja {

struct Budget;

class TextSearch {
  public:
    // The needle's text must outlive the search.
    explicit TextSearch(std::string_view needle);

    // The first position at or after `from` where the needle starts, or npos. An empty needle
    // is found at `from` (when from is within the text).
    std::size_t find(std::string_view text, std::size_t from = 0) const;

  private:
    std::string_view needle_;
    // The longest proper border of each prefix of the needle. Four bytes each: a needle is a
    // template string, far below 4 GB under the render budget.
    std::vector<std::uint32_t> border_;
};

// Charges one pass over `text` with `needle` to the render budget: a search costs its length.
void chargeSearch(Budget& budget, std::string_view text, std::string_view needle);

} // namespace haldimere::runtime::jinja
