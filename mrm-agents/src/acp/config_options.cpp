// Modes, models and session configuration options, and how a requested change is carried out.
#include "acp/json_read.hpp"
#include "acp/updates.hpp"

namespace mrm::agents::acp::updates {

namespace {

using Kind = ConnectorError::Kind;

// Groups (elements with their own `options` array) are flattened in place.
void read_values(const Json& options, std::vector<ConfigOptionValue>& out) {
    if (!options.is_array()) return;
    for (const auto& e : options) {
        // A group adds only its members, to any depth, and its own value and name are not used.
        // With values a, a group of b and c, then d, the result is a, b, c, d.
        if (const Json* group = detail::member(e, "options"); group && group->is_array()) {
            read_values(*group, out);
            continue;
        }
        const Json* v = detail::member(e, "value");
        auto value = v ? scalar_text(*v) : std::nullopt;
        if (!value) continue;
        ConfigOptionValue cv;
        const std::string* name = detail::string_at(e, "name");
        // The name falls back to the value, so it has to be set before the value is moved out
        // below.
        cv.name = name ? *name : *value;
        cv.value = std::move(*value);
        out.push_back(std::move(cv));
    }
}

// Only a missing string `id` rejects the element; every other field has a fallback or stays unset.
std::optional<ConfigOption> config_option(const Json& e) {
    const std::string* id = detail::string_at(e, "id");
    if (!id) return std::nullopt;
    ConfigOption o;
    o.id = *id;
    if (const Json* opts = detail::member(e, "options")) read_values(*opts, o.values);
    // A boolean option that lists no values gets the two it can take. Left empty, it would accept
    // any text in `find_config_option`, which checks a value only against a non-empty list.
    if (const std::string* type = detail::string_at(e, "type");
        o.values.empty() && type && *type == "boolean") {
        o.values.push_back(ConfigOptionValue{"true", "true"});
        o.values.push_back(ConfigOptionValue{"false", "false"});
    }
    const std::string* name = detail::string_at(e, "name");
    o.name = name ? *name : o.id;
    if (const std::string* c = detail::string_at(e, "category")) o.category = *c;
    if (const Json* cur = detail::member(e, "currentValue")) o.current = scalar_text(*cur);
    return o;
}

// The category is searched through the whole list before any id counts. With an option of id
// `mode` and no category, followed by one of id `x` and category `mode`, a search for mode returns
// `x`. The pointer refers into `options` and lives no longer than it.
const ConfigOption* find_by(std::span<const ConfigOption> options, std::string_view category,
                            std::string_view id) {
    for (const auto& o : options) {
        if (o.category && *o.category == category) return &o;
    }
    for (const auto& o : options) {
        if (o.id == id) return &o;
    }
    return nullptr;
}

// Uses the same two tests as `find_by` does for a mode, so it is true exactly when a mode change
// would find an option.
bool has_mode_option(std::span<const ConfigOption> options) {
    for (const auto& o : options) {
        if (o.id == "mode" || (o.category && *o.category == "mode")) return true;
    }
    return false;
}

}  // namespace

std::vector<ConfigOption> config_options_from(const Json& value) {
    std::vector<ConfigOption> out;
    if (!value.is_array()) return out;
    for (const auto& e : value) {
        if (auto o = config_option(e)) out.push_back(std::move(*o));
    }
    return out;
}

std::vector<ModeInfo> modes_from(const Json& value) {
    std::vector<ModeInfo> out;
    if (!value.is_array()) return out;
    for (const auto& e : value) {
        const std::string* id = detail::string_at(e, "id");
        if (!id) continue;
        const std::string* name = detail::string_at(e, "name");
        out.push_back(ModeInfo{*id, name ? *name : *id});
    }
    return out;
}

// Turns a separate models list into an ordinary option, so lookups and events need no second form.
// The fixed id `model` is what `apply_session_setup`, `model_changed` and `plan_config_change`
// look for. Without an `availableModels` array there is no option; with an empty one the option
// has no values and accepts any model.
std::optional<ConfigOption> model_option_from(const Json& models) {
    const Json* available = detail::member(models, "availableModels");
    if (!available || !available->is_array()) return std::nullopt;
    ConfigOption o;
    o.id = "model";
    o.name = "Model";
    o.category = "model";
    if (const std::string* cur = detail::string_at(models, "currentModelId")) o.current = *cur;
    for (const auto& e : *available) {
        const std::string* id = detail::string_at(e, "modelId");
        if (!id) continue;
        const std::string* name = detail::string_at(e, "name");
        o.values.push_back(ConfigOptionValue{*id, name ? *name : *id});
    }
    return o;
}

// Resolves a change to the id the agent uses and the value to set. Given an option `reasoning` of
// category `thought_level` with values low and high, an effort of high gives the pair `reasoning`,
// high, while an effort of max gives `OptionNotOffered`. No matching option gives
// `UnknownConfigOption`.
std::expected<std::pair<std::string, std::string>, ConnectorError> find_config_option(
    std::span<const ConfigOption> options, const ConfigChange& change) {
    const ConfigOption* found = nullptr;
    std::string role;
    std::string wanted;
    std::visit(
        [&](const auto& c) {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, change::Mode>) {
                found = find_by(options, "mode", "mode"), role = "mode", wanted = c.value;
            } else if constexpr (std::is_same_v<C, change::Effort>) {
                found = find_by(options, "thought_level", "effort"), role = "effort", wanted = c.value;
            } else if constexpr (std::is_same_v<C, change::Model>) {
                found = find_by(options, "model", "model"), role = "model", wanted = c.value;
            } else {
                // A change that names its option is matched by id alone; categories play no part.
                for (const auto& o : options) {
                    if (o.id == c.config_id) {
                        found = &o;
                        break;
                    }
                }
                role = c.config_id, wanted = c.value;
            }
        },
        change);
    if (!found) return std::unexpected(ConnectorError::of(Kind::UnknownConfigOption, role));
    // An option without listed values says nothing about what it takes, so the value passes
    // unchecked.
    if (!found->values.empty()) {
        bool offered = false;
        for (const auto& v : found->values) offered = offered || v.value == wanted;
        if (!offered) return std::unexpected(ConnectorError::of(Kind::OptionNotOffered));
    }
    return std::pair{found->id, wanted};
}

