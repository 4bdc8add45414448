// Typed command calls: the name picks the argument shape and the answer's type from the generated
// bindings, so a page that passes a wrong or missing argument fails to compile.
import type { CommandArgs, CommandName, CommandResult } from "../bindings";
import type { Bridge } from "./types";

/** The argument list of a command: none at all for a command without parameters. */
export type ArgsList<K extends CommandName> =
  CommandArgs<K> extends Record<string, never> ? [args?: CommandArgs<K>] : [args: CommandArgs<K>];

/** Invokes `name` with its typed arguments; rejects with the command's error record or the shell's text. */
export function command<K extends CommandName>(
  bridge: Pick<Bridge, "invoke">,
  name: K,
  ...args: ArgsList<K>
): Promise<CommandResult<K>> {
  return bridge.invoke<CommandResult<K>>(name, args[0] as Record<string, unknown> | undefined);
}
