import { act, fireEvent, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { kResetQuestion } from "@/dashboard/ResetOptions";
import { kJustUpdatedVersionKey, kUpdateCheckSpacingMs, UpdateService } from "@/update/updateService";
import { kStored, openDashboard } from "./support/dashboard";
import { fakeBridge } from "./support/fakeBridge";
import { advance, emit, settle } from "./support/pages";

const startupSwitch = () => screen.getByRole("switch", { name: "Launch at Startup" });

describe("launch at startup", () => {
  it.each([
    { enabled: true, checked: "checked" },
    { enabled: false, checked: "unchecked" },
  ])("shows the login entry's state ($enabled)", async ({ enabled, checked }) => {
    await openDashboard({ answers: () => fakeBridge.answer("plugin:autostart|is_enabled", enabled) });
    expect(startupSwitch()).toHaveAttribute("data-state", checked);
    expect(screen.getByText("Automatically start Tavrin when you log in")).toBeInTheDocument();
  });

  it("stays off when the state cannot be read", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    await openDashboard({ answers: () => fakeBridge.fail("plugin:autostart|is_enabled", "no autostart folder") });
    expect(startupSwitch()).toHaveAttribute("data-state", "unchecked");
    expect(errors).toHaveBeenCalledWith("Failed to check autostart status:", "no autostart folder");
  });

  it.each([
    { from: false, command: "plugin:autostart|enable", to: true },
    { from: true, command: "plugin:autostart|disable", to: false },
  ])("turning it switches the entry first, then saves $to", async ({ from, command, to }) => {
    let finish: () => void = () => {};
    const { notices } = await openDashboard({
      answers: () => {
        fakeBridge.answer("plugin:autostart|is_enabled", from);
        fakeBridge.answer(command, () => new Promise<void>((resolve) => (finish = resolve)));
      },
    });
    fireEvent.click(startupSwitch());
    await settle();
    expect(startupSwitch()).toBeDisabled();
    fireEvent.click(startupSwitch());
    await act(async () => finish());
    await settle();
    expect(fakeBridge.calls(command)).toHaveLength(1);
    expect(fakeBridge.calls("save_settings")).toEqual([
      { command: "save_settings", args: { settings: { ...kStored, launch_at_startup: to } } },
    ]);
    expect(startupSwitch()).toHaveAttribute("data-state", to ? "checked" : "unchecked");
    expect(startupSwitch()).toBeEnabled();
    expect(notices).toEqual([]);
  });

  it.each([
    // A reason the native side words in lower case is told as a sentence.
    { name: "the entry cannot be made", fail: "plugin:autostart|enable", error: "read-only folder", shown: "Read-only folder", saves: 0, undone: 0 },
    {
      name: "the setting cannot be saved",
      fail: "save_settings",
      error: "Failed to save settings: disk full",
      shown: "Failed to save settings: disk full",
      saves: 1,
      undone: 1,
    },
  ])("when $name the switch and the entry show the stored state, and the user is told why", async ({ fail, error, shown, saves, undone }) => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const { notices } = await openDashboard({
      answers: () => {
        fakeBridge.answer("plugin:autostart|enable", null);
        fakeBridge.answer("plugin:autostart|disable", null);
        fakeBridge.fail(fail, error);
      },
    });
    fireEvent.click(startupSwitch());
    await settle();
    expect(startupSwitch()).toHaveAttribute("data-state", "unchecked");
    expect(startupSwitch()).toBeEnabled();
    expect(errors).toHaveBeenCalledWith("Failed to toggle autostart:", error);
    expect(fakeBridge.calls("save_settings")).toHaveLength(saves);
    // The entry made before the save failed is taken away again.
    expect(fakeBridge.calls("plugin:autostart|disable")).toHaveLength(undone);
    expect(notices).toEqual([{ kind: "error", title: "Failed to change start at login", description: shown }]);
  });
});

