export { StatusTable, type PersonaStatus, type StatusInput } from "./statusTable";
export { useStatus, REACTION_END_SLACK_MS } from "./useStatus";
