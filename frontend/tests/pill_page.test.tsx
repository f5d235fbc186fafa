import { render, screen } from "@testing-library/react";
import { Profiler } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { RecordingPill } from "@/pill/RecordingPill";
import { fakeBridge } from "./support/fakeBridge";
import { advance, emit, settle } from "./support/pages";

const kFrameMs = 16;
const look = () => screen.getByTestId("recording-pill").dataset.look;
const scales = () => screen.getAllByTestId("level-bar").map((bar) => Number(bar.dataset.scale));

async function pillPage(initial: unknown = { state: "idle", error: null }) {
  fakeBridge.answer("get_current_recording_state", initial);
  render(<RecordingPill />);
  await settle();
}

async function listeningAt(level: number, frames: number) {
  emit("recording-started");
  await settle();
  emit("audio-level", level);
  advance(frames * kFrameMs);
}

beforeEach(() => {
  vi.useFakeTimers({
    toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date", "requestAnimationFrame", "cancelAnimationFrame"],
  });
  vi.spyOn(console, "log").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
});

afterEach(() => {
  vi.useRealTimers();
});

describe("the pill's state", () => {
  it("registers its listeners in the table's order", async () => {
    await pillPage();
    expect(fakeBridge.registrations).toEqual([
      "recording-state-changed",
      "recording-started",
      "recording-timeout",
      "recording-stopped-silence",
      "transcription-started",
      "transcription-error",
      "recording-error",
    ]);
  });

  it.each([
    ["recording", "listening"],
    ["transcribing", "transcribing"],
    ["stopping", "transcribing"],
    ["executingAction", "transcribing"],
    ["idle", "idle"],
    ["starting", "idle"],
    ["error", "idle"],
    ["somethingNew", "idle"],
  ])("state %s shows the %s look", async (state, expected) => {
    await pillPage();
    emit("recording-state-changed", { state, error: null });
    expect(look()).toBe(expected);
  });

  it.each([
    ["idle", "recording-started", null, "listening"],
    ["recording", "recording-timeout", null, "transcribing"],
    ["recording", "transcription-started", null, "transcribing"],
    ["transcribing", "transcription-error", "Service unavailable", "idle"],
    ["recording", "recording-error", "Microphone busy", "idle"],
  ])("from %s, %s moves the look to %s", async (state, event, payload, expected) => {
    await pillPage({ state, error: null });
    expect(look()).not.toBe(expected);
    emit(event, payload);
    expect(look()).toBe(expected);
  });

  it("keeps its look on recording-stopped-silence and on a payload without a state it shows rest", async () => {
    await pillPage({ state: "recording", error: null });
    emit("recording-stopped-silence");
    expect(look()).toBe("listening");
    emit("recording-state-changed", { error: "boom" });
    expect(look()).toBe("idle");
  });

  it("applies the start-up answer whenever it arrives, also after an earlier event", async () => {
    let answer: (value: unknown) => void = () => {};
    fakeBridge.answer("get_current_recording_state", () => new Promise((resolve) => (answer = resolve)));
    render(<RecordingPill />);
    await settle();
    emit("recording-started");
    expect(look()).toBe("listening");
    answer({ state: "transcribing", error: null });
    await settle();
    expect(look()).toBe("transcribing");
  });

  it.each([[null], ["recording"], [{ state: 3 }]])("ignores a malformed start-up answer %j", async (initial) => {
    await pillPage(initial);
    expect(look()).toBe("idle");
  });
});

describe("the listening bars", () => {
  it("stay at the base height in silence", async () => {
    await pillPage();
    await listeningAt(0, 120);
    expect(scales()).toEqual([1, 1, 1, 1]);
  });

  it("settle around 1.6 in the middle and 1.42 outside at half level, swinging at most 0.18", async () => {
    await pillPage();
    await listeningAt(0.5, 200);
    const seen = [[], [], [], []] as number[][];
    for (let frame = 0; frame < 140; frame++) {
      advance(kFrameMs);
      scales().forEach((scale, bar) => seen[bar].push(scale));
    }
    for (const bar of [1, 2]) {
      expect(Math.min(...seen[bar])).toBeGreaterThan(1.6 - 0.185);
      expect(Math.max(...seen[bar])).toBeLessThan(1.6 + 0.185);
      expect(Math.max(...seen[bar]) - Math.min(...seen[bar])).toBeGreaterThan(0.2);
    }
    for (const bar of [0, 3]) {
      expect(Math.min(...seen[bar])).toBeGreaterThan(1.42 - 0.185);
      expect(Math.max(...seen[bar])).toBeLessThan(1.42 + 0.185);
    }
  });

  it("hold the middle bars at the 10 px cap at a near-full level", async () => {
    await pillPage();
    await listeningAt(0.95, 200);
    for (let frame = 0; frame < 60; frame++) {
      advance(kFrameMs);
      const [outer, left, right] = scales();
      expect(left).toBeGreaterThan(1.9);
      expect(right).toBeLessThanOrEqual(2);
      expect(outer).toBeLessThan(2);
    }
  });

  it("follow the level only while listening, and start over from rest when listening again", async () => {
    await pillPage();
    expect(fakeBridge.listenerCount("audio-level")).toBe(0);
    await listeningAt(0.8, 100);
    expect(fakeBridge.listenerCount("audio-level")).toBe(1);
    expect(scales()[1]).toBeGreaterThan(1.5);

    emit("transcription-started");
    await settle();
    expect(fakeBridge.listenerCount("audio-level")).toBe(0);
    expect(scales()).toEqual([1, 1, 1, 1]);
    emit("audio-level", 0.9);

    emit("recording-started");
    await settle();
    advance(50 * kFrameMs);
    expect(scales()).toEqual([1, 1, 1, 1]);
  });

  it("stop the frame loop when the look changes", async () => {
    await pillPage();
    await listeningAt(0.5, 10);
    expect(vi.getTimerCount()).toBeGreaterThan(0);
    emit("recording-state-changed", { state: "idle", error: null });
    await settle();
    const before = scales();
    advance(20 * kFrameMs);
    expect(scales()).toEqual(before);
  });

  // A page drawn again at every frame (60 times a second while the user speaks) fills the
  // engine's heap faster than an idle program collects it: the frames move the bars themselves.
  it("move at every frame and with every level without drawing the page again", async () => {
    let renders = 0;
    fakeBridge.answer("get_current_recording_state", { state: "idle", error: null });
    render(
      <Profiler id="pill" onRender={() => renders++}>
        <RecordingPill />
      </Profiler>,
    );
    await settle();
    emit("recording-started");
    await settle();
    advance(10 * kFrameMs);
    const listening = renders;
    const seen = new Set<string>();
    for (let frame = 0; frame < 120; frame++) {
      if (frame % 6 === 0) emit("audio-level", (frame % 12) / 12 + 0.3);
      advance(kFrameMs);
      seen.add(scales().join(","));
    }
    expect(seen.size).toBeGreaterThan(60);
    expect(renders).toBe(listening);
  });
});
