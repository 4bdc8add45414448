import { describe, expect, it, vi } from "vitest";
import { fireEvent, render } from "@testing-library/react";
import { ModeSwitch } from "./ModeSwitch";

describe("ModeSwitch", () => {
  it("toggles between the two input modes and reports each change", () => {
    const onChange = vi.fn();
    const { getByTestId } = render(<ModeSwitch onChange={onChange} />);
    const button = getByTestId("mode-switch");
    expect(button.textContent).toBe("Hands-free");
    fireEvent.click(button);
    expect(button.textContent).toBe("Push to talk");
    expect(button.getAttribute("aria-pressed")).toBe("true");
    fireEvent.click(button);
    expect(onChange.mock.calls).toEqual([["ptt"], ["handsfree"]]);
  });
});
