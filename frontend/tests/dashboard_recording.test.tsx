import { act, fireEvent, screen, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { kStored, microphoneButton, openDashboard } from "./support/dashboard";
import { fakeBridge } from "./support/fakeBridge";
import { sendKeys, type KeyStep } from "./support/keys";
import { emit, settle } from "./support/pages";
import "./support/layoutStubs";

const kAltK: KeyStep[] = [
  ["down", "Control", "ControlLeft", { ctrl: true }],
  ["down", "Alt", "AltLeft", { ctrl: true, alt: true }],
  ["down", "k", "KeyK", { ctrl: true, alt: true }],
  ["up", "k", "KeyK", { ctrl: true, alt: true }],
];

async function recordHotkey(keys: KeyStep[] = kAltK) {
  fireEvent.click(screen.getByTitle("Change hotkey"));
  sendKeys(keys);
  fireEvent.click(screen.getByTitle("Save hotkey"));
  await settle();
}

function displayedCaps() {
  return [...screen.getByTestId("key-caps").querySelectorAll("kbd")].map((cap) => cap.textContent);
}

describe("recording mode", () => {
  const modeLine = (pushToTalk: boolean) =>
    pushToTalk ? "Hold the hotkey to record, release to stop" : "Press the hotkey to start/stop recording";

  function expectLabels(pushToTalk: boolean) {
    expect(screen.getByText(modeLine(pushToTalk))).toBeInTheDocument();
    expect(screen.getByText(pushToTalk ? "Push-to-Talk Key" : "Toggle Hotkey")).toBeInTheDocument();
    expect(screen.getByText(pushToTalk ? "Hold this key to record" : "Toggle this key to start/stop record")).toBeInTheDocument();
    expect(screen.getByRole("radio", { name: pushToTalk ? "Push to Talk" : "Toggle" })).toHaveAttribute("data-state", "on");
  }

  it.each([
    { stored: "toggle", pushToTalk: false },
    { stored: "push_to_talk", pushToTalk: true },
    { stored: undefined, pushToTalk: false },
  ])("shows the stored mode $stored", async ({ stored, pushToTalk }) => {
    await openDashboard({ settings: { recording_mode: stored as never } });
    expectLabels(pushToTalk);
  });

  it.each([
    { from: "toggle", choose: "Push to Talk", saved: "push_to_talk", toast: "Recording mode changed to Push-to-Talk" },
    { from: "push_to_talk", choose: "Toggle", saved: "toggle", toast: "Recording mode changed to Toggle" },
  ])("choosing $choose saves the whole record, then tells and relabels", async ({ from, choose, saved, toast }) => {
    const { notices } = await openDashboard({ settings: { recording_mode: from as never } });
    fireEvent.click(screen.getByRole("radio", { name: choose }));
    await settle();
    expect(fakeBridge.calls("save_settings")).toEqual([
      { command: "save_settings", args: { settings: { ...kStored, recording_mode: saved } } },
    ]);
    expect(notices).toEqual([{ kind: "success", title: toast }]);
    expectLabels(saved === "push_to_talk");
  });

  it("choosing the shown mode again does nothing", async () => {
    const { notices } = await openDashboard();
    fireEvent.click(screen.getByRole("radio", { name: "Toggle" }));
    await settle();
    expect(fakeBridge.calls("save_settings")).toEqual([]);
    expect(notices).toEqual([]);
    expectLabels(false);
  });

  it("a failed save tells the native side's reason and keeps showing the stored mode", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const { notices } = await openDashboard({
      answers: () => fakeBridge.fail("save_settings", "Failed to save settings: disk full"),
    });
    fireEvent.click(screen.getByRole("radio", { name: "Push to Talk" }));
    await settle();
    expect(notices).toEqual([
      { kind: "error", title: "Failed to change recording mode", description: "Failed to save settings: disk full" },
    ]);
    expect(errors).toHaveBeenCalledWith("Failed to update settings:", "Failed to save settings: disk full");
    expectLabels(false);
    // The stored mode, not the refused one, is what the next choice starts from.
    fakeBridge.answer("save_settings", null);
    fireEvent.click(screen.getByRole("radio", { name: "Push to Talk" }));
    await settle();
    expect(fakeBridge.calls("save_settings").at(-1)?.args).toEqual({ settings: { ...kStored, recording_mode: "push_to_talk" } });
    expectLabels(true);
  });
});

