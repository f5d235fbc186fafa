// A tool name ("createTask") as the toast shows it ("Creating task").

const kVerbs: readonly [string, string][] = [
  ["create ", "Creating "],
  ["update ", "Updating "],
  ["send ", "Sending "],
  ["add ", "Adding "],
  ["delete ", "Deleting "],
  ["remove ", "Removing "],
  ["fetch ", "Fetching "],
  ["get ", "Getting "],
  ["set ", "Setting "],
  ["invite ", "Inviting "],
  ["assign ", "Assigning "],
  ["schedule ", "Scheduling "],
  ["generate ", "Generating "],
  ["move ", "Moving "],
  ["append ", "Appending "],
];

export function humanizeStepName(name: string | null | undefined): string {
  if (!name) return "";
  const text = name.replace(/[A-Z]/g, (letter) => ` ${letter}`).toLowerCase().trim();
  for (const [verb, form] of kVerbs) {
    if (text.startsWith(verb)) return form + text.slice(verb.length);
  }
  return text.charAt(0).toUpperCase() + text.slice(1);
}
