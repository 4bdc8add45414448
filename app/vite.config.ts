import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import type { Plugin } from "vite";

const here = import.meta.dirname;

// Both page shells share the font faces of their splash; they are written once and inlined before
// Vite reads the pages, so the font files are bundled and renamed as for any inline style.
function splashFonts(): Plugin {
  const marker = "/* mrm:splash-fonts */";
  return {
    name: "mrm-splash-fonts",
    transformIndexHtml: {
      order: "pre",
      handler(html) {
        if (!html.includes(marker)) return html;
        const css = readFileSync(resolve(here, "splash-fonts.css"), "utf8").trimEnd().replace(/^/gm, "      ").trimStart();
        return html.replace(marker, css);
      },
    },
  };
}

// Two pages: the main window and the floating widget.
export default defineConfig({
  plugins: [splashFonts(), react(), tailwindcss()],
  base: "./",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    rollupOptions: {
      input: {
        index: resolve(here, "index.html"),
        widget: resolve(here, "widget.html"),
      },
    },
  },
});
