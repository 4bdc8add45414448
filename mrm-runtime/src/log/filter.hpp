#pragma once
// The filter directive: comma-separated items, each "<target>=<level>", a bare level (the
// default) or a bare target (all levels). A target item matches every target that begins with
// it; the longest matching item wins; a target nothing matches is off.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mrm/log/log.hpp"

namespace mrm::log {

class Filter {
  public:
    static std::optional<Filter> parse(std::string_view directive);
    [[nodiscard]] Level level_for(std::string_view target) const;
    [[nodiscard]] bool enabled(std::string_view target, Level l) const {
        const Level min = level_for(target);
        return min != Level::off && l != Level::off && l >= min;
    }

  private:
    struct Item {
        std::string target;
        Level level;
    };
    std::vector<Item> items_;
    std::optional<Level> default_;
};

}  // namespace mrm::log
