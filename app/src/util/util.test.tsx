import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { act } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { codeSpans } from "./codeSpans";
import { demoParam } from "./demoParam";
import {
  DIALOG_CLOSE_MS,
  ModalDialog,
  ModalDialogContent,
  ModalDialogDescription,
  ModalDialogFooter,
  ModalDialogHeader,
  ModalDialogTitle,
} from "./ModalDialog";
import { folderBaseName } from "./paths";
import { hiddenSides, useScrollEdges } from "./scrollEdges";
import { installTooltipGuard } from "./tooltips";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("folderBaseName", () => {
  it.each([
    ["/home/ana/code/murmel", "murmel"],
    ["/home/ana/code/murmel/", "murmel"],
    ["/home//ana///web", "web"],
    ["~/proj", "proj"],
    ["relative/dir", "dir"],
    ["single", "single"],
    ["C:\\Users\\ana\\proj\\", "proj"],
    ["/", "/"],
    ["///", "///"],
    ["", ""],
  ])("%j → %j", (path, want) => {
    expect(folderBaseName(path)).toBe(want);
  });
});

const show = (runs: ReturnType<typeof codeSpans>) => runs.map((r) => (r.code ? `[${r.text}]` : r.text)).join("");

describe("codeSpans", () => {
  it.each([
    ["Read src/app.ts or a / b", [], "Read [src/app.ts] or a / b"],
    ["use 3.5 now", ["3.5"], "use 3.5 now"],
    ["Edit package.json and README.md", [], "Edit [package.json] and [README.md]"],
    ["Open C:\\work\\x.txt", [], "Open [C:\\work\\x.txt]"],
    ["Run npm test now", ["npm test"], "Run [npm test] now"],
    ["Run npm test now", ["npm"], "Run [npm] test now"],
    ["a b", ["a"], "a b"],
    ["Run ls -la ~/ now", ["ls -la ~/"], "Run [ls -la ~/] now"],
    ["version 1.2.3 out", [], "version 1.2.3 out"],
    ["see ./scripts/test", [], "see [./scripts/test]"],
    ["", [], ""],
  ] as [string, string[], string][])("%j with %j", (text, literals, want) => {
    expect(show(codeSpans(text, literals))).toBe(want);
  });

  it("takes the longest literal first", () => {
    expect(show(codeSpans("run cargo test --all", ["cargo test", "cargo test --all"]))).toBe(
      "run [cargo test --all]",
    );
  });

  it("matches a literal with pattern characters verbatim", () => {
    // Unescaped, these would be a broken pattern or would match other text.
    expect(show(codeSpans("Run echo (a+b)* now", ["echo (a+b)*"]))).toBe("Run [echo (a+b)*] now");
    expect(show(codeSpans("Run grep [x now", ["grep [x"]))).toBe("Run [grep [x] now");
    expect(show(codeSpans("say a.c and abc", ["a.c"]))).toBe("say [a.c] and abc");
    expect(show(codeSpans("cost $5 ^up", ["$5 ^up"]))).toBe("cost [$5 ^up]");
  });

  it("alternates plain and code runs without empty runs", () => {
    const runs = codeSpans("src/a.ts", []);
    expect(runs).toEqual([{ code: true, text: "src/a.ts" }]);
  });
});

describe("demoParam", () => {
  it.each([
    ["fake", "?fake=demo&step=2", "step", "2"],
    ["fake", "?fake=demo", "step", null],
    ["fake", "?tab=", "tab", ""],
    ["real", "?fake=demo&step=2", "step", null],
  ])("%s bridge, %s, %s → %j", (kind, search, name, want) => {
    expect(demoParam(kind, name, search)).toBe(want);
  });
});

function Harness({ start = true }: { start?: boolean }) {
  const [open, setOpen] = useState(start);
  return (
    <>
      <button onClick={() => setOpen(true)}>opener</button>
      <ModalDialog open={open} onOpenChange={setOpen}>
        <ModalDialogContent>
          <ModalDialogHeader>
            <ModalDialogTitle>Preview</ModalDialogTitle>
            <ModalDialogDescription>A past session</ModalDialogDescription>
          </ModalDialogHeader>
          <input aria-label="inside" />
          <ModalDialogFooter showCloseButton />
        </ModalDialogContent>
      </ModalDialog>
    </>
  );
}

describe("ModalDialog", () => {
  it("is a modal named and described by its title and description", () => {
    render(<Harness />);
    const dialog = screen.getByRole("dialog", { hidden: true });
    const title = screen.getByText("Preview");
    expect(dialog.getAttribute("aria-labelledby")).toBe(title.id);
    expect(dialog.getAttribute("aria-describedby")).toBe(screen.getByText("A past session").id);
    expect(dialog.getAttribute("aria-modal")).toBe("true");
    expect(dialog.parentElement).toBe(document.body);
  });

  it.each([
    ["the corner close button", () => fireEvent.click(screen.getAllByText("Close")[0].closest("button")!)],
    ["the footer close button", () => fireEvent.click(screen.getAllByText("Close")[1])],
    ["Esc", () => fireEvent(screen.getByRole("dialog", { hidden: true }), new Event("cancel", { cancelable: true }))],
    ["a press outside the content", () => fireEvent.mouseDown(screen.getByRole("dialog", { hidden: true }))],
  ])("closes on %s, plays its closing animation, then returns focus", (_, close) => {
    vi.useFakeTimers();
    render(<Harness start={false} />);
    const opener = screen.getByText("opener");
    opener.focus();
    fireEvent.click(opener);
    const node = screen.getByRole("dialog", { hidden: true });
    expect(node.dataset.state).toBe("open");
    close();
    expect(screen.getByRole("dialog", { hidden: true })).toBe(node);
    expect(node.dataset.state).toBe("closed");
    act(() => vi.advanceTimersByTime(DIALOG_CLOSE_MS));
    expect(screen.queryByRole("dialog", { hidden: true })).toBeNull();
    expect(document.activeElement).toBe(opener);
  });

  it("stays open on a press inside the content", () => {
    render(<Harness />);
    fireEvent.mouseDown(screen.getByLabelText("inside"));
    expect(screen.queryByRole("dialog", { hidden: true })).not.toBeNull();
  });
});

