/*
 * Turns UI updates and engine actions into short text, either in full or in a reduced form for the
 * log. Each public function passes its variant to std::visit with a function object that holds the
 * wording per alternative. Actions that carry a UI update hand it on to the UI describe, so both
 * kinds share the same wording. The log form has its own wording for some updates, mostly with
 * sizes in place of content, and passes the rest to the full form. Nothing here keeps state
 * between calls.
 */
#include "mrm/conv/engine/dump.hpp"

#include <fmt/format.h>

#include <mrm/json/writer.hpp>

namespace mrm::conv::engine {

namespace {

// Uses the enum's numeric value as an index into its table of serialized names. The index isn't
// checked here, so enumerators must run from 0 without gaps, in the same order as the table.
template <class E>
std::string_view wire(E e) {
    return json::names_of<E>().ser[static_cast<std::size_t>(e)];
}

// Writes the text as a JSON string, so quotes and line breaks inside it are escaped and can't be
// confused with the fields around it: say "hi" becomes "say \"hi\"".
std::string qtext(std::string_view s) {
    return json::to_json(std::string(s));
}

// Every value from 3 up reads as "error", so an unexpected level such as 7 still gets a name.
std::string_view level_name(std::uint8_t level) {
    switch (level) {
        case 0:
            return "debug";
        case 1:
            return "info";
        case 2:
            return "warn";
        default:
            return "error";
    }
}

// Full wording, with one overload per kind of update. An alternative added to UiUpdate without an
// overload here stops std::visit from compiling, which also holds for the log form, since its
// fallback calls this one.
struct UiText {
    std::string operator()(const upd::Phase& u) const {
        // The test is whether sub is set, not whether it has text: a set but empty sub still
        // prints as "".
        return u.sub ? fmt::format("Phase {} {}", wire(u.phase), qtext(*u.sub))
                     : fmt::format("Phase {}", wire(u.phase));
    }
    std::string operator()(const upd::Mic& u) const { return fmt::format("Mic {}", wire(u.mic)); }
    std::string operator()(const upd::Mode& u) const { return fmt::format("Mode {}", wire(u.mode)); }
    std::string operator()(const upd::Engine& u) const {
        return fmt::format("Engine {} {}", json::to_json(u.engine), qtext(u.reason));
    }
    std::string operator()(const upd::Conn& u) const { return fmt::format("Conn {}", json::to_json(u.conn)); }
    std::string operator()(const upd::YouCaption& u) const {
        // The suffix appears only on the final caption: text hi with 2 stable characters gives
        // YouCaption "hi" stable=2 final.
        return fmt::format("YouCaption {} stable={}{}", qtext(u.text), u.stable_chars,
                           u.is_final ? " final" : "");
    }
    std::string operator()(const upd::WispCaption& u) const {
        return fmt::format("WispCaption u{} {}", u.utterance.value, qtext(u.text));
    }
    std::string operator()(const upd::TranscriptAppend& u) const {
        return fmt::format("TranscriptAppend {}", json::to_json(u.item));
    }
    std::string operator()(const upd::TranscriptPatch& u) const {
        return fmt::format("TranscriptPatch {} {}", u.id, json::to_json(u.patch));
    }
    std::string operator()(const upd::WorkStep& u) const {
        return fmt::format("WorkStep {} {}", u.work_id, json::to_json(u.step));
    }
    std::string operator()(const upd::WorkPlan& u) const {
        return fmt::format("WorkPlan {} {}", u.work_id, json::to_json(u.plan));
    }
    std::string operator()(const upd::Permission& u) const {
        // An update without a request is still an update, so it gets its own wording instead of
        // dereferencing an empty optional. Banner does the same.
        return u.request ? fmt::format("Permission {}", json::to_json(*u.request))
                         : std::string("Permission none");
    }
    std::string operator()(const upd::Reaction& u) const {
        return fmt::format("Reaction {} {}ms", wire(u.emotion), u.ttl_ms);
    }
    std::string operator()(const upd::Toast& u) const {
        // Only title and text are quoted. The id and icon go in as they are, so a space in either
        // would look like a field boundary.
        return fmt::format("Toast {} {} {} {} {}", u.toast.id, wire(u.toast.tone), u.toast.icon,
                           qtext(u.toast.title), qtext(u.toast.text));
    }
    std::string operator()(const upd::Banner& u) const {
        return u.banner ? fmt::format("Banner {}", json::to_json(*u.banner)) : std::string("Banner none");
    }
    std::string operator()(const upd::Navigate& u) const {
        return fmt::format("Navigate {}", wire(u.screen));
    }
    std::string operator()(const upd::TranscriptClear&) const { return "TranscriptClear"; }
    std::string operator()(const upd::AgentConfig& u) const {
        return fmt::format("AgentConfig {}", json::to_json(u.options));
    }
    std::string operator()(const upd::ComposerDraft& u) const {
        // Built in pieces because draft and revised are independent: either, both or neither may
        // follow the text.
        std::string out = fmt::format("ComposerDraft {}", qtext(u.text));
        if (u.draft) out += fmt::format(" draft {}", *u.draft);
        if (u.revised) out += fmt::format(" revised {}", qtext(*u.revised));
        return out;
    }
};

// The counterpart of UiText for engine actions, under the same rule that every alternative needs
// an overload.
struct ActionText {
    std::string operator()(const act::SendPrompt& a) const {
        return fmt::format("SendPrompt {} {}", wire(a.kind), qtext(a.text));
    }
    std::string operator()(const act::SendFollowUp& a) const {
        return fmt::format("SendFollowUp {}", qtext(a.text));
    }
    std::string operator()(const act::CancelTurn&) const { return "CancelTurn"; }
    std::string operator()(const act::AnswerPermission& a) const {
        return fmt::format("AnswerPermission {} {}", a.key.text, json::to_json(a.choice));
    }
    std::string operator()(const act::AnswerQuestion& a) const {
        return fmt::format("AnswerQuestion {} {}", a.key.text, json::to_json(a.answer));
    }
    std::string operator()(const act::SetConfig& a) const {
        return fmt::format("SetConfig {}", json::to_json(a.change));
    }
    std::string operator()(const act::Close&) const { return "Close"; }
    std::string operator()(const act::Speak& a) const {
        // A last chunk for utterance 3 ends in " last" and starts with "Speak u3", followed by the
        // kind name and the quoted text.
        return fmt::format("Speak u{} {} {}{}", a.utterance.value, speech_queue::kind_name(a.kind),
                           qtext(a.text), a.last ? " last" : "");
    }
    std::string operator()(const act::CutSpeech& a) const {
        return fmt::format("CutSpeech u{}", a.utterance.value);
    }
    std::string operator()(const act::PauseSpeech&) const { return "PauseSpeech"; }
    std::string operator()(const act::ResumeSpeech&) const { return "ResumeSpeech"; }
    std::string operator()(const act::Earcon& a) const { return fmt::format("Earcon {}", a.cue); }
    std::string operator()(const act::ConfigureTurn& a) const {
        // Formatted ahead of the main line because the field holds either a number or the word
        // none.
        std::string eager = a.eager_eot_threshold ? fmt::format("{}", *a.eager_eot_threshold) : "none";
        return fmt::format("ConfigureTurn eager={} eot={} timeout={}ms ptt={} keyterms={}", eager,
                           a.eot_threshold, a.eot_timeout_ms, a.ptt, json::to_json(a.keyterms));
    }
    std::string operator()(const act::FinishPttTurn& a) const {
        return a.key_released ? "FinishPttTurn" : "FinishPttTurn no key";
    }
    std::string operator()(const act::SetListening& a) const {
        return fmt::format("SetListening {}", a.on ? "on" : "off");
    }
    std::string operator()(const act::SetMicActive& a) const {
        return fmt::format("SetMicActive {}", a.on ? "on" : "off");
    }
    // Calls the UiUpdate overload of describe, so the nested update appears with its full text,
    // not in the log form.
    std::string operator()(const act::Ui& a) const { return "Ui " + describe(a.update); }
    std::string operator()(const act::ArmTimer& a) const {
        return fmt::format("ArmTimer {} at {}", timer_number(a.kind), a.due_ms);
    }
    std::string operator()(const act::CancelTimer& a) const {
        return fmt::format("CancelTimer {}", timer_number(a.kind));
    }
    std::string operator()(const act::RestartAgent& a) const {
        return a.stopped_only ? "RestartAgent stopped only" : "RestartAgent";
    }
    std::string operator()(const act::Log& a) const {
        // The message is added without quoting or escaping, so a line break in it also breaks the
        // line in dump output.
        return fmt::format("Log {} {}", level_name(a.level), a.text);
    }
};

// Conversation text in the log is a size, so nothing the user typed (a pasted key, say) lands there.
struct UiLogText {
    // Counts the serialized JSON, including keys, quotes and escapes, so {"a":1} gives (7 bytes).
    // The two caption overloads count the raw text instead, in bytes rather than characters.
    static std::string size(std::string_view json) { return fmt::format("({} bytes)", json.size()); }
    std::string operator()(const upd::YouCaption& u) const {
        return fmt::format("YouCaption ({} bytes) stable={}{}", u.text.size(), u.stable_chars,
                           u.is_final ? " final" : "");
    }
    std::string operator()(const upd::WispCaption& u) const {
        return fmt::format("WispCaption u{} ({} bytes)", u.utterance.value, u.text.size());
    }
    std::string operator()(const upd::TranscriptAppend& u) const {
        // Indexed by the variant's position, so the names must follow the order of
        // TranscriptItem's alternatives. Reordering them there mislabels entries, and a sixth
        // alternative would read past the end.
        static constexpr std::string_view kinds[] = {"sys", "you", "agent", "work", "perm"};
        // Every alternative needs an id for this generic lambda to compile. Taking the item by
        // reference keeps the view pointing into u.item instead of a temporary copy.
        auto id = std::visit([](auto const& item) -> std::string_view { return item.id; },
                             static_cast<const types::ui::TranscriptItem::variant&>(u.item));
        return fmt::format("TranscriptAppend {} {} {}", kinds[u.item.index()], id,
                           size(json::to_json(u.item)));
    }
    std::string operator()(const upd::TranscriptPatch& u) const {
        return fmt::format("TranscriptPatch {} {}", u.id, size(json::to_json(u.patch)));
    }
    std::string operator()(const upd::WorkStep& u) const {
        return fmt::format("WorkStep {} {}", u.work_id, size(json::to_json(u.step)));
    }
    std::string operator()(const upd::WorkPlan& u) const {
        // Gives the number of plan entries, not a byte count.
        return fmt::format("WorkPlan {} {} entries", u.work_id, u.plan.size());
    }
    std::string operator()(const upd::Permission& u) const {
        return u.request ? fmt::format("Permission {}", size(json::to_json(*u.request)))
                         : std::string("Permission none");
    }
    // Catches each update without an overload above, since a non-template overload wins over a
    // template on an equal match. A new kind of update is therefore logged in full until it gets
    // its own overload here.
    template <class U>
    std::string operator()(const U& u) const {
        return UiText{}(u);
    }
};

}  // namespace

std::string describe_for_log(const UiUpdate& update) {
    return std::visit(UiLogText{}, static_cast<const UiUpdate::variant&>(update));
}

std::string describe(const UiUpdate& update) {
    return std::visit(UiText{}, static_cast<const UiUpdate::variant&>(update));
}

std::string describe(const EngineAction& action) {
    return std::visit(ActionText{}, static_cast<const EngineAction::variant&>(action));
}

// Keeps the order of the actions and ends each with a newline, including the last: Close then
// PauseSpeech gives "Close\nPauseSpeech\n". An empty list gives an empty string.
std::string dump(const EngineActions& actions) {
    std::string out;
    for (const auto& a : actions) {
        out += describe(a);
        out += '\n';
    }
    return out;
}

}  // namespace mrm::conv::engine
