#pragma once
// Process-wide logger table: one spdlog logger per target, all feeding one sink that formats
// the line on the emitting thread and queues it for the writer.
#include <atomic>
#include <memory>
#include <string_view>

#include "log/filter.hpp"
#include "log/writer.hpp"

namespace spdlog {
class logger;
}

namespace mrm::log {

// Finds or creates the logger of `target` (level from the current filter).
spdlog::logger* logger_for(std::string_view target);

// Installs `f` and re-evaluates every logger's level.
void apply_filter(const Filter& f);

// Where formatted lines go; nullptr: nowhere. The writer must outlive every emitting thread.
void set_line_writer(LineWriter* w);
LineWriter* line_writer();

}  // namespace mrm::log
