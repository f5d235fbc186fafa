import "@testing-library/jest-dom/vitest";
import { cleanup } from "@testing-library/react";
import { afterEach } from "vitest";
import { fakeBridge } from "./support/fakeBridge";

window.__TAVRIN__ = fakeBridge;

afterEach(() => {
  cleanup();
  fakeBridge.reset();
});
