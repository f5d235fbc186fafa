import { act, renderHook, waitFor } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { useAccessibilityPermission, useMicrophonePermission } from "@/hooks/usePermissions";
import { fakeBridge } from "./support/fakeBridge";

const kinds = [
  {
    name: "microphone",
    hook: useMicrophonePermission,
    check: "check_microphone_permission",
    request: "request_microphone_permission",
    granted: "microphone-granted",
    denied: "microphone-denied",
    prefix: "[useMicrophonePermission]",
  },
  {
    name: "accessibility",
    hook: useAccessibilityPermission,
    check: "check_accessibility_permission",
    request: "request_accessibility_permission",
    granted: "accessibility-granted",
    denied: "accessibility-denied",
    prefix: "[useAccessibilityPermission]",
  },
];

describe.each(kinds)("the $name permission", (kind) => {
  it("checks once on first use and follows the two events", async () => {
    const logs = vi.spyOn(console, "log").mockImplementation(() => {});
    fakeBridge.answer(kind.check, true);
    const { result, unmount } = renderHook(() => kind.hook());
    expect(result.current.hasPermission).toBeNull();
    await waitFor(() => expect(result.current.hasPermission).toBe(true));
    expect(result.current.isChecking).toBe(false);
    expect(fakeBridge.calls(kind.check)).toHaveLength(1);

    await waitFor(() => expect(fakeBridge.listenerCount(kind.denied)).toBe(1));
    act(() => fakeBridge.emit(kind.denied));
    expect(result.current.hasPermission).toBe(false);
    act(() => fakeBridge.emit(kind.granted));
    expect(result.current.hasPermission).toBe(true);
    expect(logs).toHaveBeenCalledWith(`${kind.prefix} Permission denied event received`);
    expect(logs).toHaveBeenCalledWith(`${kind.prefix} Permission granted event received`);

    unmount();
    await waitFor(() => expect(fakeBridge.listenerCount(kind.granted)).toBe(0));
    expect(fakeBridge.listenerCount(kind.denied)).toBe(0);
  });

  it("answers false and stores it when the check fails", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    fakeBridge.fail(kind.check, "no portal");
    const { result } = renderHook(() => kind.hook());
    await waitFor(() => expect(result.current.hasPermission).toBe(false));
    expect(result.current.isChecking).toBe(false);
    expect(errors).toHaveBeenCalledWith(`Failed to check ${kind.name} permission:`, "no portal");
  });

  it("stores a request's answer, and leaves the state alone when the request fails", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    fakeBridge.answer(kind.check, false);
    fakeBridge.answer(kind.request, true);
    const { result } = renderHook(() => kind.hook());
    await waitFor(() => expect(result.current.hasPermission).toBe(false));
    await act(async () => expect(await result.current.requestPermission()).toBe(true));
    expect(result.current.hasPermission).toBe(true);

    fakeBridge.fail(kind.request, "denied by the user");
    await act(async () => expect(await result.current.requestPermission()).toBe(false));
    expect(result.current.hasPermission).toBe(true);
  });
});
