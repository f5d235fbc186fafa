import { act, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { Toaster } from "@/components/ui/toaster";
import { SettingsProvider, type Settings } from "@/contexts/SettingsContext";
import { platformReady } from "@/lib/platform";
import { OnboardingWizard } from "@/onboarding/OnboardingWizard";
import { deferred } from "./support/deferred";
import { fakeBridge } from "./support/fakeBridge";
import { ctrl, sendKeys } from "./support/keys";
import { emit, settle } from "./support/pages";

const stored: Settings = {
  hotkey: "CommandOrControl+Alt+J",
  recording_mode: "toggle",
  selected_microphone: "USB Headset",
  language: "en",
  launch_at_startup: false,
  onboarding_completed: false,
  check_updates_automatically: true,
  theme: "system",
};

function answerNative(settings: Partial<Settings> | "fails" = stored) {
  if (settings === "fails") fakeBridge.fail("get_settings", "store is damaged");
  else fakeBridge.answer("get_settings", () => ({ ...settings }));
  fakeBridge.answer("set_global_shortcut", null);
  fakeBridge.answer("save_settings", null);
  fakeBridge.answer("complete_onboarding", null);
}

async function openWizard() {
  await platformReady;
  const onComplete = vi.fn();
  render(
    <SettingsProvider>
      <OnboardingWizard onComplete={onComplete} />
      <Toaster position="top-center" />
    </SettingsProvider>,
  );
  await settle();
  return { onComplete, user: userEvent.setup() };
}

const button = (name: string) => screen.getByRole("button", { name });
const step = () => screen.getByTestId(/^step-/).dataset.testid;
const recorderCaps = () => [...screen.getByTestId("hotkey-recorder").querySelectorAll("kbd")].map((cap) => cap.textContent);

async function toFeatures(user: ReturnType<typeof userEvent.setup>) {
  await user.click(button("Get Started"));
  expect(step()).toBe("step-features");
}

beforeEach(() => {
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "log").mockImplementation(() => {});
});