std::vector<AgentEvent> UpdateMapper::config_options_event() const {
    std::vector<AgentEvent> out;
    out.emplace_back(ev::Meta{AgentMeta{meta::ConfigOptions{config_options_}}});
    return out;
}

// Keys absent from `result` leave the stored state as it was. `configOptions` must be read before
// `models`, because it replaces the whole list and would wipe out the model option added from
// `models`.
std::vector<AgentEvent> UpdateMapper::apply_session_setup(const Json& result) {
    std::vector<AgentEvent> out;
    if (!result.is_object()) return out;
    if (const Json* modes = detail::member(result, "modes"); modes && modes->is_object()) {
        if (const std::string* current = detail::string_at(*modes, "currentModeId")) {
            // A current mode without a list of modes is still kept; `plan_config_change` then
            // accepts any mode id.
            const Json* available = detail::member(*modes, "availableModes");
            ModeState m{*current, available ? modes_from(*available) : std::vector<ModeInfo>{}};
            modes_ = m;
            out.emplace_back(ev::Meta{AgentMeta{meta::Mode{std::move(m.current), std::move(m.available)}}});
        }
    }
    if (const Json* opts = detail::member(result, "configOptions")) {
        config_options_ = config_options_from(*opts);
        model_from_models_ = false;
    }
    if (const Json* models = detail::member(result, "models")) {
        if (auto model = model_option_from(*models)) {
            // The models list wins over an advertised option of id `model`, so the list never
            // holds two with that id, and the flag set below sends model changes through
            // `SetModel`.
            std::erase_if(config_options_, [](const ConfigOption& o) { return o.id == "model"; });
            config_options_.push_back(std::move(*model));
            model_from_models_ = true;
        }
    }
    if (!config_options_.empty()) out.emplace_back(ev::Meta{AgentMeta{meta::ConfigOptions{config_options_}}});
    return out;
}

// Only the current mode changes and the known list is kept. It also works when no modes were
// stored before, with an empty list.
std::vector<AgentEvent> UpdateMapper::set_current_mode(std::string mode_id) {
    std::vector<ModeInfo> available = modes_ ? modes_->available : std::vector<ModeInfo>{};
    modes_ = ModeState{mode_id, available};
    std::vector<AgentEvent> out;
    out.emplace_back(ev::Meta{AgentMeta{meta::Mode{std::move(mode_id), std::move(available)}}});
    return out;
}

