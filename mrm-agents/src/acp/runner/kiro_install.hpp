#pragma once
// Which engine generation of the Kiro CLI a program found on disk belongs to.
#include <filesystem>

namespace mrm::agents::acp::runner {

/// The Kiro CLI's v3 engine runtime files next to the program, or one folder up.
struct KiroInstall {
    bool tui_js = false;
    bool bun = false;
    bool kas = false;
    bool complete() const { return tui_js && bun && kas; }
};
/// The Linux names of those files: "tui.js", "bun" (the bundled runtime, without ".exe") and "kas".
/// A program found through a symbolic link is also probed around the link's target.
KiroInstall detect_kiro_install(const std::filesystem::path& program);

}  // namespace mrm::agents::acp::runner