describe("scroll edges", () => {
  const box = (scrollLeft: number, scrollTop: number, clientWidth = 100, clientHeight = 50, scrollWidth = 300, scrollHeight = 50) => ({
    scrollLeft,
    scrollTop,
    clientWidth,
    clientHeight,
    scrollWidth,
    scrollHeight,
  });
  it.each([
    ["all of it shows", box(0, 0, 100, 50, 100, 50), ""],
    ["at the start of a wide box", box(0, 0), "right"],
    ["in between", box(100, 0), "left right"],
    ["at its end", box(200, 0), "left"],
    ["within a pixel of its end (a zoomed page)", box(199.4, 0), "left"],
    ["a tall box, scrolled halfway", box(0, 40, 100, 50, 100, 140), "top bottom"],
    ["a right-to-left box scrolled from its start", box(-100, 0), "left right"],
  ])("%s", (_, el, sides) => {
    expect(hiddenSides(el)).toBe(sides);
  });

  it("marks the box on its scroll events and stops when it goes away", () => {
    function Box() {
      const ref = useScrollEdges<HTMLDivElement>();
      return <div ref={ref} data-testid="box" />;
    }
    const { unmount } = render(<Box />);
    const el = screen.getByTestId("box");
    expect(el.hasAttribute("data-more")).toBe(false);
    const set = (left: number) => {
      for (const [k, v] of Object.entries(box(left, 0))) Object.defineProperty(el, k, { configurable: true, writable: true, value: v });
    };
    set(0);
    fireEvent.scroll(el);
    expect(el.getAttribute("data-more")).toBe("right");
    set(200);
    fireEvent.scroll(el);
    expect(el.getAttribute("data-more")).toBe("left");
    unmount();
    set(0);
    fireEvent.scroll(el);
    expect(el.getAttribute("data-more")).toBe("left");
  });
});

describe("tooltip guard", () => {
  // A row whose button opens a dialog, a button elsewhere, and the dialog with a titled control.
  function fixture() {
    document.body.innerHTML = `
      <ul><li title="the row"><button id="row" title="Inspect"><span id="inner">Rate limiting</span></button></li></ul>
      <button id="other">Other</button>
      <dialog id="dlg" aria-modal="true"><span id="hint" title="IDE hint">Voice in IDE</span><button id="resume">Resume</button></dialog>`;
    const $ = (id: string) => document.getElementById(id)!;
    const fire = (type: string, id: string) => $(id).dispatchEvent(new Event(type, { bubbles: true }));
    return { $, fire, stop: installTooltipGuard(document) };
  }
  const titles = ($: (id: string) => HTMLElement) => [$("row").getAttribute("title"), $("row").parentElement!.getAttribute("title"), $("hint").getAttribute("title")];

  it.each([
    // [what, steps, the titles of the row's button, its list item and the dialog's hint after them]
    ["a press takes the titles of the control and its ancestors away", [["pointerdown", "inner"]], [null, null, "IDE hint"]],
    ["the pointer still on the control keeps them away", [["pointerdown", "inner"], ["pointerover", "inner"]], [null, null, "IDE hint"]],
    ["the pointer elsewhere brings them back", [["pointerdown", "inner"], ["pointerover", "other"]], ["Inspect", "the row", "IDE hint"]],
    ["while a modal is open they stay away", [["pointerdown", "inner"], ["open", "dlg"], ["pointerover", "resume"]], [null, null, "IDE hint"]],
    ["a control inside the open modal has its title back once left", [["open", "dlg"], ["pointerdown", "hint"], ["pointerover", "resume"]], ["Inspect", "the row", "IDE hint"]],
    ["the modal closed, they come back", [["pointerdown", "inner"], ["open", "dlg"], ["pointerover", "resume"], ["shut", "dlg"], ["pointerover", "other"]], ["Inspect", "the row", "IDE hint"]],
  ])("%s", (_, steps, want) => {
    const { $, fire, stop } = fixture();
    for (const [type, id] of steps) {
      if (type === "open") $(id).setAttribute("open", "");
      else if (type === "shut") ($(id).removeAttribute("open"), fire("close", id));
      else fire(type, id);
    }
    expect(titles($)).toEqual(want);
    stop();
  });

  it("keeps a title the page has set again meanwhile", () => {
    const { $, fire, stop } = fixture();
    fire("pointerdown", "inner");
    $("row").setAttribute("title", "Inspect again");
    fire("pointerover", "other");
    expect($("row").getAttribute("title")).toBe("Inspect again");
    stop();
  });
});
