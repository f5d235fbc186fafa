// Progress channels for plug-in commands: the native side sends each message as the event
// named by the channel's text, to the calling page only.
const kChannelPrefix = "__CHANNEL__:";
let nextChannelId = 1;

/** The argument a command takes as its channel, e.g. "__CHANNEL__:3"; unique in the page. */
export function newChannel(): string {
  return `${kChannelPrefix}${nextChannelId++}`;
}
