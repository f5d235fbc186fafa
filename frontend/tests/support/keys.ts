// Key events as a browser sends them while keys go down and up, with the held modifiers.
import { fireEvent } from "@testing-library/react";

export type Held = { ctrl?: boolean; shift?: boolean; alt?: boolean; meta?: boolean };
export type KeyStep = readonly [kind: "down" | "up", key: string, code: string, held?: Readonly<Held>];

export function sendKeys(steps: readonly KeyStep[]): void {
  for (const [kind, key, code, held = {}] of steps) {
    const init = {
      key,
      code,
      ctrlKey: Boolean(held.ctrl),
      shiftKey: Boolean(held.shift),
      altKey: Boolean(held.alt),
      metaKey: Boolean(held.meta),
    };
    if (kind === "down") fireEvent.keyDown(window, init);
    else fireEvent.keyUp(window, init);
  }
}

export const ctrl = (kind: "down" | "up" = "down"): KeyStep => [kind, "Control", "ControlLeft", { ctrl: kind === "down" }];
