// The pages' API over the native bridge: commands, events, and the plug-in commands the
// pages call directly. Nothing else in the pages touches the bridge object.

export type EventRecord<T> = { event: string; payload: T };
export type Unlisten = () => void;
export type EventHandler<T> = (event: EventRecord<T>) => void;

export interface PageBridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: EventHandler<unknown>): Promise<Unlisten>;
}

declare global {
  interface Window {
    __TAVRIN__?: PageBridge;
  }
}

function pageBridge(): PageBridge {
  const bridge = window.__TAVRIN__;
  if (!bridge) throw new Error("The native bridge is not available on this page");
  return bridge;
}

/** Calls a command; rejects with the command's error (a plain text for native commands). */
export function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return pageBridge().invoke(command, args) as Promise<T>;
  } catch (error) {
    return Promise.reject(error);
  }
}

/** Follows an event from every window and the native side; resolves to its unlisten. */
export function listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<Unlisten> {
  try {
    return pageBridge().listen(event, handler as EventHandler<unknown>);
  } catch (error) {
    return Promise.reject(error);
  }
}

/** A failed command's error as text: native errors are texts, others may be Error objects. */
export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  return typeof error === "string" ? error : String(error);
}

export function pluginCommand(plugin: string, command: string): string {
  return `plugin:${plugin}|${command}`;
}

/** Opens an address with the system's default handler (browser, settings page). */
export function open(path: string): Promise<void> {
  return invoke<void>(pluginCommand("shell", "open"), { path, with: null });
}

export const autostart = {
  enable: () => invoke<void>(pluginCommand("autostart", "enable")),
  disable: () => invoke<void>(pluginCommand("autostart", "disable")),
  isEnabled: () => invoke<boolean>(pluginCommand("autostart", "is_enabled")),
};

export const app = {
  getVersion: () => invoke<string>(pluginCommand("app", "version")),
};

export const os = {
  type: () => invoke<string>(pluginCommand("os", "os_type")),
};

export const dialog = {
  ask: (
    message: string,
    options: { title?: string; kind?: string; yesButtonLabel?: string; noButtonLabel?: string } = {},
  ) =>
    invoke<boolean>(pluginCommand("dialog", "ask"), { message, ...options }),
};

export const processControl = {
  relaunch: () => invoke<void>(pluginCommand("process", "restart")),
};

export const updater = {
  check: () => invoke<unknown>(pluginCommand("updater", "check")),
  downloadAndInstall: (args: Record<string, unknown> = {}) =>
    invoke<unknown>(pluginCommand("updater", "download_and_install"), args),
};

/** The calling page's own window. */
export const currentWindow = {
  show: () => invoke<void>(pluginCommand("window", "show")),
  setFocus: () => invoke<void>(pluginCommand("window", "set_focus")),
};

/**
 * Listeners registered in order, each awaited; `dispose` waits for every registration still
 * pending and removes all of them, so nothing outlives the component that asked.
 */
export class ListenerSet {
  private readonly pending: Promise<Unlisten | undefined>[] = [];
  private disposed = false;

  add<T>(event: string, handler: EventHandler<T>): Promise<Unlisten | undefined> {
    const registration = listen<T>(event, (record) => {
      if (!this.disposed) handler(record);
    }).then(
      (unlisten) => {
        if (this.disposed) unlisten();
        return unlisten;
      },
      () => undefined,
    );
    this.pending.push(registration);
    return registration;
  }

  get isDisposed(): boolean {
    return this.disposed;
  }

  dispose(): void {
    this.disposed = true;
    for (const registration of this.pending.splice(0)) {
      void registration.then((unlisten) => unlisten?.());
    }
  }
}
