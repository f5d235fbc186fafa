import { getNonce } from "get-nonce";
import { describe, expect, it } from "vitest";
import { invoke, ListenerSet, open } from "@/lib/bridge";
import { installPageNonce } from "@/lib/nonce";
import { fakeBridge } from "./support/fakeBridge";

describe("the page nonce", () => {
  it("reaches the libraries that add style elements", () => {
    const doc = document.implementation.createHTMLDocument("page");
    const meta = doc.createElement("meta");
    meta.setAttribute("property", "csp-nonce");
    meta.setAttribute("nonce", "r4nd0m");
    doc.head.append(meta);
    expect(installPageNonce(doc)).toBe("r4nd0m");
    expect(getNonce()).toBe("r4nd0m");
  });

  it("is left alone on a page without one", () => {
    const doc = document.implementation.createHTMLDocument("page");
    expect(installPageNonce(doc)).toBeUndefined();
  });
});

describe("the page API", () => {
  it("sends a command's arguments as given and passes its error text on", async () => {
    fakeBridge.answer("set_audio_device", null);
    await invoke("set_audio_device", { deviceName: null });
    expect(fakeBridge.invokes).toEqual([{ command: "set_audio_device", args: { deviceName: null } }]);
    await expect(invoke("get_transcription_history")).rejects.toBe("Command get_transcription_history not found");
  });

  it("opens an address through the shell plug-in", async () => {
    fakeBridge.answer("plugin:shell|open", null);
    await open("https://example.com/changelog");
    expect(fakeBridge.calls("plugin:shell|open")).toEqual([
      { command: "plugin:shell|open", args: { path: "https://example.com/changelog", with: null } },
    ]);
  });

  it("removes listeners whose registration was still pending when it was disposed", async () => {
    const listeners = new ListenerSet();
    const seen: unknown[] = [];
    const registration = listeners.add("settings-changed", ({ payload }) => seen.push(payload));
    listeners.dispose();
    await registration;
    fakeBridge.emit("settings-changed", 1);
    expect(fakeBridge.listenerCount("settings-changed")).toBe(0);
    expect(seen).toEqual([]);
  });

  it("fails a call instead of throwing when the page has no bridge", async () => {
    const bridge = window.__TAVRIN__;
    window.__TAVRIN__ = undefined;
    try {
      await expect(invoke("get_settings")).rejects.toThrow("The native bridge is not available on this page");
    } finally {
      window.__TAVRIN__ = bridge;
    }
  });
});
