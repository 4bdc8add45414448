/*
 * Registers a fixed list of types with one collection of type descriptions and returns it by
 * value.
 */
#include <mrm/types/ui/exported.hpp>

#include <mrm/types/agent.hpp>
#include <mrm/types/permission.hpp>
#include <mrm/types/settings/settings.hpp>
#include <mrm/types/ui/command.hpp>
#include <mrm/types/ui/event.hpp>
#include <mrm/types/ui/hot.hpp>
#include <mrm/types/ui/state.hpp>
#include <mrm/types/ui/transcript.hpp>
#include <mrm/types/work.hpp>

namespace mrm::types {

json::desc::TypeCollection type_collection() {
    namespace d = json::desc;
    // Each call starts from an empty collection, so nothing carries over between calls.
    d::TypeCollection c;
    // The order is part of the output; most later rows are reached by then.
    d::register_type<ui::UiEvent>(c);
    // Moving a row can change the output even when the set of types stays the same.
    d::register_type<ui::SessionSnapshot>(c);
    d::register_type<ui::TranscriptItem>(c);
    d::register_type<ui::TranscriptPatch>(c);
    d::register_type<work::WorkStep>(c);
    d::register_type<work::PlanEntry>(c);
    d::register_type<permission::PermissionRequest>(c);
    d::register_type<permission::PermChoice>(c);
    d::register_type<ui::HotFrame>(c);
    d::register_type<ui::UiCommand>(c);
    d::register_type<ui::AnswerVia>(c);
    // A row for a type that an earlier one already reaches keeps it listed if that link goes away.
    d::register_type<settings::Settings>(c);
    d::register_type<ui::WispEmotion>(c);
    d::register_type<ui::Tone>(c);
    d::register_type<ui::Screen>(c);
    d::register_type<agent::ConnectorKind>(c);
    d::register_type<agent::PromptKind>(c);
    return c;
}

}  // namespace mrm::types
