import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { PageErrorBoundary } from "@/components/ErrorBoundaries";
import { kSignedIn, kStored, openDashboard } from "./support/dashboard";
import { fakeBridge } from "./support/fakeBridge";
import { emit, settle } from "./support/pages";

const kPageEvents = [
  "settings-changed",
  "audio-device-changed",
  "mcp-credentials-changed",
  "tray-check-updates",
  "tray-action-error",
  "ai-access-required",
  "hotkey-registration-failed",
  "no-speech-detected",
];

describe("dashboard page", () => {
  it("shows nothing of the settings until the record is loaded", async () => {
    let deliver: (value: unknown) => void = () => {};
    const pending = new Promise((resolve) => (deliver = resolve));
    await openDashboard({ answers: () => fakeBridge.answer("get_settings", () => pending) });
    expect(screen.queryByText("Settings")).toBeNull();
    expect(screen.queryByText("Checking account status...")).toBeNull();
    await act(async () => deliver({ ...kStored }));
    await settle();
    expect(screen.getByRole("heading", { name: "Settings" })).toBeInTheDocument();
    expect(screen.getByText("Configure your recording preferences and app behavior")).toBeInTheDocument();
  });

  it("says what failed when the first load fails, and still hears the warnings sent to it", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const { notices } = await openDashboard({ answers: () => fakeBridge.fail("get_settings", "store is damaged") });
    expect(screen.queryByText("Settings")).toBeNull();
    const failure = screen.getByTestId("settings-load-failure");
    expect(failure).toHaveTextContent("Failed to load settings");
    expect(failure).toHaveTextContent("Store is damaged");
    expect(screen.getByRole("button", { name: "Retry" })).toBeEnabled();
    expect(fakeBridge.calls("dashboard_ready")).toHaveLength(1);
    emit("hotkey-registration-failed", null);
    emit("tray-action-error", "Tray broke");
    expect(notices.map((notice) => notice.title)).toEqual(["Hotkey Registration Failed", "Tray broke"]);
  });

  it("loads again on Retry and shows the settings once the load succeeds", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    await openDashboard({ answers: () => fakeBridge.fail("get_settings", "store is damaged") });
    fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    await settle();
    expect(fakeBridge.calls("get_settings")).toHaveLength(2);
    expect(screen.getByTestId("settings-load-failure")).toHaveTextContent("Store is damaged");

    fakeBridge.answer("get_settings", { ...kStored });
    fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    await settle();
    expect(screen.getByRole("heading", { name: "Settings" })).toBeInTheDocument();
    expect(screen.queryByTestId("settings-load-failure")).toBeNull();
  });

  it("tells the native side it is ready only after both of its listeners are registered", async () => {
    const seenWhenReady: number[] = [];
    await openDashboard({
      answers: () =>
        fakeBridge.answer("dashboard_ready", () => {
          seenWhenReady.push(
            fakeBridge.listenerCount("hotkey-registration-failed"),
            fakeBridge.listenerCount("no-speech-detected"),
          );
          return null;
        }),
    });
    expect(fakeBridge.calls("dashboard_ready")).toEqual([{ command: "dashboard_ready", args: {} }]);
    expect(seenWhenReady).toEqual([1, 1]);
  });

  it("shows the start-up hotkey failure that the native side sends again once the page is ready", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const payload = { hotkey: "CommandOrControl+Shift+Space", error: "already grabbed", suggestion: "Try Alt+Space" };
    const { notices } = await openDashboard({
      answers: () =>
        fakeBridge.answer("dashboard_ready", () => {
          fakeBridge.emit("hotkey-registration-failed", payload);
          return null;
        }),
    });
    expect(notices).toEqual([
      { kind: "error", title: "Hotkey Registration Failed", description: "Try Alt+Space", duration: 10000 },
    ]);
    expect(errors).toHaveBeenCalledWith("Hotkey registration failed:", payload);
    expect((await screen.findAllByText("Hotkey Registration Failed"))[0]).toBeVisible();
    expect(screen.getAllByText("Try Alt+Space")[0]).toBeVisible();
  });

  it("logs a failed listener registration and does not claim to be ready", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    await openDashboard({ answers: () => fakeBridge.failListen("hotkey-registration-failed") });
    expect(errors).toHaveBeenCalledWith("Failed to initialize settings tab:", "could not listen to hotkey-registration-failed");
    expect(fakeBridge.calls("dashboard_ready")).toEqual([]);
  });

  it("keeps working when the native side does not know it is ready", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const { notices } = await openDashboard({ answers: () => fakeBridge.fail("dashboard_ready", "Command dashboard_ready not found") });
    expect(errors).toHaveBeenCalledWith(expect.any(String), "Command dashboard_ready not found");
    emit("hotkey-registration-failed", null);
    expect(notices.map((notice) => notice.title)).toEqual(["Hotkey Registration Failed"]);
  });

  it("removes every listener when it goes away", async () => {
    const { unmount } = await openDashboard();
    for (const event of kPageEvents) expect(fakeBridge.listenerCount(event), event).toBe(1);
    unmount();
    await settle();
    for (const event of kPageEvents) expect(fakeBridge.listenerCount(event), event).toBe(0);
  });
});