// Yields an event only if an option with id `model` exists; a model option known by its category
// alone is left untouched.
std::vector<AgentEvent> UpdateMapper::model_changed(const std::string& model_id) {
    for (auto& o : config_options_) {
        if (o.id != "model") continue;
        o.current = model_id;
        return config_options_event();
    }
    return {};
}

// A result without `configOptions` changes nothing and gives no event, whereas an empty array
// clears the list and still reports it.
std::vector<AgentEvent> UpdateMapper::config_options_changed(const Json& result) {
    const Json* opts = detail::member(result, "configOptions");
    if (!opts) return {};
    config_options_ = config_options_from(*opts);
    model_from_models_ = false;
    return config_options_event();
}

// Chooses the call that carries out a change, without changing any state. The order of the cases
// matters: models from a models list first, then modes kept outside the options, then agents with
// no usable options, and last the ordinary option path.
std::expected<ConfigAction, ConnectorError> UpdateMapper::plan_config_change(
    const ConfigChange& change) const {
    const auto* model = std::get_if<change::Model>(&change);
    const auto* mode = std::get_if<change::Mode>(&change);
    // The lookup is only a check that the model is offered; the agent is then asked by model id,
    // not by option id.
    if (model && model_from_models_) {
        auto found = find_config_option(config_options_, change);
        if (!found) return std::unexpected(found.error());
        return action::SetModel{model->value};
    }
    // The agent offers modes only through its separate mode list, so the value is checked against
    // that list here.
    if (mode && !has_mode_option(config_options_)) {
        if (!modes_) return std::unexpected(ConnectorError::of(Kind::UnknownConfigOption, "mode"));
        if (modes_->available.empty()) return action::SetMode{mode->value};
        for (const auto& m : modes_->available) {
            if (m.id == mode->value) return action::SetMode{mode->value};
        }
        return std::unexpected(ConnectorError::of(Kind::OptionNotOffered));
    }
    if (model_from_models_ || (kind_ == ConnectorKind::KiroAcpV2 && config_options_.empty())) {
        // Beside a models list an agent can still advertise options of its own (a mode, an effort):
        // those go the way it offers them.
        if (!model) {
            // Not a model change, so an option that fits is used as offered. A change naming
            // option `model` directly still becomes `SetModel` when that option was built from the
            // models list.
            auto found = find_config_option(config_options_, change);
            if (found && found->first == "model" && model_from_models_)
                return action::SetModel{found->second};
            if (found && found->first != "model")
                return action::SetConfigOption{std::move(found->first), std::move(found->second)};
            // A value the option does not list is a final answer; only an unknown option goes on
            // to the cases below.
            if (!found && found.error().kind == Kind::OptionNotOffered) return std::unexpected(found.error());
        }
        // Models from a models list were settled above, so this is reached only with an empty
        // option list, and the id goes out unchecked.
        if (model) return action::SetModel{model->value};
        if (mode) return action::SetMode{mode->value};
        if (std::holds_alternative<change::Effort>(change))
            return std::unexpected(ConnectorError::of(Kind::NotSupported));
        return std::unexpected(
            ConnectorError::of(Kind::UnknownConfigOption, std::get<change::Option>(change).config_id));
    }
    auto found = find_config_option(config_options_, change);
    if (found) return action::SetConfigOption{std::move(found->first), std::move(found->second)};
    // Here the model is handed back as pending instead of failing, but only when no model option
    // is known; a known option that does not list the model still gives the error.
    if (model && kind_ == ConnectorKind::KiroAcpV3 && found.error().kind == Kind::UnknownConfigOption) {
        return action::PendingModel{model->value};
    }
    return std::unexpected(found.error());
}

// Gives the option id and value still to be set for this model, or nothing when there is no model
// option, the model is not offered, or it is already current.
std::optional<std::pair<std::string, std::string>> UpdateMapper::model_option_change(
    const std::string& model_id) const {
    auto found = find_config_option(config_options_, change::Model{model_id});
    if (!found) return std::nullopt;
    for (const auto& o : config_options_) {
        if (o.id != found->first) continue;
        if (o.current && *o.current == found->second) return std::nullopt;  // already set
        break;
    }
    return std::move(*found);
}

}  // namespace mrm::agents::acp::updates
