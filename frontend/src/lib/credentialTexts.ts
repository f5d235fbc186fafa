// The texts the native side ends a voice action with when the user's credentials are the
// problem. Each says what to do about it, so the pages show them as sent instead of a generic
// "try again".
export const kCredentialTexts = {
  notSignedIn: "Not logged in. Please log in to Tavrin first.",
  unusable: "Login session invalid. Please log in to Tavrin again.",
  rejected: "Session expired. Please re-login to Tavrin.",
} as const;

const kAll: ReadonlySet<string> = new Set(Object.values(kCredentialTexts));

export function isCredentialText(text: string): boolean {
  return kAll.has(text);
}
