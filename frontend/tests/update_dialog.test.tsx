import { act, render, renderHook, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { StrictMode } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { kJustUpdatedVersionKey, UpdateService, type UpdateRecord } from "@/update/updateService";
import { UpdateDialog } from "@/update/UpdateDialog";
import { UpdateProvider, useUpdate } from "@/update/UpdateProvider";
import { deferred } from "./support/deferred";
import { fakeBridge } from "./support/fakeBridge";

const kInstall = "plugin:updater|download_and_install";
const kRestart = "plugin:process|restart";
const found: UpdateRecord = { rid: 3, version: "2.1.0", currentVersion: "2.0.0", date: null, body: null };

function renderDialog() {
  return render(
    <UpdateProvider>
      <p>settings page</p>
      <UpdateDialog />
    </UpdateProvider>,
  );
}

async function announce(update: UpdateRecord = found) {
  fakeBridge.answer("plugin:window|show", null);
  fakeBridge.answer("plugin:window|set_focus", null);
  await act(() => UpdateService.getInstance().handleUpdateAvailable(update));
  return screen.findByRole("dialog");
}

const updateNow = () => screen.getByRole("button", { name: /Update Now|Downloading update/ });

beforeEach(() => {
  localStorage.clear();
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "log").mockImplementation(() => {});
});

afterEach(() => UpdateService.getInstance().removeUpdateCallback());

describe("UpdateProvider", () => {
  it("fails outside its provider", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(() => renderHook(() => useUpdate())).toThrow("useUpdate must be used within an UpdateProvider");
  });

  it("announces what the service found, with empty notes for none", async () => {
    const { result } = renderHook(() => useUpdate(), { wrapper: UpdateProvider });
    expect(result.current.updateAvailable).toBe(false);
    await act(() => UpdateService.getInstance().handleUpdateAvailable(found));
    expect(result.current.updateAvailable).toBe(true);
    expect(result.current.updateInfo).toEqual({ version: "2.1.0", body: "", update: found });
    expect(result.current.isUpdating).toBe(false);
    expect(result.current.error).toBeNull();
  });

  it("stays subscribed through the page's strict-mode remount", async () => {
    const { result } = renderHook(() => useUpdate(), {
      wrapper: ({ children }) => (
        <StrictMode>
          <UpdateProvider>{children}</UpdateProvider>
        </StrictMode>
      ),
    });
    await act(() => UpdateService.getInstance().handleUpdateAvailable(found));
    expect(result.current.updateAvailable).toBe(true);
  });
});

