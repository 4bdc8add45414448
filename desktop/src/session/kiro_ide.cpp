/*
 * Decides what becomes of a Kiro IDE stop hook and carries the decision out. A hook turn enters
 * Actor::hook, which gathers facts from the settings and the actor's state; when the chat could
 * newly be followed, it first has the store read off the actor, and the turn comes back through
 * hook_checked. Both paths end in decide_hook, which releases the turn with a reason or hands its
 * reply to the following connector, creating that connector first if needed.
 */
#include "session/kiro_ide.hpp"

#include "session/actor.hpp"
#include "session/factory.hpp"

#include <mrm/agents/kiro/sessions.hpp>
#include <mrm/agents/kiro/store.hpp>

namespace mrm::desktop::session {

namespace upd = conv::engine::upd;

IdeDecision check_ide_chat(const IdeHookFacts& f) {
    using ide_decision::Release;
    if (!f.voice_on) return Release{"Kiro IDE voice is off"};
    // The pick is trimmed before comparing, so " abc " matches session "abc", and a pick of spaces
    // counts as none.
    const auto pick = non_blank(f.pick);
    if (!pick) return Release{"no Kiro chat is picked for voice"};
    if (f.session_id != *pick) return Release{"not the Kiro chat picked for voice"};
    if (f.followed) {
        // The session already equals the pick here. If the pick moved to "b" while "a" is still
        // followed, a hook from "b" is released.
        if (*f.followed == f.session_id) return ide_decision::Keep{};
        return Release{"murmel is following another Kiro chat"};
    }
    if (f.connected) return Release{"murmel is connected to another agent"};
    if (f.disconnected_from) return Release{"the user disconnected from this chat"};
    if (f.side_session) return Release{"a workflow step or sub-agent session"};
    return ide_decision::Follow{};
}

bool is_side_session(std::string_view session_id, std::string_view cwd) {
    const auto home = agents::kiro::kiro_home();
    if (!home) return false;
    const auto dir = agents::kiro::find_session_dir(*home, session_id, cwd);
    if (!dir) return false;
    return agents::kiro::is_workflow_or_subagent(*dir);
}

IdeHookFacts Actor::hook_facts(agents::kiro::HookTurn const& turn) {
    const auto settings = cfg_.settings.borrow();
    const bool voice_on = settings->agents.kiro.ide_voice;
    const std::optional<std::string> pick = settings->agents.kiro.ide_chat;
    // Disconnects are remembered per pick: choosing another chat forgets them, so a chat the user
    // left can be followed again once the pick has changed.
    if (!voice_chat_ || *voice_chat_ != pick) {
        released_chats_.clear();
        voice_chat_ = pick;
    }
    // A followed chat counts only while its connection is the present one and its hook channel is
    // open; a leftover followed_ from an earlier generation is ignored.
    const bool current =
        followed_ && followed_->generation == generation_ && slot_ && !followed_->hooks.is_closed();
    IdeHookFacts facts;
    facts.voice_on = voice_on;
    facts.pick = pick;
    facts.session_id = turn.session_id;
    if (current) facts.followed = followed_->session_id;
    facts.connected = slot_ != nullptr;
    facts.disconnected_from = released_chats_.contains(turn.session_id);
    return facts;
}

rt::Task<void> Actor::hook(msg::Hook m) {
    auto facts = hook_facts(m.turn);
    // Only a hook that would be followed needs the store, and it is read on the blocking pool: a
    // slow disk or an odd file in the chat's folder must not hold the actor.
    const auto pick = non_blank(facts.pick);
    // These tests mirror check_ide_chat up to the side-session test. When one fails, the direct
    // call below ends in Keep or Release, so side_session left at false cannot start a follow.
    if (facts.voice_on && !facts.followed && !facts.connected && !facts.disconnected_from && pick &&
        *pick == m.turn.session_id) {
        // Copies the id and cwd, because the next statement moves the whole message into the
        // callback.
        auto job = [id = m.turn.session_id, cwd = m.turn.cwd] { return is_side_session(id, cwd); };
        look_up_store(std::move(job), [m = std::move(m)](bool side) mutable -> SessionMsg {
            return msg::HookChecked{std::move(m), side};
        });
        co_return;
    }
    co_await decide_hook(std::move(m.turn), facts);
}

rt::Task<void> Actor::hook_checked(msg::HookChecked c) {
    lookup_done();
    // Decided on the actor's state as it stands now; the store's answer is about the chat alone.
    auto facts = hook_facts(c.hook.turn);
    facts.side_session = c.side_session;
    co_await decide_hook(std::move(c.hook.turn), facts);
}

rt::Task<void> Actor::decide_hook(agents::kiro::HookTurn turn, IdeHookFacts facts) {
    auto decision = check_ide_chat(facts);
    if (auto* r = std::get_if<ide_decision::Release>(&decision)) {
        turn.release(r->reason);
        co_return;
    }
    if (std::holds_alternative<ide_decision::Follow>(decision)) {
        session_log.info("kiro ide: following this chat", log::kv("session", turn.session_id),
                         log::kv("cwd", turn.cwd));
        auto [connector, route] =
            agents::kiro::KiroIde::create(*cfg_.runtime, clock_, turn.session_id, turn.cwd, cfg_.kiro_ide);
        ConnectorInfo info{turn.cwd, turn.session_id};
        co_await replace(agents::Connection(std::move(connector)), std::move(info));
        // Recorded after replace, with the generation then in force, which is what hook_facts
        // compares on the next hook.
        followed_ = FollowedChat{generation_, turn.session_id, std::move(route.hooks)};
        if (cfg_.show_widget) cfg_.show_widget();
    }
    // Reached for Keep and for a new Follow; in both cases followed_ is set.
    auto handed = followed_->hooks.try_send(std::move(turn.reply));
    if (!handed) {
        session_log.info("kiro hook released (connector stopped)", log::kv("session", turn.session_id));
        // A failed send gives the reply back; it is restored to the turn so that release can
        // answer the hook.
        turn.reply = std::move(handed.error().value);
        turn.release("connector stopped");
    }
}

}  // namespace mrm::desktop::session
