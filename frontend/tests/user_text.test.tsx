import { render } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { asSentence, breakable } from "@/lib/userText";

describe("native texts shown to the user", () => {
  it.each([
    ["failed to save store \"settings.json\": permission denied", "Failed to save store \"settings.json\": permission denied"],
    ["  disk full ", "Disk full"],
    ["Hotkey is already in use by another application.", "Hotkey is already in use by another application."],
    ["", ""],
    ["   ", ""],
  ])("%j opens as a sentence: %j", (text, sentence) => {
    expect(asSentence(text)).toBe(sentence);
  });

  it("lets a path wrap only after its separators, keeping every name whole", () => {
    const text = "Failed to write /home/ann/.local/share/com.tavrin.desktop/settings.json: read-only";
    const { container } = render(<p>{breakable(text)}</p>);
    const paragraph = container.querySelector("p")!;
    expect(paragraph.textContent).toBe(text);
    expect(paragraph.querySelectorAll("wbr")).toHaveLength(6);
    const pieces = [...paragraph.childNodes].filter((node) => node.nodeType === Node.TEXT_NODE).map((node) => node.textContent);
    expect(pieces).toEqual(["Failed to write /", "home/", "ann/", ".local/", "share/", "com.tavrin.desktop/", "settings.json: read-only"]);
  });

  it("leaves a text without separators as it is", () => {
    expect(breakable("Disk full")).toBe("Disk full");
  });
});