describe("UpdateDialog", () => {
  it("is closed until an update is announced, then shows its texts", async () => {
    renderDialog();
    expect(screen.queryByRole("dialog")).toBeNull();
    const dialog = await announce();
    expect(dialog).toHaveTextContent("🎉Update Available");
    expect(dialog).toHaveTextContent("A new version is ready to install");
    expect(screen.getByTestId("update-version")).toHaveTextContent(/^v2\.1\.0$/);
    expect(screen.getByRole("button", { name: "View full changelog" })).toHaveTextContent(/^📋View full changelog$/);
    expect(screen.getByRole("button", { name: "View full changelog" })).toBeEnabled();
    expect(updateNow()).toHaveTextContent(/^Update Now$/);
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("cannot be dismissed: no close button, Escape and outside clicks do nothing", async () => {
    // The open dialog makes the page behind it ignore the pointer; the clicks go there anyway.
    const user = userEvent.setup({ pointerEventsCheck: 0 });
    renderDialog();
    const dialog = await announce();
    expect(screen.getAllByRole("button").map((button) => button.textContent)).toEqual([
      "📋View full changelog",
      "Update Now",
    ]);
    await user.keyboard("{Escape}");
    await user.click(screen.getByText("settings page"));
    await user.click(document.querySelector("[data-testid=update-overlay]")!);
    await user.click(document.body);
    expect(screen.getByRole("dialog")).toBe(dialog);
    expect(dialog).toBeVisible();
  });

  it("opens the changelog in the browser, and logs when it cannot", async () => {
    const user = userEvent.setup();
    fakeBridge.answer("plugin:shell|open", null);
    renderDialog();
    await announce();
    await user.click(screen.getByRole("button", { name: /View full changelog/ }));
    expect(fakeBridge.calls("plugin:shell|open")).toEqual([
      { command: "plugin:shell|open", args: { path: "https://tavrin.ai/changelog", with: null } },
    ]);
    fakeBridge.fail("plugin:shell|open", "no browser");
    await user.click(screen.getByRole("button", { name: /View full changelog/ }));
    await waitFor(() => expect(console.error).toHaveBeenCalledWith("Failed to open changelog:", "no browser"));
  });

  it("shows the download and leaves both buttons disabled while it runs", async () => {
    const user = userEvent.setup();
    const download = deferred<null>();
    fakeBridge.answer(kInstall, () => download.promise);
    renderDialog();
    await announce();
    await user.click(updateNow());
    expect(updateNow()).toBeDisabled();
    expect(updateNow()).toHaveTextContent("Downloading update...Please wait a bit");
    expect(screen.getByRole("button", { name: /View full changelog/ })).toBeDisabled();
    expect(fakeBridge.calls(kInstall)[0].args.rid).toBe(3);
    expect(localStorage.getItem(kJustUpdatedVersionKey)).toBe("2.1.0");
    download.resolve(null);
    await waitFor(() => expect(fakeBridge.calls(kRestart)).toHaveLength(1));
  });

  it("a failing download shows its text, forgets the version and can be tried again", async () => {
    const user = userEvent.setup();
    fakeBridge.fail(kInstall, "the package request failed with HTTP status 404");
    renderDialog();
    await announce();
    await user.click(updateNow());
    expect(await screen.findByRole("alert")).toHaveTextContent("Failed to download update. Please check your connection.");
    expect(localStorage.getItem(kJustUpdatedVersionKey)).toBeNull();
    expect(console.error).toHaveBeenCalledWith("Failed to install update:", "the package request failed with HTTP status 404");
    expect(updateNow()).toBeEnabled();
    expect(fakeBridge.calls(kRestart)).toEqual([]);

    const retry = deferred<null>();
    fakeBridge.answer(kInstall, () => retry.promise);
    await user.click(updateNow());
    expect(fakeBridge.calls(kInstall)).toHaveLength(2);
    // A new attempt clears the old error.
    expect(screen.queryByRole("alert")).toBeNull();
    retry.resolve(null);
  });

  it.each([
    { why: "the restart returns", restart: "returns", text: "Failed to relaunch after update. Please restart manually." },
    { why: "the restart fails", restart: "fails", text: "Failed to download update. Please check your connection." },
  ])("when $why the dialog stays with the error", async ({ restart, text }) => {
    const user = userEvent.setup();
    fakeBridge.answer(kInstall, null);
    if (restart === "fails") fakeBridge.fail(kRestart, "exec failed");
    else fakeBridge.answer(kRestart, null);
    renderDialog();
    await announce();
    await user.click(updateNow());
    expect(await screen.findByRole("alert")).toHaveTextContent(text);
    expect(screen.getByRole("dialog")).toBeVisible();
    expect(updateNow()).toBeEnabled();
  });

  it("a refusal that is not the network's says why, and the dialog can then be closed", async () => {
    const user = userEvent.setup();
    const why = "The update cannot be installed: the new program does not run on this computer: it is not a program";
    fakeBridge.fail(kInstall, why);
    renderDialog();
    await announce();
    expect(screen.queryByRole("button", { name: "Close" })).toBeNull();
    await user.click(updateNow());
    expect(await screen.findByRole("alert")).toHaveTextContent(why);
    await user.click(screen.getByRole("button", { name: "Close" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(screen.getByText("settings page")).toBeVisible();
  });

  it("an error object's own message is shown", async () => {
    const user = userEvent.setup();
    fakeBridge.answer(kInstall, () => {
      throw new Error("disk full");
    });
    renderDialog();
    await announce();
    await user.click(updateNow());
    expect(await screen.findByRole("alert")).toHaveTextContent(/^disk full$/);
  });
});
