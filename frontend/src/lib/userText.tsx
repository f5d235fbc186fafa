// Native error texts as the user reads them: a whole sentence, and long paths that wrap at
// their separators instead of inside a name.
import { Fragment, type ReactNode } from "react";

/** The text as a sentence opens: its first letter in upper case (native reasons often start low). */
export function asSentence(text: string): string {
  const trimmed = text.trim();
  if (!trimmed) return "";
  return trimmed[0].toUpperCase() + trimmed.slice(1);
}

/** The text with a line-break chance after each "/" and "\\", so a path never breaks mid-name. */
export function breakable(text: string): ReactNode {
  const parts = text.split(/(?<=[/\\])/);
  if (parts.length < 2) return text;
  return parts.map((part, index) => (
    <Fragment key={index}>
      {part}
      {index < parts.length - 1 && <wbr />}
    </Fragment>
  ));
}
