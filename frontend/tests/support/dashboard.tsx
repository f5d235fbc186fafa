// Opens the dashboard page against the fake bridge with a stored record, an account and a
// device list, and watches the notices it shows.
import { render, screen } from "@testing-library/react";
import { vi } from "vitest";
import { toast } from "@/components/ui/toaster";
import type { Settings } from "@/contexts/SettingsContext";
import { DashboardApp } from "@/dashboard/DashboardApp";
import { platformReady } from "@/lib/platform";
import { fakeBridge } from "./fakeBridge";
import { settle } from "./pages";

export const kStored: Settings = {
  hotkey: "CommandOrControl+Shift+Space",
  recording_mode: "toggle",
  selected_microphone: null,
  language: "en",
  launch_at_startup: false,
  onboarding_completed: true,
  check_updates_automatically: true,
  use_different_ptt_key: false,
  ptt_hotkey: null,
  theme: "system",
};

export const kSignedIn = { access_token: "tok", user_id: "u-1", business_domain: "acme", business_id: null };

export interface DashboardSetup {
  settings?: Partial<Settings>;
  auth?: unknown;
  devices?: string[];
  version?: string;
  /** Answers that differ from the defaults, set after them. */
  answers?: () => void;
}

export type Notice = { kind: "success" | "error" | "info" | "warning"; title: string; description?: string; duration?: number };

/** Every notice the page asks for, in order, with what the toast host would show. */
export function watchNotices(): Notice[] {
  const notices: Notice[] = [];
  for (const kind of ["success", "error", "info", "warning"] as const) {
    const original = toast[kind];
    const watched = (title: string, notice?: Omit<Notice, "kind" | "title">) => {
      notices.push({ kind, title, ...notice });
      return original(title, notice);
    };
    vi.spyOn(toast, kind).mockImplementation(watched);
  }
  return notices;
}

export function answerDefaults(setup: DashboardSetup = {}): void {
  fakeBridge.answer("get_settings", () => ({ ...kStored, ...setup.settings }));
  fakeBridge.answer("save_settings", null);
  fakeBridge.answer("get_auth_tokens", "auth" in setup ? setup.auth : kSignedIn);
  fakeBridge.answer("get_audio_devices", setup.devices ?? ["USB Headset", "Built-in Microphone"]);
  fakeBridge.answer("check_microphone_permission", true);
  fakeBridge.answer("check_accessibility_permission", true);
  fakeBridge.answer("plugin:autostart|is_enabled", false);
  fakeBridge.answer("plugin:app|version", setup.version ?? "1.0.3");
  fakeBridge.answer("dashboard_ready", null);
  fakeBridge.answer("set_global_shortcut", null);
  fakeBridge.answer("set_audio_device", null);
  fakeBridge.answer("plugin:updater|check", null);
  fakeBridge.answer("plugin:window|show", null);
  fakeBridge.answer("plugin:window|set_focus", null);
}

export async function openDashboard(setup: DashboardSetup = {}) {
  await platformReady;
  localStorage.clear();
  answerDefaults(setup);
  setup.answers?.();
  const notices = watchNotices();
  const view = render(<DashboardApp />);
  await settle();
  return { ...view, notices };
}

export function microphoneButton(): HTMLButtonElement {
  return screen.getByTestId("microphone-picker") as HTMLButtonElement;
}