describe("onboarding wizard", () => {
  it("welcomes with the four cards and Get Started", async () => {
    answerNative();
    await openWizard();
    expect(step()).toBe("step-welcome");
    const welcome = screen.getByTestId("step-welcome");
    expect(within(welcome).getByRole("heading", { level: 1 })).toHaveTextContent("Welcome to Tavrin");
    expect(within(welcome).getByText(/replaces your stack of separate tools/)).toBeInTheDocument();
    expect(within(welcome).getAllByRole("heading", { level: 2 }).map((title) => title.textContent)).toEqual([
      "Unified App",
      "Automation",
      "Meet Yix",
      "Natural Interaction",
    ]);
    expect(within(welcome).queryByRole("button", { name: /Back/ })).toBeNull();
    expect(button("Get Started")).toBeEnabled();
  });

  it("shows the hotkey step with the stored hotkey and its texts", async () => {
    answerNative();
    const { user } = await openWizard();
    await toFeatures(user);
    const features = screen.getByTestId("step-features");
    expect(within(features).getByText("Recording Hotkey")).toBeInTheDocument();
    expect(within(features).getByText("Double tap ESC to cancel recording")).toBeInTheDocument();
    expect(within(features).getByText(/say "Hey Yix"/)).toBeInTheDocument();
    expect(within(features).getByText("Voice-to-Text")).toBeInTheDocument();
    expect(within(features).getByText("Turn your voice into polished replies, emails and notes across any app.")).toBeInTheDocument();
    expect(within(features).getByText("Voice-to-Action")).toBeInTheDocument();
    expect(
      within(features).getByText('Say "Hey Yix" and ask it to create invoices, send messages, and schedule meetings.'),
    ).toBeInTheDocument();
    expect(recorderCaps()).toEqual(["Ctrl", "Alt", "j"]);
    // Nothing is registered or saved before Continue.
    expect(fakeBridge.calls("set_global_shortcut")).toEqual([]);
    expect(fakeBridge.calls("save_settings")).toEqual([]);
  });

  it.each([
    { why: "the stored hotkey", settings: stored as Partial<Settings>, hotkey: "CommandOrControl+Alt+J" },
    { why: "the default without a stored one", settings: { ...stored, hotkey: "" }, hotkey: "CommandOrControl+Shift+Space" },
  ])("Continue untouched registers and saves $why, then all set", async ({ settings, hotkey }) => {
    answerNative(settings);
    const { user } = await openWizard();
    await toFeatures(user);
    await user.click(button("Continue"));
    await settle();
    expect(fakeBridge.calls("set_global_shortcut")).toEqual([{ command: "set_global_shortcut", args: { shortcut: hotkey } }]);
    expect(fakeBridge.calls("save_settings")).toEqual([
      { command: "save_settings", args: { settings: { ...settings, hotkey, onboarding_completed: true } } },
    ]);
    const order = fakeBridge.invokes.map((call) => call.command).filter((name) => name !== "get_settings");
    expect(order.slice(-2)).toEqual(["set_global_shortcut", "save_settings"]);
    expect(step()).toBe("step-success");
    expect(screen.getByRole("heading", { name: "You're all set!" })).toBeInTheDocument();
  });

  it("without loaded settings registers the default hotkey, saves nothing and moves on", async () => {
    answerNative("fails");
    const { user } = await openWizard();
    await toFeatures(user);
    expect(recorderCaps()).toEqual(["Ctrl", "Shift", "Space"]);
    await user.click(button("Continue"));
    await settle();
    expect(fakeBridge.calls("set_global_shortcut")[0].args).toEqual({ shortcut: "CommandOrControl+Shift+Space" });
    expect(fakeBridge.calls("save_settings")).toEqual([]);
    expect(step()).toBe("step-success");
  });

  // Another window may change the record while the wizard is open (the dashboard, the tray):
  // the wizard's copy follows, so its own save never puts an older value back.
  const reloads: [string, () => void][] = [
    ["settings-changed", () => emit("settings-changed")],
    ["the window shown", () => act(() => void document.dispatchEvent(new Event("visibilitychange")))],
    ["the window focused", () => act(() => void window.dispatchEvent(new Event("focus")))],
  ];

  it.each(reloads)("after %s the field and the saved record are the current ones", async (_, reload) => {
    answerNative();
    const { user } = await openWizard();
    fakeBridge.answer("get_settings", { ...stored, hotkey: "CommandOrControl+Alt+Q", recording_mode: "push_to_talk" });
    reload();
    await settle();
    await toFeatures(user);
    expect(recorderCaps()).toEqual(["Ctrl", "Alt", "q"]);
    await user.click(button("Continue"));
    await settle();
    expect(fakeBridge.calls("set_global_shortcut")[0].args).toEqual({ shortcut: "CommandOrControl+Alt+Q" });
    expect(fakeBridge.calls("save_settings")[0].args.settings).toEqual({
      ...stored,
      hotkey: "CommandOrControl+Alt+Q",
      recording_mode: "push_to_talk",
      onboarding_completed: true,
    });
  });

  it("keeps the hotkey the user picked when the record is reloaded", async () => {
    answerNative();
    const { user } = await openWizard();
    await toFeatures(user);
    await user.click(button("Change hotkey"));
    act(() =>
      sendKeys([
        ctrl(),
        ["down", "Alt", "AltLeft", { ctrl: true, alt: true }],
        ["down", "k", "KeyK", { ctrl: true, alt: true }],
        ["up", "k", "KeyK", { ctrl: true, alt: true }],
      ]),
    );
    await user.click(button("Save hotkey"));
    fakeBridge.answer("get_settings", { ...stored, hotkey: "CommandOrControl+Alt+Q" });
    emit("settings-changed");
    await settle();
    expect(recorderCaps()).toEqual(["Ctrl", "Alt", "k"]);
  });

  it("goes back to the live hotkey when the picked one is refused", async () => {
    answerNative();
    fakeBridge.fail("set_global_shortcut", "Hotkey is already in use by another application. Please choose a different combination.");
    const { user } = await openWizard();
    await toFeatures(user);
    await user.click(button("Change hotkey"));
    act(() =>
      sendKeys([
        ctrl(),
        ["down", "Alt", "AltLeft", { ctrl: true, alt: true }],
        ["down", "k", "KeyK", { ctrl: true, alt: true }],
        ["up", "k", "KeyK", { ctrl: true, alt: true }],
      ]),
    );
    await user.click(button("Save hotkey"));
    await user.click(button("Continue"));
    await settle();
    expect(step()).toBe("step-features");
    expect(recorderCaps()).toEqual(["Ctrl", "Alt", "j"]);
    expect(fakeBridge.calls("save_settings")).toEqual([]);
  });

  it("records a new hotkey; Back and Continue wait while the recorder edits", async () => {
    answerNative();
    const { user } = await openWizard();
    await toFeatures(user);
    await user.click(button("Change hotkey"));
    expect(button("Back")).toBeDisabled();
    expect(button("Continue")).toBeDisabled();
    act(() =>
      sendKeys([
        ctrl(),
        ["down", "Alt", "AltLeft", { ctrl: true, alt: true }],
        ["down", "k", "KeyK", { ctrl: true, alt: true }],
        ["up", "k", "KeyK", { ctrl: true, alt: true }],
      ]),
    );
    await user.click(button("Save hotkey"));
    expect(button("Continue")).toBeEnabled();
    expect(recorderCaps()).toEqual(["Ctrl", "Alt", "k"]);
    await user.click(button("Continue"));
    await settle();
    expect(fakeBridge.calls("set_global_shortcut")[0].args).toEqual({ shortcut: "CommandOrControl+Alt+K" });
    expect(fakeBridge.calls("save_settings")[0].args.settings).toMatchObject({
      hotkey: "CommandOrControl+Alt+K",
      onboarding_completed: true,
    });
  });

  it("Back returns to the welcome without saving; going on again keeps the hotkey", async () => {
    answerNative();
    const { user } = await openWizard();
    await toFeatures(user);
    await user.click(button("Back"));
    expect(step()).toBe("step-welcome");
    expect(fakeBridge.calls("set_global_shortcut")).toEqual([]);
    await toFeatures(user);
    expect(recorderCaps()).toEqual(["Ctrl", "Alt", "j"]);
  });

  it.each([
    {
      why: "a refused hotkey shows the refusal",
      fail: "set_global_shortcut",
      error: "Hotkey 'CommandOrControl+Alt+J' is already in use by another application",
      toast: "Hotkey 'CommandOrControl+Alt+J' is already in use by another application",
      saved: 0,
    },
    { why: "an empty refusal shows the fixed text", fail: "set_global_shortcut", error: "", toast: "Failed to save settings. Please try again.", saved: 0 },
    { why: "a failed save shows its text", fail: "save_settings", error: "Failed to save settings: disk full", toast: "Failed to save settings: disk full", saved: 1 },
  ])("$why and stays on the step", async ({ fail, error, toast, saved }) => {
    answerNative();
    fakeBridge.fail(fail, error);
    const { user } = await openWizard();
    await toFeatures(user);
    await user.click(button("Continue"));
    expect(await screen.findByText(toast)).toBeInTheDocument();
    expect(console.error).toHaveBeenCalledWith("Failed to save settings:", error);
    expect(fakeBridge.calls("save_settings")).toHaveLength(saved);
    expect(step()).toBe("step-features");
    expect(button("Continue")).toBeEnabled();
  });

  it("Go to dashboard completes the onboarding and leaves the rest to the native side", async () => {
    answerNative();
    const { user, onComplete } = await openWizard();
    await toFeatures(user);
    await user.click(button("Continue"));
    await settle();
    const completed = deferred<null>();
    fakeBridge.answer("complete_onboarding", () => completed.promise);
    await user.click(button("Go to dashboard"));
    expect(fakeBridge.calls("complete_onboarding")).toEqual([{ command: "complete_onboarding", args: {} }]);
    expect(onComplete).not.toHaveBeenCalled();
    completed.resolve(null);
    await waitFor(() => expect(onComplete).toHaveBeenCalledOnce());
  });

  it("a failed completion shows the error toast, stays, and can be tried again", async () => {
    answerNative();
    fakeBridge.fail("complete_onboarding", "Failed to build tray menu: no tray");
    const { user, onComplete } = await openWizard();
    await toFeatures(user);
    await user.click(button("Continue"));
    await settle();
    await user.click(button("Go to dashboard"));
    expect(await screen.findByText("Failed to complete setup. Please try again.")).toBeInTheDocument();
    expect(console.error).toHaveBeenCalledWith("Failed to complete onboarding:", "Failed to build tray menu: no tray");
    expect(step()).toBe("step-success");
    expect(onComplete).not.toHaveBeenCalled();

    fakeBridge.answer("complete_onboarding", null);
    await user.click(button("Go to dashboard"));
    await waitFor(() => expect(onComplete).toHaveBeenCalledOnce());
    expect(fakeBridge.calls("complete_onboarding")).toHaveLength(2);
  });
});