describe("account status", () => {
  const kBanner = "Enable TavrinYix AI in your Tavrin workspace settings to access voice features.";
  const cases: { name: string; answer: () => void; banner: boolean }[] = [
    { name: "all three credentials", answer: () => fakeBridge.answer("get_auth_tokens", kSignedIn), banner: false },
    {
      name: "no business id needed",
      answer: () => fakeBridge.answer("get_auth_tokens", { ...kSignedIn, business_id: "b-9" }),
      banner: false,
    },
    { name: "four nulls", answer: () => fakeBridge.answer("get_auth_tokens", { access_token: null, user_id: null, business_domain: null, business_id: "b" }), banner: true },
    { name: "an empty domain", answer: () => fakeBridge.answer("get_auth_tokens", { ...kSignedIn, business_domain: "" }), banner: true },
    { name: "a missing user id", answer: () => fakeBridge.answer("get_auth_tokens", { ...kSignedIn, user_id: null }), banner: true },
    { name: "a null answer", answer: () => fakeBridge.answer("get_auth_tokens", null), banner: true },
    { name: "a failed call", answer: () => fakeBridge.fail("get_auth_tokens", "state unavailable"), banner: true },
  ];

  it.each(cases)("$name: banner $banner, recording cards shown", async ({ answer, banner }) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    await openDashboard({ answers: answer });
    expect(screen.queryByText(kBanner) !== null).toBe(banner);
    expect(screen.getByTestId("recording-card")).toBeInTheDocument();
    expect(screen.getByText("Voice Commands")).toBeInTheDocument();
    expect(screen.queryByText("Checking account status...")).toBeNull();
  });

  it("logs a failed check", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    await openDashboard({ answers: () => fakeBridge.fail("get_auth_tokens", "state unavailable") });
    expect(errors).toHaveBeenCalledWith("Failed to check auth status:", "state unavailable");
  });

  it("hides the recording cards while the check is pending", async () => {
    await openDashboard({ answers: () => fakeBridge.answer("get_auth_tokens", () => new Promise(() => {})) });
    expect(screen.getByText("Checking account status...")).toBeInTheDocument();
    expect(screen.queryByTestId("recording-card")).toBeNull();
    expect(screen.queryByText("Voice Commands")).toBeNull();
    expect(screen.getByText("Launch at Startup")).toBeInTheDocument();
  });

  it("follows the credential changes without a reload", async () => {
    await openDashboard({ auth: { access_token: null, user_id: null, business_domain: null, business_id: null } });
    expect(screen.getByText(kBanner)).toBeInTheDocument();
    emit("mcp-credentials-changed", true);
    expect(screen.queryByText(kBanner)).toBeNull();
    emit("mcp-credentials-changed", false);
    expect(screen.getByText(kBanner)).toBeInTheDocument();
    expect(fakeBridge.calls("get_auth_tokens")).toHaveLength(1);
    expect(fakeBridge.calls("get_settings")).toHaveLength(1);
  });

  it("a change announced while the first check runs outlives the check's older answer", async () => {
    let answer: (tokens: unknown) => void = () => {};
    await openDashboard({
      answers: () => fakeBridge.answer("get_auth_tokens", () => new Promise((resolve) => (answer = resolve))),
    });
    emit("mcp-credentials-changed", true);
    await act(async () => answer({ access_token: null, user_id: null, business_domain: null, business_id: null }));
    await settle();
    expect(screen.queryByText(kBanner)).toBeNull();
    expect(screen.getByTestId("recording-card")).toBeInTheDocument();
  });

  it("shows the voice command hint", async () => {
    await openDashboard();
    const card = screen.getByText("Voice Commands").closest("section")!;
    expect(card).toHaveTextContent(
      'Start your recording with "Hey Yix" to trigger actions. All other recordings are transcribed as text.',
    );
    expect(card.querySelector("kbd")).toHaveTextContent('"Hey Yix"');
  });
});