describe("about", () => {
  it.each([
    { name: "the running version", answer: () => fakeBridge.answer("plugin:app|version", "1.4.2"), badge: "v1.4.2" },
    { name: "Unknown when it cannot be read", answer: () => fakeBridge.fail("plugin:app|version", "no package info"), badge: "vUnknown" },
    { name: "Loading... until it is known", answer: () => fakeBridge.answer("plugin:app|version", () => new Promise(() => {})), badge: "vLoading..." },
  ])("shows $name", async ({ answer, badge }) => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    await openDashboard({ answers: answer });
    expect(screen.getByTestId("version")).toHaveTextContent(badge);
    if (badge === "vUnknown") expect(errors).toHaveBeenCalledWith("Failed to get app version:", "no package info");
  });

  const kUpdate = { rid: 7, version: "1.1.0", currentVersion: "1.0.3", body: "Faster uploads" };
  const checks: { name: string; outcome: () => Promise<unknown>; notices: object[]; dialog: boolean; log?: unknown }[] = [
    {
      name: "no update",
      outcome: async () => null,
      notices: [{ kind: "success", title: "You're on the latest version!" }],
      dialog: false,
    },
    { name: "an update (the dialog opens)", outcome: async () => kUpdate, notices: [], dialog: true },
    {
      name: "a failed check",
      outcome: () => Promise.reject("network down"),
      notices: [{ kind: "error", title: "Failed to check for updates", description: "network down" }],
      dialog: false,
      log: "network down",
    },
    {
      name: "an update that cannot install",
      outcome: () => Promise.reject("update 1.1.0 cannot be installed: the program's folder is not writable"),
      notices: [
        {
          kind: "error",
          title: "Failed to check for updates",
          description: "update 1.1.0 cannot be installed: the program's folder is not writable",
        },
      ],
      dialog: false,
      log: "update 1.1.0 cannot be installed: the program's folder is not writable",
    },
  ];

  // Automatic checks are off here, so each plug-in check is the one asked for.
  const kManualOnly = { check_updates_automatically: false };

  it.each(checks)("Check for Updates with $name", async ({ outcome, notices: expected, dialog, log }) => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    let release: () => void = () => {};
    const gate = new Promise<void>((resolve) => (release = resolve));
    const { notices } = await openDashboard({
      settings: kManualOnly,
      answers: () => fakeBridge.answer("plugin:updater|check", () => gate.then(outcome)),
    });
    fireEvent.click(screen.getByRole("button", { name: "Check for Updates" }));
    await settle();
    const running = screen.getByRole("button", { name: "Checking..." });
    expect(running).toBeDisabled();
    expect(running.querySelector("svg")).toHaveClass("animate-spin");
    await act(async () => release());
    await settle();
    // An open dialog hides the page from the accessibility tree.
    expect(screen.getByRole("button", { name: "Check for Updates", hidden: true })).toBeEnabled();
    expect(fakeBridge.calls("plugin:updater|check")).toHaveLength(1);
    expect(notices).toEqual(expected);
    expect(screen.queryByText("Update Available") !== null).toBe(dialog);
    if (log) expect(errors).toHaveBeenCalledWith("Failed to check for updates:", log);
  });

  it.each(checks)("the tray's check with $name", async ({ outcome, notices: expected, dialog, log }) => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const { notices } = await openDashboard({
      settings: kManualOnly,
      answers: () => fakeBridge.answer("plugin:updater|check", outcome),
    });
    emit("tray-check-updates");
    await settle();
    expect(fakeBridge.calls("plugin:updater|check")).toHaveLength(1);
    expect(notices).toEqual(expected);
    expect(screen.queryByText("Update Available") !== null).toBe(dialog);
    if (log) expect(errors).toHaveBeenCalledWith("Manual update check failed:", log);
  });

  it("an update found brings the hidden dashboard to the front with the dialog over the page", async () => {
    await openDashboard({ settings: kManualOnly, answers: () => fakeBridge.answer("plugin:updater|check", kUpdate) });
    emit("tray-check-updates");
    await settle();
    expect(fakeBridge.calls("plugin:window|show")).toEqual([{ command: "plugin:window|show", args: { label: "dashboard" } }]);
    expect(fakeBridge.calls("plugin:window|set_focus")).toHaveLength(1);
    const dialog = screen.getByRole("dialog");
    expect(dialog).toHaveTextContent("v1.1.0");
    expect(screen.getByRole("heading", { name: "Settings", hidden: true })).toBeInTheDocument();
  });
});

