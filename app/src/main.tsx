import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { ModeSwitch } from "./ModeSwitch";

const root = document.getElementById("root");
if (root) {
  createRoot(root).render(
    <StrictMode>
      <ModeSwitch />
    </StrictMode>,
  );
}
