import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import type { Plugin } from "vite";
import { dropPropertiesFallback } from "./src/styles/propertiesFallback.ts";

const here = import.meta.dirname;

// Both page shells carry the font faces of the widget's splash (the main page's first screen uses
// them too); they are written once and inlined before Vite reads the pages, so the font files are
// bundled and renamed as for any inline style.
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

// Each page's entry imports its page module dynamically, so that the module's style sheets do not
// hold the splash back; the browser would then fetch the module and its imports only once the entry
// has run. Listing them in the page lets it fetch them while the entry loads (nothing is applied
// or run before the entry asks for it).
function preloadPageModules(): Plugin {
  return {
    name: "mrm-preload-page-modules",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler(html, ctx) {
        const { bundle, chunk } = ctx;
        if (!bundle || !chunk) return html;
        const scripts = new Set<string>();
        const styles = new Set<string>();
        const walk = (name: string) => {
          const c = bundle[name];
          if (!c || c.type !== "chunk" || scripts.has(name)) return;
          scripts.add(name);
          c.viteMetadata?.importedCss.forEach((css) => styles.add(css));
          c.imports.forEach(walk);
        };
        chunk.dynamicImports.forEach(walk);
        const link = (rel: string, file: string, as?: string) => ({
          tag: "link",
          attrs: { rel, href: `./${file}`, crossorigin: true, ...(as ? { as } : {}) },
          injectTo: "head" as const,
        });
        return {
          html,
          tags: [
            ...[...scripts].filter((f) => !html.includes(f)).map((f) => link("modulepreload", f)),
            ...[...styles].filter((f) => !html.includes(f)).map((f) => link("preload", f, "style")),
          ],
        };
      },
    },
  };
}

// Tailwind's `@property` fallback is left out of the built style sheets (see propertiesFallback.ts).
function noPropertiesFallback(): Plugin {
  return {
    name: "mrm-no-properties-fallback",
    apply: "build",
    enforce: "post",
    generateBundle(_options, bundle) {
      for (const file of Object.values(bundle)) {
        if (file.type === "asset" && file.fileName.endsWith(".css") && typeof file.source === "string") file.source = dropPropertiesFallback(file.source);
      }
    },
  };
}

// Two pages: the main window and the floating widget.
export default defineConfig({
  plugins: [splashFonts(), react(), tailwindcss(), preloadPageModules(), noPropertiesFallback()],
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
