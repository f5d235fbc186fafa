import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  kJustUpdatedVersionKey,
  kLastUpdateCheckKey,
  kUpdateCheckSpacingMs,
  UpdateService,
  type UpdateRecord,
} from "@/update/updateService";
import { deferred } from "./support/deferred";
import { fakeBridge } from "./support/fakeBridge";

const kCheck = "plugin:updater|check";
const kInstall = "plugin:updater|download_and_install";
const kRestart = "plugin:process|restart";
const kStart = new Date("2026-03-01T09:00:00Z").getTime();
const kHour = 60 * 60 * 1000;

const found: UpdateRecord = { rid: 7, version: "2.0.0", currentVersion: "1.0.3", date: null, body: "Fixes" };

async function flush(): Promise<void> {
  for (let round = 0; round < 10; round++) await Promise.resolve();
}

function checks(): number {
  return fakeBridge.calls(kCheck).length;
}

let service: UpdateService;

beforeEach(() => {
  vi.useFakeTimers({ now: kStart });
  localStorage.clear();
  vi.spyOn(console, "log").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
  fakeBridge.answer("plugin:window|show", null);
  fakeBridge.answer("plugin:window|set_focus", null);
  service = new UpdateService();
});

afterEach(() => {
  service.dispose();
  vi.useRealTimers();
});

describe("automatic checks", () => {
  it("check at once on the first start and then every 24 hours", async () => {
    fakeBridge.answer(kCheck, null);
    await service.initialize({ check_updates_automatically: true });
    expect(checks()).toBe(1);
    expect(localStorage.getItem(kLastUpdateCheckKey)).toBe(String(kStart));

    await vi.advanceTimersByTimeAsync(kUpdateCheckSpacingMs - 1);
    expect(checks()).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(checks()).toBe(2);
    expect(localStorage.getItem(kLastUpdateCheckKey)).toBe(String(kStart + kUpdateCheckSpacingMs));
  });

  it.each([
    { last: String(kStart - kUpdateCheckSpacingMs + 1), checked: false, why: "just under 24 hours ago" },
    { last: String(kStart - kUpdateCheckSpacingMs), checked: true, why: "24 hours ago" },
    { last: String(kStart - 3 * kUpdateCheckSpacingMs), checked: true, why: "days ago" },
    { last: "not a time", checked: true, why: "not a number" },
  ])("an automatic check after a check $why: checked $checked", async ({ last, checked }) => {
    fakeBridge.answer(kCheck, null);
    localStorage.setItem(kLastUpdateCheckKey, last);
    await service.checkForUpdatesInBackground();
    expect(checks()).toBe(checked ? 1 : 0);
    expect(localStorage.getItem(kLastUpdateCheckKey)).toBe(checked ? String(kStart) : last);
  });

  it("a manual check ignores the spacing and restarts it", async () => {
    fakeBridge.answer(kCheck, null);
    localStorage.setItem(kLastUpdateCheckKey, String(kStart - kHour));
    vi.setSystemTime(kStart + kHour);
    expect(await service.checkForUpdatesManually()).toBe(false);
    expect(checks()).toBe(1);
    expect(localStorage.getItem(kLastUpdateCheckKey)).toBe(String(kStart + kHour));

    vi.setSystemTime(kStart + 20 * kHour);
    await service.checkForUpdatesInBackground();
    expect(checks()).toBe(1);
  });

  it("a failed check is silent, keeps the last time and lets the next start check again", async () => {
    const before = String(kStart - 2 * kUpdateCheckSpacingMs);
    localStorage.setItem(kLastUpdateCheckKey, before);
    fakeBridge.fail(kCheck, "the update manifest request failed with HTTP status 500");
    await expect(service.initialize({ check_updates_automatically: true })).resolves.toBeUndefined();
    expect(localStorage.getItem(kLastUpdateCheckKey)).toBe(before);
    expect(console.error).toHaveBeenCalledWith(
      "Background update check failed:",
      "the update manifest request failed with HTTP status 500",
    );

    fakeBridge.answer(kCheck, null);
    service.dispose();
    await service.initialize({ check_updates_automatically: true });
    expect(checks()).toBe(2);
  });

  it("turned off: no check and no timer, but a manual check still runs", async () => {
    fakeBridge.answer(kCheck, null);
    await service.initialize({ check_updates_automatically: false });
    await vi.advanceTimersByTimeAsync(3 * kUpdateCheckSpacingMs);
    expect(checks()).toBe(0);
    expect(console.log).toHaveBeenCalledWith("Automatic updates are disabled");
    await service.checkForUpdatesManually();
    expect(checks()).toBe(1);
  });

  it("a missing setting counts as on", async () => {
    fakeBridge.answer(kCheck, null);
    await service.initialize({});
    expect(checks()).toBe(1);
  });

  it("re-initialising after a settings change keeps one timer and the subscriber", async () => {
    const subscriber = vi.fn();
    service.onUpdateAvailable(subscriber);
    fakeBridge.answer(kCheck, null);
    await service.initialize({ check_updates_automatically: true });
    for (let change = 0; change < 3; change++) {
      await vi.advanceTimersByTimeAsync(kHour);
      service.dispose();
      await service.initialize({ check_updates_automatically: true });
    }
    expect(checks()).toBe(1);

    fakeBridge.answer(kCheck, found);
    // The timer counts from the last change.
    await vi.advanceTimersByTimeAsync(kUpdateCheckSpacingMs);
    expect(checks()).toBe(2);
    expect(subscriber).toHaveBeenCalledExactlyOnceWith(found);
  });

  it("a dispose while the first check runs leaves no timer behind", async () => {
    const answer = deferred<UpdateRecord | null>();
    fakeBridge.answer(kCheck, () => answer.promise);
    const initialized = service.initialize({ check_updates_automatically: true });
    await flush();
    service.dispose();
    answer.resolve(null);
    await initialized;
    await vi.advanceTimersByTimeAsync(3 * kUpdateCheckSpacingMs);
    expect(checks()).toBe(1);
  });
});