describe("a record changed elsewhere", () => {
  // What onboarding leaves behind while the dashboard is hidden.
  const changedElsewhere = { hotkey: "CommandOrControl+Alt+K", onboarding_completed: true };
  const reloads: [string, () => void][] = [
    ["settings-changed", () => emit("settings-changed")],
    ["the window shown", () => act(() => void document.dispatchEvent(new Event("visibilitychange")))],
    ["the window focused", () => act(() => void window.dispatchEvent(new Event("focus")))],
  ];

  it.each(reloads)("after %s is shown, and a mode change keeps it", async (_, reload) => {
    vi.spyOn(console, "log").mockImplementation(() => {});
    await openDashboard({ settings: { onboarding_completed: false } });
    expect(displayedCaps()).toEqual(["Ctrl", "Shift", "Space"]);
    fakeBridge.answer("get_settings", () => ({ ...kStored, ...changedElsewhere }));
    reload();
    await settle();
    expect(displayedCaps()).toEqual(["Ctrl", "Alt", "k"]);

    fireEvent.click(screen.getByRole("radio", { name: "Push to Talk" }));
    await settle();
    expect(fakeBridge.calls("save_settings").map((call) => call.args)).toEqual([
      { settings: { ...kStored, ...changedElsewhere, recording_mode: "push_to_talk" } },
    ]);
  });
});

describe("hotkey row", () => {
  it("shows the stored hotkey as key caps", async () => {
    await openDashboard();
    expect(displayedCaps()).toEqual(["Ctrl", "Shift", "Space"]);
  });

  it("shows 'Click to set' for an empty hotkey", async () => {
    await openDashboard({ settings: { hotkey: "" } });
    expect(screen.getByText("Click to set")).toBeInTheDocument();
  });

  it("registers a recorded hotkey, then saves it, then tells", async () => {
    const { notices } = await openDashboard();
    await recordHotkey();
    expect(fakeBridge.calls("set_global_shortcut")).toEqual([
      { command: "set_global_shortcut", args: { shortcut: "CommandOrControl+Alt+K" } },
    ]);
    const order = fakeBridge.invokes.map((call) => call.command).filter((name) => name === "set_global_shortcut" || name === "save_settings");
    expect(order).toEqual(["set_global_shortcut", "save_settings"]);
    expect(fakeBridge.calls("save_settings")[0].args).toEqual({ settings: { ...kStored, hotkey: "CommandOrControl+Alt+K" } });
    expect(notices).toEqual([{ kind: "success", title: "Hotkey updated successfully!" }]);
    expect(displayedCaps()).toEqual(["Ctrl", "Alt", "k"]);
  });

  // After a failure the row shows the hotkey that works: the one the native side reads back.
  const failures: {
    name: string;
    fail: () => void;
    notice: { kind: "error"; title: string; description?: string };
    saved: boolean;
    logged: unknown;
    live: Partial<typeof kStored>;
    caps: string[];
  }[] = [
    {
      name: "a refusal by the native side",
      fail: () => fakeBridge.fail("set_global_shortcut", "Hotkey 'CommandOrControl+Alt+K' is already in use"),
      notice: { kind: "error", title: "Hotkey 'CommandOrControl+Alt+K' is already in use" },
      saved: false,
      logged: "Hotkey 'CommandOrControl+Alt+K' is already in use",
      live: {},
      caps: ["Ctrl", "Shift", "Space"],
    },
    {
      name: "a refusal without a text",
      fail: () => fakeBridge.fail("set_global_shortcut", ""),
      notice: { kind: "error", title: "Failed to update hotkey. Please try a different combination." },
      saved: false,
      logged: "",
      live: {},
      caps: ["Ctrl", "Shift", "Space"],
    },
    {
      name: "a hotkey that could not be stored",
      fail: () =>
        fakeBridge.fail("set_global_shortcut", "The new hotkey could not be saved, so the previous hotkey is still in use."),
      notice: { kind: "error", title: "The new hotkey could not be saved, so the previous hotkey is still in use." },
      saved: false,
      logged: "The new hotkey could not be saved, so the previous hotkey is still in use.",
      live: {},
      caps: ["Ctrl", "Shift", "Space"],
    },
    {
      // The native side has already stored and registered the new hotkey; only the whole
      // record failed to save.
      name: "a failed save after the registration",
      fail: () => fakeBridge.fail("save_settings", "failed to save store \"settings.json\": disk full"),
      notice: { kind: "error", title: "Failed to save settings", description: "Failed to save store \"settings.json\": disk full" },
      saved: true,
      logged: "failed to save store \"settings.json\": disk full",
      live: { hotkey: "CommandOrControl+Alt+K" },
      caps: ["Ctrl", "Alt", "k"],
    },
  ];

  it.each(failures)("$name shows the error and the hotkey that is live", async ({ fail, notice, saved, logged, live, caps }) => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const { notices } = await openDashboard({ answers: fail });
    fakeBridge.answer("get_settings", () => ({ ...kStored, ...live }));
    const loadsBefore = fakeBridge.calls("get_settings").length;
    await recordHotkey();
    expect(notices).toEqual([notice]);
    expect(errors).toHaveBeenCalledWith("Failed to update hotkey:", logged);
    expect(fakeBridge.calls("save_settings")).toHaveLength(saved ? 1 : 0);
    expect(fakeBridge.calls("get_settings").length).toBeGreaterThan(loadsBefore);
    expect(screen.queryByTestId("hotkey-box")).toBeNull();
    expect(displayedCaps()).toEqual(caps);
  });
});

