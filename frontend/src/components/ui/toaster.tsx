// The pages' notices: one host per page and the four kinds. Sonner's styles come from the
// bundled stylesheet (globals.css), never from a style element added at run time.
import { CircleCheck, CircleX, Info, TriangleAlert } from "lucide-react";
import { Toaster as SonnerToaster, toast as sonnerToast, type ExternalToast, type ToasterProps } from "sonner";
import { errorText } from "@/lib/bridge";
import { asSentence, breakable } from "@/lib/userText";

export const kToastDurationMs = 4000;
export const kVisibleToasts = 3;

// Each kind in its own colour with its own icon, so an error never passes for a success.
const kIcons: ToasterProps["icons"] = {
  success: <CircleCheck className="size-4 text-green-600" data-testid="toast-icon-success" />,
  error: <CircleX className="size-4 text-red-600" data-testid="toast-icon-error" />,
  info: <Info className="size-4 text-blue-600" data-testid="toast-icon-info" />,
  warning: <TriangleAlert className="size-4 text-amber-600" data-testid="toast-icon-warning" />,
};

export function Toaster(props: ToasterProps) {
  return <SonnerToaster duration={kToastDurationMs} visibleToasts={kVisibleToasts} richColors icons={kIcons} {...props} />;
}

type Notice = { description?: string; duration?: number };

function options(notice: Notice = {}): ExternalToast {
  const description = notice.description === undefined ? undefined : breakable(notice.description);
  return { description, duration: notice.duration };
}

export const toast = {
  success: (title: string, notice?: Notice) => sonnerToast.success(breakable(title), options(notice)),
  error: (title: string, notice?: Notice) => sonnerToast.error(breakable(title), options(notice)),
  info: (title: string, notice?: Notice) => sonnerToast.info(breakable(title), options(notice)),
  warning: (title: string, notice?: Notice) => sonnerToast.warning(breakable(title), options(notice)),
};

/** A change the native side refused: what the user tried, with the native side's reason. */
export function showSaveFailure(title: string, failure: unknown) {
  const reason = errorText(failure);
  return toast.error(title, reason ? { description: reason } : undefined);
}

/** As `showSaveFailure`, with the reason told as a whole sentence. */
export function showSettingsFailure(title: string, failure: unknown) {
  const reason = asSentence(errorText(failure));
  return toast.error(title, reason ? { description: reason } : undefined);
}
