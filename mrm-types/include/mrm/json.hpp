// The JSON core: declarations, writer, readers, diagnostic text.
#pragma once

#include <mrm/json/attrs.hpp>
#include <mrm/json/debug.hpp>
#include <mrm/json/error.hpp>
#include <mrm/json/number.hpp>
#include <mrm/json/reader.hpp>
#include <mrm/json/value.hpp>
#include <mrm/json/writer.hpp>