describe("microphone picker", () => {
  it.each([
    { selected: null, devices: ["USB Headset"], shown: "Default" },
    { selected: "USB Headset", devices: ["Built-in", "USB Headset"], shown: "USB Headset" },
    { selected: "Old Webcam", devices: ["USB Headset"], shown: "Old Webcam (Not Available)" },
    { selected: "Old Webcam", devices: [], shown: "Old Webcam (Not Available)" },
  ])("shows $shown for $selected among $devices", async ({ selected, devices, shown }) => {
    await openDashboard({ settings: { selected_microphone: selected }, devices });
    expect(microphoneButton()).toHaveTextContent(shown);
    expect(microphoneButton()).toBeEnabled();
  });

  it("is disabled while the list loads and logs the list", async () => {
    const logs = vi.spyOn(console, "log").mockImplementation(() => {});
    let deliver: (list: string[]) => void = () => {};
    await openDashboard({
      answers: () => fakeBridge.answer("get_audio_devices", () => new Promise((resolve) => (deliver = resolve))),
    });
    expect(microphoneButton()).toBeDisabled();
    deliver(["USB Headset"]);
    await settle();
    expect(microphoneButton()).toBeEnabled();
    expect(logs).toHaveBeenCalledWith("Fetched audio devices:", ["USB Headset"]);
  });

  it("keeps a stored device that is not connected, says the default is used meanwhile, once, and changes nothing", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const { notices } = await openDashboard({
      settings: { selected_microphone: "Old Webcam" },
      devices: ["USB Headset"],
    });
    expect(notices).toEqual([
      { kind: "info", title: "Old Webcam is not connected: the default microphone is used until it is back" },
    ]);
    expect(fakeBridge.calls("set_audio_device")).toEqual([]);
    expect(fakeBridge.calls("save_settings")).toEqual([]);
    emit("settings-changed");
    await settle();
    expect(notices).toHaveLength(1);
    expect(microphoneButton()).toHaveTextContent("Old Webcam (Not Available)");
  });

  it.each([
    { name: "an empty list", answer: () => fakeBridge.answer("get_audio_devices", []), notices: [] },
    {
      name: "a failed list",
      answer: () => fakeBridge.fail("get_audio_devices", "no audio host"),
      notices: [{ kind: "error", title: "Failed to load audio devices" }],
    },
  ])("with $name nothing is reset", async ({ answer, notices: expected }) => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const { notices } = await openDashboard({ settings: { selected_microphone: "Old Webcam" }, answers: answer });
    expect(notices).toEqual(expected);
    expect(fakeBridge.calls("set_audio_device")).toEqual([]);
    if (expected.length) expect(errors).toHaveBeenCalledWith("Failed to fetch audio devices:", "no audio host");
    expect(fakeBridge.calls("get_audio_devices")).toHaveLength(1);
  });

  function openPicker() {
    fireEvent.click(microphoneButton());
    return screen.getByRole("listbox");
  }

  const entryNames = (list: HTMLElement) => within(list).queryAllByRole("option").map((option) => option.textContent);

  it("lists Default and every device in the order received, with a mark on the current one", async () => {
    await openDashboard({ settings: { selected_microphone: "USB Headset" }, devices: ["Zed Mic", "USB Headset", "Array"] });
    const list = openPicker();
    expect(entryNames(list)).toEqual(["Default", "Zed Mic", "USB Headset", "Array"]);
    const current = within(list).getAllByRole("option").filter((option) => option.dataset.current === "true");
    expect(current.map((option) => option.textContent)).toEqual(["USB Headset"]);
    expect(screen.getByPlaceholderText("Search microphone...")).toBeInTheDocument();
  });

  it("filters as the user types and says when nothing matches", async () => {
    await openDashboard({ devices: ["USB Headset", "Built-in Microphone"] });
    const list = openPicker();
    fireEvent.change(screen.getByPlaceholderText("Search microphone..."), { target: { value: "usb" } });
    expect(entryNames(list)).toEqual(["USB Headset"]);
    fireEvent.change(screen.getByPlaceholderText("Search microphone..."), { target: { value: "bluetooth" } });
    expect(entryNames(list)).toEqual([]);
    expect(screen.getByText("No microphone found.")).toBeInTheDocument();
  });

  it.each([
    { entry: "USB Headset", deviceName: "USB Headset", toast: "Microphone changed to: USB Headset", log: "USB Headset" },
    { entry: "Default", deviceName: null, toast: "Microphone changed to: Default", log: "Default" },
  ])("choosing $entry sets it on the native side and does not save the record", async ({ entry, deviceName, toast, log }) => {
    const logs = vi.spyOn(console, "log").mockImplementation(() => {});
    const { notices } = await openDashboard({ settings: { selected_microphone: "Built-in Microphone" } });
    const list = openPicker();
    fireEvent.click(within(list).getByText(entry));
    await settle();
    expect(screen.queryByRole("listbox")).toBeNull();
    expect(fakeBridge.calls("set_audio_device")).toEqual([{ command: "set_audio_device", args: { deviceName } }]);
    expect(fakeBridge.calls("save_settings")).toEqual([]);
    expect(notices).toEqual([{ kind: "success", title: toast }]);
    expect(logs).toHaveBeenCalledWith("Selecting microphone: ", log);
    expect(logs).toHaveBeenCalledWith("Setting microphone to: ", log);
  });

  it("lists the microphones again when the native side says they changed", async () => {
    vi.spyOn(console, "log").mockImplementation(() => {});
    await openDashboard({ settings: { selected_microphone: "Webcam" }, devices: ["USB Headset"] });
    expect(microphoneButton()).toHaveTextContent("Webcam (Not Available)");
    fakeBridge.answer("get_audio_devices", ["USB Headset", "Webcam"]);
    emit("audio-devices-changed");
    await settle();
    expect(fakeBridge.calls("get_audio_devices")).toHaveLength(2);
    expect(microphoneButton()).toHaveTextContent("Webcam");
    expect(microphoneButton()).not.toHaveTextContent("Not Available");
    expect(entryNames(openPicker())).toEqual(["Default", "USB Headset", "Webcam"]);
  });

  it("shows the stored choice after the native side announces it", async () => {
    await openDashboard();
    fireEvent.click(within(openPicker()).getByText("USB Headset"));
    await settle();
    fakeBridge.answer("get_settings", { ...kStored, selected_microphone: "USB Headset" });
    emit("audio-device-changed");
    await settle();
    expect(microphoneButton()).toHaveTextContent("USB Headset");
  });

  it("a failed change shows the error", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const { notices } = await openDashboard({ answers: () => fakeBridge.fail("set_audio_device", "device vanished") });
    fireEvent.click(within(openPicker()).getByText("USB Headset"));
    await settle();
    expect(notices).toEqual([{ kind: "error", title: "Failed to change microphone", description: "Device vanished" }]);
    expect(errors).toHaveBeenCalledWith("Failed to set microphone:", "device vanished");
  });
});

describe("language and hints", () => {
  it.each([
    { language: "en", shown: "English (en)" },
    { language: "de", shown: "de" },
    { language: undefined, shown: "en" },
  ])("language $language reads $shown", async ({ language, shown }) => {
    await openDashboard({ settings: { language: language as string } });
    expect(screen.getByTestId("language")).toHaveTextContent(new RegExp(`^${shown.replace(/[()]/g, "\\$&")}$`));
    expect(screen.getByText("Supports English spoken text")).toBeInTheDocument();
  });

  it("shows the cancel hint and leaves out the macOS accessibility note", async () => {
    await openDashboard({ answers: () => fakeBridge.answer("check_accessibility_permission", false) });
    const hint = screen.getByText("ESC").parentElement!;
    expect(hint).toHaveTextContent("Press ESC twice while recording to cancel");
    expect(screen.queryByText("Accessibility permission required")).toBeNull();
    expect(screen.queryByText("Permissions")).toBeNull();
  });
});
