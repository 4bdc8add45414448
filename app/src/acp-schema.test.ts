// Every message our ACP client sent to the fake agent in the driver's wire test (a fixture the C++
// test keeps current) must validate against the protocol's published JSON schema.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { resolve } from "node:path";
import Ajv2020 from "ajv/dist/2020";
import { describe, expect, it } from "vitest";

const require = createRequire(import.meta.url);
const schema = JSON.parse(
  readFileSync(require.resolve("@agentclientprotocol/sdk/schema/v1/schema.json"), "utf8"),
);
const messages: Record<string, unknown>[] = readFileSync(
  resolve(import.meta.dirname, "../../testdata/acp/client-messages.jsonl"),
  "utf8",
)
  .split("\n")
  .filter((l) => l.trim() !== "")
  .map((l) => JSON.parse(l));

const ajv = new Ajv2020({ strict: false, allErrors: true });
// The schema's numeric formats (from its Rust source): integers of a width, and floats.
for (const f of ["int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64"])
  ajv.addFormat(f, { type: "number", validate: (n: number) => Number.isInteger(n) });
for (const f of ["float", "double"]) ajv.addFormat(f, { type: "number", validate: () => true });
ajv.addSchema(schema, "acp");
const clientBranch = (schema.anyOf as { title?: string }[]).findIndex((b) => b.title === "Client");
const asClient = ajv.getSchema(`acp#/anyOf/${clientBranch}`)!;

// The params of each method we send, checked against that method's own definition.
const paramsDef: Record<string, string> = {
  initialize: "InitializeRequest",
  "session/new": "NewSessionRequest",
  "session/load": "LoadSessionRequest",
  "session/prompt": "PromptRequest",
  "session/cancel": "CancelNotification",
  "session/close": "CloseSessionRequest",
  "session/set_mode": "SetSessionModeRequest",
  "session/set_config_option": "SetSessionConfigOptionRequest",
};

describe("ACP client messages", () => {
  it("the fixture holds the conversation", () => {
    expect(messages.map((m) => m.method ?? "response")).toContain("session/prompt");
  });

  it.each(messages.map((m, i) => [i, (m.method as string) ?? "response", m] as const))(
    "message %i (%s) is a valid client message",
    (_i, method, message) => {
      expect(asClient(message), JSON.stringify(asClient.errors)).toBe(true);
      const def = paramsDef[method];
      if (method !== "response") expect(def, `no definition known for ${method}`).toBeDefined();
      if (def) {
        const check = ajv.getSchema(`acp#/$defs/${def}`)!;
        expect(check(message.params), JSON.stringify(check.errors)).toBe(true);
      }
    },
  );

  it("answers to permission requests are permission responses", () => {
    const check = ajv.getSchema("acp#/$defs/RequestPermissionResponse")!;
    for (const m of messages.filter((m) => "result" in m)) {
      expect(check(m.result), JSON.stringify(check.errors)).toBe(true);
    }
  });
});
