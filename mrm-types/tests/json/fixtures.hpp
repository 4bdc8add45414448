// Small declared types that exercise every form of the JSON core.
#pragma once

#include <mrm/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace jt {

using mrm::json::Rename;
using mrm::json::Shape;
using mrm::json::Tagging;

// Declaration order is also the order in which error texts list the names: "expected one of
// `pill`, `card`, `mini`".
enum class WidgetMode : std::uint8_t { Pill, Card, Mini };
MRM_ENUM(WidgetMode, (Pill, Card, Mini), .rename = Rename::Lowercase)

enum class LogLevel : std::uint8_t { Info, Debug };
// Two names are joined with "or" in the error text, "expected `info` or `debug`", so a third
// variant here would lose that case.
MRM_ENUM(LogLevel, (Info, Debug), .rename = Rename::Lowercase)

enum class Only : std::uint8_t { Single };
// With one name the error text has no list wording and reads "expected `single`".
MRM_ENUM(Only, (Single), .rename = Rename::Lowercase)

enum class StepStatus : std::uint8_t { Pending, InProgress, WaitingPermission };
MRM_ENUM(StepStatus, (Pending, InProgress, WaitingPermission), .rename = Rename::SnakeCase)

struct ConnectRequest {
    std::string agent;
    std::string folder;
    std::optional<std::string> session_id;
    bool resume = false;
    friend bool operator==(ConnectRequest const&, ConnectRequest const&) = default;
};
// A missing resume falls back to false, even in the array form `["a","b",null]`. Leaving out agent
// or folder is an error, while a missing sessionId reads as an empty optional.
MRM_RECORD(ConnectRequest, (agent, folder, session_id, resume), .rename = Rename::CamelCase,
           .members = {{.member = "resume", .def = true}})

struct TtsSettings {
    float rate = 1.0f;
    std::uint8_t volume = 80;
    std::uint16_t pitch = 0;
    std::uint32_t speed = 0;
    std::int32_t offset = 0;
    std::uint64_t big = 0;
    double gain = 0;
    bool enabled = false;
    std::vector<std::string> voices;
    friend bool operator==(TtsSettings const&, TtsSettings const&) = default;
};
// The default covers the whole record, so `{}` reads as TtsSettings{} with rate 1.0 and volume 80.
// Changing an initializer above therefore changes what a missing member means.
MRM_RECORD(TtsSettings, (rate, volume, pitch, speed, offset, big, gain, enabled, voices),
           .rename = Rename::CamelCase, .def = true)

struct Caption {
    std::string text;
    std::uint32_t stable_chars = 0;
    bool is_final = false;
    friend bool operator==(Caption const&, Caption const&) = default;
};
// The member's own name wins over the camel case rule: input must say "final", and "isFinal" is
// passed over as an unknown member.
MRM_RECORD(Caption, (text, stable_chars, is_final), .rename = Rename::CamelCase,
           .members = {{.member = "is_final", .rename = "final"}})

struct UttId {
    std::uint32_t value = 0;
    friend bool operator==(UttId const&, UttId const&) = default;
};
// A tuple of one member gets no brackets: UttId{7} is written as 7.
MRM_RECORD(UttId, (value), .shape = Shape::Tuple)

struct PermKey {
    std::string value;
    friend bool operator==(PermKey const&, PermKey const&) = default;
};
MRM_RECORD(PermKey, (value), .tagging = Tagging::Transparent)

struct Pair {
    std::uint32_t pid = 0;
    std::string image;
    friend bool operator==(Pair const&, Pair const&) = default;
};
// With two members the tuple is an array in declaration order, such as [3,"img"].
MRM_RECORD(Pair, (pid, image), .shape = Shape::Tuple)

// An externally tagged union: {"kind": "allow_once"} or {"optionId": "x"}.
namespace choice {
struct Kind {
    StepStatus value{};
    friend bool operator==(Kind const&, Kind const&) = default;
};
MRM_RECORD(Kind, (value), .shape = Shape::Tuple)
struct OptionId {
    std::string value;
    friend bool operator==(OptionId const&, OptionId const&) = default;
};
MRM_RECORD(OptionId, (value), .shape = Shape::Tuple)
struct Nothing {
    friend bool operator==(Nothing const&, Nothing const&) = default;
};
// A record without members carries no payload, so inside Choice it is written as the bare string
// "nothing".
MRM_RECORD(Nothing, ())
struct Both {
    std::uint32_t a = 0;
    std::string b;
    friend bool operator==(Both const&, Both const&) = default;
};
MRM_RECORD(Both, (a, b))
}  // namespace choice
// The order of the alternatives fixes index(); the reader tests expect Nothing at 2.
struct Choice : std::variant<choice::Kind, choice::OptionId, choice::Nothing, choice::Both> {
    using variant::variant;
};
MRM_UNION(Choice, .rename = Rename::CamelCase)

// An internally tagged union with a newtype alternative around a record.
namespace item {
struct Sys {
    std::string id;
    std::string text;
    friend bool operator==(Sys const&, Sys const&) = default;
};
MRM_RECORD(Sys, (id, text), .rename = Rename::CamelCase)
struct Cap {
    Caption value;
    friend bool operator==(Cap const&, Cap const&) = default;
};
// Inside Item the wrapped Caption gets no object of its own: its members stand beside the tag, as
// in {"t":"cap","text":"hi","stableChars":2,"final":true}.
MRM_RECORD(Cap, (value), .shape = Shape::Tuple)
struct Clear {
    friend bool operator==(Clear const&, Clear const&) = default;
};
MRM_RECORD(Clear, ())
}  // namespace item
struct Item : std::variant<item::Sys, item::Cap, item::Clear> {
    using variant::variant;
};
MRM_UNION(Item, .rename = Rename::CamelCase, .tagging = Tagging::Internal, .tag = "t")

struct Holder {
    // A null pointer is written as null. Holder has no equality operator, so the round trip test
    // compares its JSON text instead.
    std::unique_ptr<Caption> caption;
    std::optional<std::vector<std::uint32_t>> starts;
    std::vector<Item> items;
    std::map<std::string, std::int32_t> counts;
    mrm::json::Value raw;
    UttId utt;
    PermKey key;
};
MRM_RECORD(Holder, (caption, starts, items, counts, raw, utt, key), .rename = Rename::CamelCase, .def = true)

}  // namespace jt
