import { vi } from "vitest";
import { act } from "@testing-library/react";
import { fakeBridge } from "./fakeBridge";

/** Lets the page's pending promises (command answers, listener registrations) settle. */
export async function settle(): Promise<void> {
  for (let round = 0; round < 20; round++) await act(async () => {});
}

export function emit(event: string, payload: unknown = null): void {
  act(() => fakeBridge.emit(event, payload));
}

export function advance(ms: number): void {
  act(() => void vi.advanceTimersByTime(ms));
}
