// The numbers behind the pill's four bars while it listens.

export const kBarCount = 4;
export const kBarWidthPx = 5;
export const kBaseBarHeightPx = 5;
export const kBarGapPx = 5;
export const kBarRowHeightPx = 10;
export const kMinScale = 1;
export const kMaxScale = 2;
export const kBarWeights = [0.7, 1, 1, 0.7] as const;
export const kBarSmoothing = [0.15, 0.2, 0.2, 0.15] as const;
export const kGain = 1.2;
export const kWobbleThreshold = 0.02;
export const kWobbleAmplitude = 0.15;
export const kWobbleRatePerMs = 0.003;
export const kWobblePhaseStep = 0.6;
export const kRestOpacity = 0.95;

export function initialScales(): number[] {
  return Array.from({ length: kBarCount }, () => kMinScale);
}

export function clampScale(value: number): number {
  return Math.min(kMaxScale, Math.max(kMinScale, value));
}

/**
 * One frame: each smoothed value moves part of the way to its bar's target (per frame, so a
 * faster display follows faster). Written over `smoothed` (unclamped; clampScale gives the shown
 * scale): the pill's frame loop allocates nothing.
 */
export function stepBars(smoothed: number[], level: number, nowMs: number): void {
  for (let bar = 0; bar < smoothed.length; bar++) {
    const wobble =
      level > kWobbleThreshold ? Math.sin(nowMs * kWobbleRatePerMs + bar * kWobblePhaseStep) * kWobbleAmplitude : 0;
    const target = 1 + (level * kBarWeights[bar] + wobble) * kGain;
    smoothed[bar] += (target - smoothed[bar]) * kBarSmoothing[bar];
  }
}
