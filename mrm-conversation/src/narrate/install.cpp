// Package installs of the common package managers, named and counted.
#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <initializer_list>

#include "mrm/conv/narrate/shell_class.hpp"

namespace mrm::conv::templates {
namespace {

using Words = std::vector<std::string>;

// Recognises a package install in a command line already split into words and builds the phrase
// that reports it. install_phrase asks find_manager for the manager, the verb and the verb's
// position, then reads the words behind the verb as options or package names. Matching runs on the
// lower-cased words while names come from the original ones, so both lists must have the same
// length and order. The number of names left decides the wording, and flags or the manager itself
// decide whether the install counts as machine-wide.
struct Manager {
    std::initializer_list<std::string_view> prefix;
    std::initializer_list<std::string_view> verbs;
};

// Row order matters because find_manager takes the first row that fits: "uv pip install flask" has
// to meet the "uv pip" row before the "pip" row, which would match from the second word on.
const std::array<Manager, 17> kManagers{{
    {{"uv", "pip"}, {"install"}},
    {{"npm"}, {"install", "i", "ci", "add"}},
    {{"pnpm"}, {"add", "install", "i"}},
    {{"yarn"}, {"add", "install"}},
    {{"bun"}, {"add", "install", "i"}},
    {{"pip"}, {"install"}},
    {{"pip3"}, {"install"}},
    {{"uv"}, {"add", "sync"}},
    {{"cargo"}, {"add", "install"}},
    {{"winget"}, {"install"}},
    {{"choco"}, {"install"}},
    {{"scoop"}, {"install"}},
    {{"go"}, {"get", "install"}},
    {{"gem"}, {"install"}},
    {{"bundle"}, {"install"}},
    {{"brew"}, {"install"}},
    {{"dotnet", "add"}, {"package"}},
}};

// Options whose value is the next word; install_phrase skips that word so it is not counted as a
// package. A form such as "--tag=beta" is a single word and needs no entry.
constexpr std::array<std::string_view, 28> kValueOptions{
    "-r",         "--requirement", "--registry", "--prefix", "--index-url",
    "-i",         "--source",      "-s",         "--scope",  "--version",
    "-v",         "--features",    "-f",         "--target", "--manifest-path",
    "--path",     "--git",         "--branch",   "--tag",    "--rev",
    "--location", "--cwd",         "-c",         "-w",       "--workspace",
    "--filter",   "--root",        "--channel"};

constexpr std::array<std::string_view, 5> kVersionOps{"==", ">=", "<=", "~=", "!="};

bool in(std::initializer_list<std::string_view> set, std::string_view w) {
    return std::find(set.begin(), set.end(), w) != set.end();
}

struct Found {
    std::string manager;
    std::string verb;
    std::size_t verb_at = 0;
};

std::optional<Found> find_manager(const Words& w) {
    for (const auto& row : kManagers) {
        const std::size_t n = row.prefix.size();
        // The prefix may start at a later word, but at least one word must follow it to serve as
        // the verb.
        for (std::size_t p = 0; p + n < w.size(); ++p) {
            if (!std::equal(row.prefix.begin(), row.prefix.end(), w.begin() + static_cast<std::ptrdiff_t>(p)))
                continue;
            // Options between manager and verb are passed over, so "npm --silent install" has its
            // verb at index 2.
            std::size_t j = p + n;
            while (j < w.size() && w[j].starts_with('-')) ++j;
            if (j == w.size() || !in(row.verbs, w[j])) continue;
            std::string manager;
            for (auto word : row.prefix) {
                if (!manager.empty()) manager += ' ';
                manager += word;
            }
            return Found{std::move(manager), w[j], j};
        }
    }
    // The yarn row cannot match this form, since "global" stands where it expects a verb.
    if (w.size() >= 3) {
        for (std::size_t p = 0; p + 2 < w.size(); ++p)
            if (w[p] == "yarn" && w[p + 1] == "global" && w[p + 2] == "add")
                return Found{"yarn global", "add", p + 2};
    }
    return std::nullopt;
}

// Cuts at the earliest version operator, so "flask>=2.0" becomes "flask"; an operator that is
// absent yields npos, which min ignores. The result is empty when the word starts with an
// operator, and the caller drops it.
std::string clean_name(std::string_view name) {
    std::size_t cut = name.size();
    for (auto op : kVersionOps) cut = std::min(cut, name.find(op));
    name = name.substr(0, cut);
    if (name.ends_with("@latest")) name.remove_suffix(7);
    return std::string(name);
}

}  // namespace

std::optional<ShellPhrase> install_phrase(const Words& lower, const Words& original,
                                          std::string_view program) {
    auto found = find_manager(lower);
    if (!found) return std::nullopt;
    const auto& m = found->manager;
    const auto& verb = found->verb;
    bool global = m == "yarn global" || (m == "go" && verb == "install") || m == "choco" || m == "scoop" ||
                  m == "winget" || (m == "cargo" && verb == "install");
    Words packages;
    for (std::size_t i = found->verb_at + 1; i < lower.size(); ++i) {
        const auto& w = lower[i];
        if (w == "-g" || w == "--global" || w == "--location=global") {
            global = true;
        } else if (w == "--id") {
            // The id is kept as typed, without clean_name or the duplicate check. The extra step
            // of i keeps it from being read again as a plain name.
            if (i + 1 < original.size()) packages.push_back(original[i + 1]);
            ++i;
        } else if (w.starts_with('-')) {
            if (std::find(kValueOptions.begin(), kValueOptions.end(), w) != kValueOptions.end()) ++i;
        } else {
            auto name = clean_name(original[i]);
            if (!name.empty() && std::find(packages.begin(), packages.end(), name) == packages.end())
                packages.push_back(std::move(name));
        }
    }
    const std::string_view suffix = global ? " on your machine" : "";
    ShellPhrase out;
    const auto n = packages.size();
    if (n == 0) {
        out.sentence = fmt::format("Installing dependencies{}.", suffix);
        out.slot = fmt::format("{} {}", m, verb);
    } else if (n == 1) {
        out.sentence = fmt::format("Installing {}{}.", packages[0], suffix);
        out.slot = fmt::format("{} {} {}", m, verb, packages[0]);
    } else {
        out.sentence =
            global ? fmt::format("Installing {} packages on your machine.", n) : "Installing dependencies.";
        out.slot = fmt::format("{} {} with {} packages", m, verb, n);
    }
    out.program = std::string(program);
    out.packages = std::move(packages);
    out.machine_wide = global;
    out.class_index = kInstallClass;
    out.weight = class_weight(kInstallClass);
    return out;
}

}  // namespace mrm::conv::templates