describe("notices sent to the dashboard", () => {
  const cases: { event: string; payload: unknown; notice: object; log?: [string, unknown] }[] = [
    {
      event: "tray-action-error",
      payload: "Failed to open Tavrin",
      notice: { kind: "error", title: "Failed to open Tavrin" },
      log: ["Tray action error:", "Failed to open Tavrin"],
    },
    { event: "ai-access-required", payload: "Your plan lacks AI", notice: { kind: "error", title: "Your plan lacks AI" } },
    {
      event: "ai-access-required",
      payload: "",
      notice: { kind: "error", title: "Enable AI in Tavrin Workspace to use voice features" },
    },
    {
      event: "ai-access-required",
      payload: null,
      notice: { kind: "error", title: "Enable AI in Tavrin Workspace to use voice features" },
    },
    {
      event: "hotkey-registration-failed",
      payload: null,
      notice: { kind: "error", title: "Hotkey Registration Failed", description: "The hotkey is in use by another application", duration: 10000 },
      log: ["Hotkey registration failed:", null],
    },
    {
      event: "hotkey-registration-failed",
      payload: { hotkey: "Alt+K", error: "grabbed" },
      notice: { kind: "error", title: "Hotkey Registration Failed", description: "The hotkey is in use by another application", duration: 10000 },
    },
    {
      event: "hotkey-registration-failed",
      payload: { hotkey: "Alt+K", error: "grabbed", suggestion: "Pick another" },
      notice: { kind: "error", title: "Hotkey Registration Failed", description: "Pick another", duration: 10000 },
    },
    {
      event: "no-speech-detected",
      payload: { severity: "error", title: "Microphone silent", message: "Check the cable" },
      notice: { kind: "error", title: "Microphone silent", description: "Check the cable", duration: 8000 },
      log: ["No speech detected:", { severity: "error", title: "Microphone silent", message: "Check the cable" }],
    },
    {
      event: "no-speech-detected",
      payload: { severity: "warning" },
      notice: { kind: "warning", title: "No Speech Detected", description: "Please check your microphone and speak clearly", duration: 5000 },
    },
    {
      event: "no-speech-detected",
      payload: null,
      notice: { kind: "warning", title: "No Speech Detected", description: "Please check your microphone and speak clearly", duration: 5000 },
    },
  ];

  it.each(cases)("$event with $payload", async ({ event, payload, notice, log }) => {
    const logged = [vi.spyOn(console, "error").mockImplementation(() => {}), vi.spyOn(console, "log").mockImplementation(() => {})];
    const { notices } = await openDashboard();
    emit(event, payload);
    expect(notices).toEqual([notice]);
    if (log) expect(logged.some((spy) => spy.mock.calls.some((call) => JSON.stringify(call) === JSON.stringify(log)))).toBe(true);
  });

  it("shows a sent notice in the toast host at the top centre", async () => {
    await openDashboard();
    emit("tray-action-error", "Could not open the dashboard");
    const shown = await screen.findByText("Could not open the dashboard");
    expect(shown.closest("[data-sonner-toaster]")).toHaveAttribute("data-y-position", "top");
    expect(shown.closest("[data-sonner-toaster]")).toHaveAttribute("data-x-position", "center");
  });

  it("gives each kind of notice its own colours and icon in the one toast host", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    await openDashboard({ answers: () => fakeBridge.fail("save_settings", "Failed to save settings: disk full") });
    emit("tray-action-error", "Could not change the microphone");
    fireEvent.click(screen.getByRole("radio", { name: "Push to Talk" }));
    await settle();
    fakeBridge.answer("save_settings", null);
    fireEvent.click(screen.getByRole("radio", { name: "Push to Talk" }));
    await settle();
    // The toaster mounts a new toast from a timer of its own, which settling does not wait for.
    await screen.findByText("Recording mode changed to Push-to-Talk");
    expect(document.querySelectorAll("[data-sonner-toaster]")).toHaveLength(1);
    const look = (text: string) => {
      const item = screen.getByText(text).closest("[data-sonner-toast]") as HTMLElement;
      const icon = item.querySelector("[data-icon] [data-testid]");
      return { type: item.dataset.type, richColors: item.dataset.richColors, icon: icon?.getAttribute("data-testid") };
    };
    const error = { type: "error", richColors: "true", icon: "toast-icon-error" };
    expect(look("Could not change the microphone")).toEqual(error);
    expect(look("Failed to change recording mode")).toEqual(error);
    expect(screen.getByText("Failed to save settings: disk full")).toBeInTheDocument();
    expect(look("Recording mode changed to Push-to-Talk")).toEqual({ type: "success", richColors: "true", icon: "toast-icon-success" });
  });
});