describe("the update service and the settings", () => {
  afterEach(() => void vi.useRealTimers());

  it("is started with each loaded record, after stopping the previous timer", async () => {
    const service = UpdateService.getInstance();
    const steps: string[] = [];
    vi.spyOn(service, "dispose").mockImplementation(() => void steps.push("dispose"));
    vi.spyOn(service, "initialize").mockImplementation(async (settings) => {
      steps.push(`initialize ${settings?.check_updates_automatically}`);
    });
    await openDashboard();
    expect(steps).toEqual(["dispose", "initialize true"]);
    fakeBridge.answer("get_settings", { ...kStored, check_updates_automatically: false });
    emit("settings-changed");
    await settle();
    expect(steps).toEqual(["dispose", "initialize true", "dispose", "initialize false"]);
  });

  it("checks at once on the first start, then daily, and stops when the setting goes off", async () => {
    vi.useFakeTimers();
    await openDashboard();
    expect(fakeBridge.calls("plugin:updater|check")).toHaveLength(1);
    advance(kUpdateCheckSpacingMs);
    await settle();
    expect(fakeBridge.calls("plugin:updater|check")).toHaveLength(2);
    fakeBridge.answer("get_settings", { ...kStored, check_updates_automatically: false });
    emit("settings-changed");
    await settle();
    advance(3 * kUpdateCheckSpacingMs);
    await settle();
    expect(fakeBridge.calls("plugin:updater|check")).toHaveLength(2);
  });

  it("stops its timer when the page goes away", async () => {
    vi.useFakeTimers();
    const { unmount } = await openDashboard();
    unmount();
    advance(3 * kUpdateCheckSpacingMs);
    await settle();
    expect(fakeBridge.calls("plugin:updater|check")).toHaveLength(1);
  });
});

describe("the greeting after an update", () => {
  it.each([
    { name: "the new version runs", stored: "1.1.0", running: "1.1.0", greeting: ["Updated to v1.1.0!"] },
    { name: "the install did not take", stored: "1.1.0", running: "1.0.3", greeting: [] },
    { name: "nothing was installed", stored: null, running: "1.0.3", greeting: [] },
  ])("when $name", async ({ stored, running, greeting }) => {
    vi.spyOn(console, "log").mockImplementation(() => {});
    const { notices, unmount } = await openDashboard({
      version: running,
      answers: () => {
        if (stored) localStorage.setItem(kJustUpdatedVersionKey, stored);
      },
    });
    expect(notices.filter((notice) => notice.kind === "success").map((notice) => notice.title)).toEqual(greeting);
    expect(localStorage.getItem(kJustUpdatedVersionKey)).toBeNull();
    unmount();
    const again = await openDashboard({ version: running });
    expect(again.notices).toEqual([]);
  });
});

describe("reset onboarding", () => {
  it("opens the setup wizard and says so", async () => {
    const { notices } = await openDashboard({ answers: () => fakeBridge.answer("show_onboarding_window", null) });
    expect(screen.getByText("Re-run the initial setup wizard")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Reset" }));
    await settle();
    expect(fakeBridge.calls("show_onboarding_window")).toHaveLength(1);
    expect(notices).toEqual([{ kind: "success", title: "Setup wizard opened" }]);
  });

  it("tells when the wizard cannot be opened", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const { notices } = await openDashboard({ answers: () => fakeBridge.fail("show_onboarding_window", "no window") });
    fireEvent.click(screen.getByRole("button", { name: "Reset" }));
    await settle();
    expect(notices).toEqual([{ kind: "error", title: "Failed to open setup wizard" }]);
    expect(errors).toHaveBeenCalledWith("Failed to reset onboarding:", "no window");
  });
});

