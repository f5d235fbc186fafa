// Starts a page: hands the page's nonce to the style-injecting libraries first, then renders.
import { StrictMode, type ReactNode } from "react";
import { createRoot } from "react-dom/client";
import { installPageNonce } from "@/lib/nonce";
import "@/globals.css";

export function mountPage(page: ReactNode): void {
  installPageNonce();
  const root = document.getElementById("root");
  if (!root) throw new Error("the page has no #root element");
  createRoot(root).render(<StrictMode>{page}</StrictMode>);
}