describe("error boundaries", () => {
  function Broken({ message }: { message?: string }): never {
    throw message === undefined ? "not an error object" : new Error(message);
  }

  it.each([
    { message: "store exploded", shown: "store exploded" },
    { message: "", shown: "An unexpected error occurred" },
    { message: undefined, shown: "An unexpected error occurred" },
  ])("the page's boundaries show '$shown' and log the failure", ({ message, shown }) => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    render(
      <PageErrorBoundary root>
        <Broken message={message} />
      </PageErrorBoundary>,
    );
    expect(screen.getByText("Something went wrong")).toBeInTheDocument();
    expect(screen.getByText(shown)).toBeInTheDocument();
    const logs = errors.mock.calls.map((call) => call[0]);
    expect(logs).toContain("Error caught by boundary:");
    expect(logs).toContain("Root error boundary caught:");
  });

  it("draws its content again on Try again", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    let broken = true;
    function Flaky() {
      if (broken) throw new Error("first draw failed");
      return <p>drawn</p>;
    }
    render(
      <PageErrorBoundary>
        <Flaky />
      </PageErrorBoundary>,
    );
    broken = false;
    fireEvent.click(screen.getByRole("button", { name: "Try again" }));
    expect(screen.getByText("drawn")).toBeInTheDocument();
  });

  it("a damaged settings record shows the settings page's own fallback, and Try Again draws it anew", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    await openDashboard({ settings: { hotkey: 42 as unknown as string } });
    expect(screen.getByText("Failed to check system permissions")).toBeInTheDocument();
    expect(errors.mock.calls.map((call) => call[0])).toContain("Permission component error:");
    fakeBridge.answer("get_settings", { ...kStored });
    emit("settings-changed");
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Try Again" }));
    await settle();
    expect(screen.getByRole("heading", { name: "Settings" })).toBeInTheDocument();
    expect(screen.getByTestId("recording-card")).toBeInTheDocument();
  });
});
