// Puts a HotkeyRecorder in edit mode and reads back what it shows.
import { fireEvent, render, screen } from "@testing-library/react";
import { vi } from "vitest";
import { HotkeyRecorder } from "@/components/HotkeyRecorder";
import { platformReady } from "@/lib/platform";

export async function editingRecorder(value = "CommandOrControl+Shift+Space") {
  await platformReady;
  const onChange = vi.fn();
  const onEditingChange = vi.fn();
  const view = render(<HotkeyRecorder value={value} onChange={onChange} onEditingChange={onEditingChange} />);
  fireEvent.click(screen.getByTitle("Change hotkey"));
  return { ...view, onChange, onEditingChange };
}

export function shown() {
  const box = screen.getByTestId("hotkey-box");
  return {
    caps: [...box.querySelectorAll("kbd")].map((cap) => cap.textContent),
    text: box.textContent,
    message: screen.queryByRole("alert")?.textContent ?? null,
    canSave: !(screen.getByTitle("Save hotkey") as HTMLButtonElement).disabled,
    hint: screen.queryByText("Click ✓ to save") !== null,
  };
}
