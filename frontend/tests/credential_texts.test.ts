// The credential texts the pages show as sent are the native side's own: each one must still be
// what the native side sends, or the toast would fall back to its generic text.
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { isCredentialText, kCredentialTexts } from "@/lib/credentialTexts";

function nativeSources(folder: string): string[] {
  return readdirSync(folder, { withFileTypes: true }).flatMap((entry) => {
    const path = join(folder, entry.name);
    if (entry.isDirectory()) return nativeSources(path);
    return /\.(cpp|hpp)$/.test(entry.name) ? [readFileSync(path, "utf8")] : [];
  });
}

describe("credential texts", () => {
  const sources = nativeSources(join(import.meta.dirname, "../../src"));

  it.each(Object.entries(kCredentialTexts))("%s is sent by the native side as written", (_, text) => {
    expect(sources.some((source) => source.includes(JSON.stringify(text)))).toBe(true);
  });

  it("recognises only the whole texts", () => {
    for (const text of Object.values(kCredentialTexts)) expect(isCredentialText(text)).toBe(true);
    expect(isCredentialText("Session expired.")).toBe(false);
    expect(isCredentialText("")).toBe(false);
  });
});