describe("one check at a time", () => {
  it("an automatic check while another runs is skipped", async () => {
    const answer = deferred<UpdateRecord | null>();
    fakeBridge.answer(kCheck, () => answer.promise);
    const first = service.checkForUpdatesManually();
    await flush();
    expect(service.checkInProgress).toBe(true);
    await service.checkForUpdatesInBackground();
    expect(console.log).toHaveBeenCalledWith("Update check already in progress");
    answer.resolve(null);
    await first;
    expect(checks()).toBe(1);
    expect(service.checkInProgress).toBe(false);
  });

  it.each([
    { answer: found, result: true, announced: 1 },
    { answer: null, result: false, announced: 0 },
  ])("a manual check during an automatic one answers its result ($result)", async ({ answer, result, announced }) => {
    const subscriber = vi.fn();
    service.onUpdateAvailable(subscriber);
    const pending = deferred<UpdateRecord | null>();
    fakeBridge.answer(kCheck, () => pending.promise);
    const background = service.checkForUpdatesInBackground();
    await flush();
    const manual = service.checkForUpdatesManually();
    let settled = false;
    void manual.finally(() => (settled = true));
    await flush();
    expect(settled).toBe(false);

    pending.resolve(answer);
    await expect(manual).resolves.toBe(result);
    await background;
    expect(checks()).toBe(1);
    expect(subscriber).toHaveBeenCalledTimes(announced);
  });

  it("a manual check during a failing one fails with it", async () => {
    const pending = deferred<UpdateRecord | null>();
    fakeBridge.answer(kCheck, () => pending.promise);
    const background = service.checkForUpdatesInBackground();
    await flush();
    const manual = service.checkForUpdatesManually();
    pending.reject("network unreachable");
    await expect(manual).rejects.toBe("network unreachable");
    await background;
    expect(service.checkInProgress).toBe(false);
  });

  it("a failing manual check passes the failure on and ends the mark", async () => {
    fakeBridge.fail(kCheck, "bad signature");
    await expect(service.checkForUpdatesManually()).rejects.toBe("bad signature");
    expect(console.error).toHaveBeenCalledWith("Update check failed:", "bad signature");
    expect(service.checkInProgress).toBe(false);
    fakeBridge.answer(kCheck, null);
    await expect(service.checkForUpdatesManually()).resolves.toBe(false);
  });
});

