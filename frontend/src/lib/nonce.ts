// Styles added at run time (toasts, scroll lock) must carry the page's nonce: with a nonce in
// style-src the policy ignores 'unsafe-inline', and un-nonced style elements are refused.
import { setNonce } from "get-nonce";

/** The nonce the native asset server gave this page, from its csp-nonce meta tag. */
export function pageNonce(doc: Document = document): string | undefined {
  const meta = doc.querySelector<HTMLMetaElement>('meta[property="csp-nonce"]');
  // The nonce attribute is hidden from getAttribute once the policy applies; the property keeps it.
  const nonce = meta?.nonce || meta?.getAttribute("nonce") || "";
  return nonce ? nonce : undefined;
}

/** Hands the nonce to the libraries that inject style elements; answers it for the others. */
export function installPageNonce(doc: Document = document): string | undefined {
  const nonce = pageNonce(doc);
  if (nonce) setNonce(nonce);
  return nonce;
}
