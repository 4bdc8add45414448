// A `title` tooltip is drawn by the engine in a window of its own: the page cannot close it, and the
// web view may keep it up until the pointer moves, over the dialog or menu the click has just opened.
// So the title of a pressed control, and of whatever lies under the pointer when a modal opens, is
// taken away while it could still show; it comes back once the pointer has gone elsewhere, and for
// what lies behind a modal, once that has closed.

const aside = new Map<Element, string>();

function setAside(from: Element | null): void {
  for (let el = from; el; el = el.parentElement) {
    const title = el.getAttribute("title");
    if (title === null || title === "") continue;
    aside.set(el, title);
    el.removeAttribute("title");
  }
}

/** Puts back every title set aside on an element the pointer is no longer over (`at`: where it is);
 *  while a modal is open, only those inside it. */
function restore(doc: Document, at: Node | null): void {
  if (aside.size === 0) return;
  const modal = doc.querySelector("dialog[open][aria-modal='true']");
  for (const [el, title] of aside) {
    if ((at && el.contains(at)) || (modal && !modal.contains(el))) continue;
    aside.delete(el);
    // A title the page has set again since stays.
    if (el.isConnected && !el.hasAttribute("title")) el.setAttribute("title", title);
  }
}

function hovered(doc: Document): Element[] {
  try {
    return [...doc.querySelectorAll(":hover")];
  } catch {
    // An engine without `:hover` in selectors: a pressed control is still handled.
    return [];
  }
}

/** A modal is opening: no tooltip of the page behind it may stay up over it. */
export function hideTooltipsUnderPointer(doc: Document = document): void {
  for (const el of hovered(doc)) setAside(el);
}

/** Watches the page's presses and pointer; returns what removes the watch. */
export function installTooltipGuard(doc: Document = document): () => void {
  const onDown = (e: Event) => setAside(e.target instanceof Element ? e.target : null);
  const onOver = (e: Event) => restore(doc, e.target instanceof Node ? e.target : null);
  // A dialog closed while the pointer rests outside the control: its title comes back at once.
  const onClose = () => queueMicrotask(() => restore(doc, hovered(doc).at(-1) ?? null));
  doc.addEventListener("pointerdown", onDown, true);
  doc.addEventListener("pointerover", onOver, true);
  doc.addEventListener("close", onClose, true);
  return () => {
    doc.removeEventListener("pointerdown", onDown, true);
    doc.removeEventListener("pointerover", onOver, true);
    doc.removeEventListener("close", onClose, true);
  };
}
