#pragma once
// The shared permission, work-step, agent and configuration records, under
// the names the conversation code uses.
#include "mrm/types/agent.hpp"
#include "mrm/types/ids.hpp"
#include "mrm/types/permission.hpp"
#include "mrm/types/ui/config.hpp"
#include "mrm/types/ui/state.hpp"
#include "mrm/types/work.hpp"

namespace mrm::conv {

using types::permission::PermChoice;
using types::permission::PermissionRequest;
using types::permission::PermOption;
using types::permission::PermOptionKind;
using types::permission::ResolvedOption;
namespace choice = types::permission::choice;

using types::ids::PermKey;

using types::work::StepDiff;
using types::work::StepKind;
using types::work::StepLocation;
using types::work::StepStatus;
using types::work::WorkStep;

using types::agent::ConnectorKind;
using types::ui::AgentBrand;
using types::ui::AgentConfigKind;
using types::ui::AgentConfigOption;
using types::ui::AgentConfigValue;

}  // namespace mrm::conv
