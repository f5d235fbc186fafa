import { act, render, renderHook, screen, waitFor } from "@testing-library/react";
import type { ReactNode } from "react";
import { describe, expect, it, vi } from "vitest";
import { SettingsProvider, useSettings, type Settings } from "@/contexts/SettingsContext";
import { deferred } from "./support/deferred";
import { fakeBridge } from "./support/fakeBridge";

const stored: Settings = {
  hotkey: "CommandOrControl+Shift+Space",
  recording_mode: "toggle",
  selected_microphone: null,
  language: "en",
  launch_at_startup: false,
  onboarding_completed: true,
  check_updates_automatically: true,
  use_different_ptt_key: false,
  ptt_hotkey: null,
  theme: "system",
};

const wrapper = ({ children }: { children: ReactNode }) => <SettingsProvider>{children}</SettingsProvider>;

async function loadedProvider() {
  fakeBridge.answer("get_settings", () => ({ ...stored }));
  fakeBridge.answer("save_settings", null);
  const hook = renderHook(() => useSettings(), { wrapper });
  await waitFor(() => expect(hook.result.current.settings).not.toBeNull());
  await waitFor(() => expect(fakeBridge.listenerCount("settings-changed")).toBe(1));
  return hook;
}

describe("SettingsProvider", () => {
  it("loads the record once and is loading until then", async () => {
    fakeBridge.answer("get_settings", stored);
    const { result } = renderHook(() => useSettings(), { wrapper });
    expect(result.current.isLoading).toBe(true);
    expect(result.current.settings).toBeNull();
    await waitFor(() => expect(result.current.isLoading).toBe(false));
    expect(result.current.settings).toEqual(stored);
    expect(fakeBridge.calls("get_settings")).toEqual([{ command: "get_settings", args: {} }]);
  });

  it("sends nothing when asked to update before a load has succeeded", async () => {
    fakeBridge.fail("get_settings", "store is damaged");
    vi.spyOn(console, "error").mockImplementation(() => {});
    const { result } = renderHook(() => useSettings(), { wrapper });
    await waitFor(() => expect(result.current.isLoading).toBe(false));
    await act(() => result.current.updateSettings({ hotkey: "Alt+K" }));
    expect(fakeBridge.calls("save_settings")).toEqual([]);
    expect(result.current.settings).toBeNull();
  });

  it("reports a failed load with the fixed message and keeps the previous record", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const { result } = await loadedProvider();
    fakeBridge.fail("get_settings", "store is damaged");
    await act(() => result.current.refreshSettings());
    expect(result.current.error?.message).toBe("Failed to load settings");
    expect(result.current.settings).toEqual(stored);
    expect(result.current.isLoading).toBe(false);
    expect(errors).toHaveBeenCalledWith("Failed to load settings:", result.current.error);
  });

  it("saves the whole merged record and keeps it without loading again", async () => {
    const { result } = await loadedProvider();
    await act(() => result.current.updateSettings({ recording_mode: "push_to_talk" }));
    expect(fakeBridge.calls("save_settings")).toEqual([
      { command: "save_settings", args: { settings: { ...stored, recording_mode: "push_to_talk" } } },
    ]);
    expect(result.current.settings?.recording_mode).toBe("push_to_talk");
    expect(result.current.settings?.theme).toBe("system");
    expect(fakeBridge.calls("get_settings")).toHaveLength(1);
  });

  it("passes a failed save on and keeps the record it had", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const { result } = await loadedProvider();
    fakeBridge.fail("save_settings", "Failed to save settings: disk full");
    await act(() =>
      expect(result.current.updateSettings({ hotkey: "Alt+K" })).rejects.toBe("Failed to save settings: disk full"),
    );
    expect(result.current.settings).toEqual(stored);
    expect(errors).toHaveBeenCalledWith("Failed to update settings:", "Failed to save settings: disk full");
  });

  it.each([["settings-changed"], ["audio-device-changed"]])("loads again on %s", async (event) => {
    vi.spyOn(console, "log").mockImplementation(() => {});
    const { result } = await loadedProvider();
    fakeBridge.answer("get_settings", { ...stored, selected_microphone: "USB Headset" });
    act(() => fakeBridge.emit(event));
    await waitFor(() => expect(result.current.settings?.selected_microphone).toBe("USB Headset"));
    expect(fakeBridge.calls("get_settings")).toHaveLength(2);
  });

  const shows: [string, () => void][] = [
    ["its window is shown", () => document.dispatchEvent(new Event("visibilitychange"))],
    ["its window gets the focus", () => window.dispatchEvent(new Event("focus"))],
  ];

  it.each(shows)("loads again when %s", async (_, show) => {
    const { result } = await loadedProvider();
    fakeBridge.answer("get_settings", { ...stored, hotkey: "CommandOrControl+Alt+K" });
    act(show);
    await waitFor(() => expect(result.current.settings?.hotkey).toBe("CommandOrControl+Alt+K"));
    expect(fakeBridge.calls("get_settings")).toHaveLength(2);
  });

  it("does not load while its window is hidden", async () => {
    await loadedProvider();
    const visibility = vi.spyOn(document, "visibilityState", "get").mockReturnValue("hidden");
    act(() => void document.dispatchEvent(new Event("visibilitychange")));
    await act(async () => {});
    expect(fakeBridge.calls("get_settings")).toHaveLength(1);
    visibility.mockRestore();
  });

  it("merges an update into the record of a load still on its way", async () => {
    const { result } = await loadedProvider();
    const changed = deferred<Settings>();
    fakeBridge.answer("get_settings", () => changed.promise);
    act(() => fakeBridge.emit("settings-changed"));
    let update: Promise<void> = Promise.resolve();
    act(() => {
      update = result.current.updateSettings({ recording_mode: "push_to_talk" });
    });
    await act(async () => changed.resolve({ ...stored, hotkey: "CommandOrControl+Alt+K", onboarding_completed: true }));
    await act(() => update);
    expect(fakeBridge.calls("save_settings")).toEqual([
      {
        command: "save_settings",
        args: { settings: { ...stored, hotkey: "CommandOrControl+Alt+K", onboarding_completed: true, recording_mode: "push_to_talk" } },
      },
    ]);
  });

  it("stops following both events when it goes away", async () => {
    const { unmount } = await loadedProvider();
    expect(fakeBridge.listenerCount("audio-device-changed")).toBe(1);
    unmount();
    await waitFor(() => expect(fakeBridge.listenerCount("settings-changed")).toBe(0));
    expect(fakeBridge.listenerCount("audio-device-changed")).toBe(0);
    window.dispatchEvent(new Event("focus"));
    document.dispatchEvent(new Event("visibilitychange"));
    expect(fakeBridge.calls("get_settings")).toHaveLength(1);
  });

  it("fails outside a provider with its text", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    function Reader() {
      useSettings();
      return null;
    }
    expect(() => render(<Reader />)).toThrow("useSettings must be used within a SettingsProvider");
    expect(screen.queryByText(/./)).toBeNull();
  });
});
