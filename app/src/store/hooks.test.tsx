import { act, render } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { createSessionStore, initialSession, reduceEvent, useSession, useSessionShallow } from "./session";

describe("session selector hooks", () => {
  it("redraw only when the selected values change", () => {
    const store = createSessionStore(initialSession());
    let byIdentity = 0;
    let shallow = 0;
    function ByIdentity() {
      byIdentity++;
      return <span>{useSession((s) => s.phase, store)}</span>;
    }
    function Shallow() {
      shallow++;
      const { mic, mode } = useSessionShallow((s) => ({ mic: s.mic, mode: s.mode }), store);
      return <span>{`${mic}/${mode}`}</span>;
    }
    const view = render(
      <>
        <ByIdentity />
        <Shallow />
      </>,
    );
    const drawn = [byIdentity, shallow];
    // A change elsewhere in the record: neither redraws.
    act(() => store.setState(reduceEvent(store.getState(), { type: "banner", seq: 1, banner: null }, 0), true));
    expect([byIdentity, shallow]).toEqual(drawn);
    act(() => store.setState(reduceEvent(store.getState(), { type: "mic", seq: 2, mic: "muted" }, 0), true));
    expect(byIdentity).toBe(drawn[0]);
    expect(shallow).toBe(drawn[1] + 1);
    expect(view.container.textContent).toBe("splashmuted/handsfree");
  });
});