describe("announcement", () => {
  it("shows and focuses the dashboard, then tells the one subscriber", async () => {
    const replaced = vi.fn();
    const subscriber = vi.fn(() => {
      expect(fakeBridge.invokes.map((call) => call.command)).toEqual([
        kCheck,
        "plugin:window|show",
        "plugin:window|set_focus",
      ]);
    });
    service.onUpdateAvailable(replaced);
    service.onUpdateAvailable(subscriber);
    fakeBridge.answer(kCheck, found);
    expect(await service.checkForUpdatesManually()).toBe(true);
    expect(subscriber).toHaveBeenCalledExactlyOnceWith(found);
    expect(replaced).not.toHaveBeenCalled();
    expect(fakeBridge.calls("plugin:window|show")[0].args).toEqual({ label: "dashboard" });
    expect(fakeBridge.calls("plugin:window|set_focus")[0].args).toEqual({ label: "dashboard" });
  });

  it("goes on when the window cannot be shown", async () => {
    const subscriber = vi.fn();
    service.onUpdateAvailable(subscriber);
    fakeBridge.fail("plugin:window|show", "window not found");
    await service.handleUpdateAvailable(found);
    expect(console.error).toHaveBeenCalledWith("Failed to focus window:", "window not found");
    expect(subscriber).toHaveBeenCalledExactlyOnceWith(found);
  });

  it("tells nobody once the subscriber is removed", async () => {
    const subscriber = vi.fn();
    service.onUpdateAvailable(subscriber);
    service.removeUpdateCallback();
    await service.handleUpdateAvailable(found);
    expect(subscriber).not.toHaveBeenCalled();
  });
});

describe("installation", () => {
  it("remembers the version before the download, then downloads on a channel and restarts", async () => {
    fakeBridge.answer(kInstall, () => {
      expect(localStorage.getItem(kJustUpdatedVersionKey)).toBe("2.0.0");
      return null;
    });
    fakeBridge.answer(kRestart, null);
    await service.installUpdate(found);
    const [install] = fakeBridge.calls(kInstall);
    expect(install.args.rid).toBe(7);
    expect(install.args.onEvent).toMatch(/^__CHANNEL__:[1-9][0-9]*$/);
    expect(fakeBridge.invokes.map((call) => call.command)).toEqual([kInstall, kRestart]);
    expect(localStorage.getItem(kJustUpdatedVersionKey)).toBe("2.0.0");
  });

  it.each([
    { failing: kInstall, reached: [kInstall] },
    { failing: kRestart, reached: [kInstall, kRestart] },
  ])("a failure of $failing forgets the version and is passed on", async ({ failing, reached }) => {
    fakeBridge.answer(kInstall, null);
    fakeBridge.answer(kRestart, null);
    fakeBridge.fail(failing, "it broke");
    await expect(service.installUpdate(found)).rejects.toBe("it broke");
    expect(localStorage.getItem(kJustUpdatedVersionKey)).toBeNull();
    expect(fakeBridge.invokes.map((call) => call.command)).toEqual(reached);
  });
});

describe("greeting after an update", () => {
  it.each([
    { stored: "2.0.0", running: "2.0.0", greeting: "2.0.0" },
    { stored: "v2.0.0", running: "2.0.0", greeting: "v2.0.0" },
    { stored: "2.0.0", running: "1.0.3", greeting: null },
  ])("stored $stored, running $running: $greeting, then nothing", async ({ stored, running, greeting }) => {
    localStorage.setItem(kJustUpdatedVersionKey, stored);
    fakeBridge.answer("plugin:app|version", running);
    expect(await service.checkJustUpdated()).toBe(greeting);
    expect(localStorage.getItem(kJustUpdatedVersionKey)).toBeNull();
    expect(await service.checkJustUpdated()).toBeNull();
  });

  it("drops the key without greeting when the running version is unknown", async () => {
    localStorage.setItem(kJustUpdatedVersionKey, "2.0.0");
    fakeBridge.fail("plugin:app|version", "no version");
    expect(await service.checkJustUpdated()).toBeNull();
    expect(localStorage.getItem(kJustUpdatedVersionKey)).toBeNull();
  });

  it("asks nothing when no update was installed", async () => {
    expect(await service.checkJustUpdated()).toBeNull();
    expect(fakeBridge.invokes).toEqual([]);
  });

  it("greets once when two parts of the page ask at the same time", async () => {
    localStorage.setItem(kJustUpdatedVersionKey, "2.0.0");
    fakeBridge.answer("plugin:app|version", "2.0.0");
    const answers = await Promise.all([service.checkJustUpdated(), service.checkJustUpdated()]);
    expect(answers).toEqual(["2.0.0", null]);
  });
});

it("one instance per page", () => {
  expect(UpdateService.getInstance()).toBe(UpdateService.getInstance());
});