describe("reset app data", () => {
  afterEach(() => void vi.useRealTimers());

  const kAllCleared = {
    success: true,
    errors: [],
    cleared_items: ["Settings store", "Transcriptions store", "System permissions (N/A on Windows)", "Runtime state"],
  };

  async function openWithReset(resetAnswer: unknown, confirmed = true) {
    vi.useFakeTimers();
    const view = await openDashboard({
      answers: () => {
        fakeBridge.answer("plugin:dialog|ask", confirmed);
        if (resetAnswer instanceof Error) fakeBridge.fail("reset_app_data", resetAnswer.message);
        else fakeBridge.answer("reset_app_data", resetAnswer);
        fakeBridge.answer("plugin:process|restart", null);
      },
    });
    expect(screen.getByText("Completely reset Tavrin to its initial state")).toBeInTheDocument();
    expect(screen.getByText("Clear all settings and preferences")).toBeInTheDocument();
    expect(screen.getByText("Reset system permissions")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Reset App Data" }));
    await settle();
    return view;
  }

  it("asks first, with its labels, and a declined question changes nothing", async () => {
    const { notices } = await openWithReset(kAllCleared, false);
    expect(fakeBridge.calls("plugin:dialog|ask")).toEqual([
      {
        command: "plugin:dialog|ask",
        args: {
          message: kResetQuestion,
          title: "Reset App Data",
          kind: "warning",
          yesButtonLabel: "Reset Everything",
          noButtonLabel: "Cancel",
        },
      },
    ]);
    expect(kResetQuestion).toBe(
      "This action cannot be undone. This will permanently delete all your Tavrin data.\n\nThe app will restart after reset.\n\nAre you absolutely sure?",
    );
    expect(fakeBridge.calls("reset_app_data")).toEqual([]);
    advance(5000);
    expect(fakeBridge.calls("plugin:process|restart")).toEqual([]);
    expect(notices).toEqual([]);
  });

  it("a complete reset says so and restarts 1000 ms later", async () => {
    const { notices } = await openWithReset(kAllCleared);
    expect(fakeBridge.calls("reset_app_data")).toHaveLength(1);
    expect(notices).toEqual([{ kind: "success", title: "App data reset successfully. Restarting..." }]);
    const button = screen.getByRole("button", { name: "Resetting..." });
    expect(button).toBeDisabled();
    advance(999);
    expect(fakeBridge.calls("plugin:process|restart")).toEqual([]);
    advance(1);
    await settle();
    expect(fakeBridge.calls("plugin:process|restart")).toHaveLength(1);
  });

  const incomplete: { name: string; answer: unknown; listed: string[] }[] = [
    {
      name: "steps that failed",
      answer: {
        success: false,
        errors: ["Failed to clear logs: Permission denied (os error 13)", "Failed to clear cache: Device or resource busy"],
        cleared_items: ["Settings store"],
      },
      listed: ["Failed to clear logs: Permission denied (os error 13)", "Failed to clear cache: Device or resource busy"],
    },
    { name: "no result record", answer: null, listed: [] },
  ];

  it.each(incomplete)("a reset with $name lists the failures and leaves the restart to the user", async ({ answer, listed }) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const { notices } = await openWithReset(answer);
    expect(notices).toEqual([
      {
        kind: "error",
        title: "Some app data could not be reset",
        description: listed.length ? listed.join("\n") : undefined,
        duration: 10000,
      },
    ]);
    advance(5000);
    await settle();
    expect(fakeBridge.calls("plugin:process|restart")).toEqual([]);
    const alert = screen.getByRole("alert");
    expect([...alert.querySelectorAll("li")].map((item) => item.textContent)).toEqual(listed);
    expect(screen.getByRole("button", { name: "Reset App Data" })).toBeEnabled();
    fireEvent.click(screen.getByRole("button", { name: "Restart Now" }));
    await settle();
    expect(fakeBridge.calls("plugin:process|restart")).toHaveLength(1);
  });

  it("a failed call says so and enables the button again", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const { notices } = await openWithReset(new Error("Command reset_app_data not allowed by ACL"));
    expect(notices).toEqual([{ kind: "error", title: "Failed to reset app data" }]);
    expect(errors).toHaveBeenCalledWith("Failed to reset app data:", "Command reset_app_data not allowed by ACL");
    expect(screen.getByRole("button", { name: "Reset App Data" })).toBeEnabled();
    advance(5000);
    expect(fakeBridge.calls("plugin:process|restart")).toEqual([]);
  });

  it("a restart that fails is told", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const { notices } = await openWithReset(kAllCleared);
    fakeBridge.fail("plugin:process|restart", "cannot exec");
    advance(1000);
    await settle();
    expect(notices.map((notice) => notice.title)).toEqual([
      "App data reset successfully. Restarting...",
      "Failed to restart Tavrin",
    ]);
    expect(errors).toHaveBeenCalledWith("Failed to restart:", "cannot exec");
  });
});
