/// <reference types="vitest/config" />
import { resolve } from "node:path";
import tailwindcss from "@tailwindcss/vite";
import react from "@vitejs/plugin-react";
import { defineConfig, type Plugin } from "vite";

const here = import.meta.dirname;

// The native asset server swaps this placeholder for a fresh nonce in every page it serves;
// Vite writes it on the tags it generates and into the page's csp-nonce meta tag.
// (External scripts need no nonce: 'self' admits them.)
const styleNoncePlaceholder = "__CSP_STYLE_NONCE__";

// Sonner adds its stylesheet as a style element when it loads; the pages' policy refuses that
// element, so the bundled copy (globals.css) takes its place and the injection is left out.
function sonnerStylesFromBundle(): Plugin {
  return {
    name: "sonner-styles-from-bundle",
    enforce: "pre",
    transform(code, id) {
      if (!/[\\/]node_modules[\\/]sonner[\\/]dist[\\/]index\.m?js$/.test(id)) return null;
      const patched = code.replace(/^__insertCSS\(.*\);?$/m, "");
      if (patched === code) this.error("sonner no longer injects its styles with __insertCSS");
      return { code: patched, map: null };
    },
  };
}

export default defineConfig({
  plugins: [sonnerStylesFromBundle(), react(), tailwindcss()],
  resolve: { alias: { "@": resolve(here, "src") } },
  html: { cspNonce: styleNoncePlaceholder },
  build: {
    outDir: process.env.TAVRIN_FRONTEND_OUT ?? resolve(here, "dist"),
    emptyOutDir: true,
    // Everything is served from the binary: no inlined data URLs, no source maps.
    assetsInlineLimit: 0,
    sourcemap: false,
    rollupOptions: {
      input: {
        main: resolve(here, "index.html"),
        onboarding: resolve(here, "onboarding.html"),
        pill: resolve(here, "pill.html"),
        toast: resolve(here, "toast.html"),
      },
    },
  },
  test: {
    environment: "jsdom",
    // Each file still gets a fresh context of its own, in worker threads of one process: half
    // the CPU of a process per worker, most of which went to starting Node and jsdom.
    pool: "vmThreads",
    globals: true,
    setupFiles: ["tests/setup.ts"],
    include: ["tests/**/*.test.{ts,tsx}"],
    css: false,
    restoreMocks: true,
    testTimeout: 20000,
  },
});
