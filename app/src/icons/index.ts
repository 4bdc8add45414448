export { Icon, BrandMark, AgentBadge, agentBadges, badgeLetterPx, iconSizes, iconPixels } from "./Icon";
export type { IconProps, IconSize } from "./Icon";
export { glyphs, iconNames, isIconName, type IconName } from "./glyphs";
