// The pages' notices: one host per page and the four kinds. Sonner's styles come from the
// bundled stylesheet (globals.css), never from a style element added at run time.
import { Toaster as SonnerToaster, toast as sonnerToast, type ExternalToast, type ToasterProps } from "sonner";

export const kToastDurationMs = 4000;
export const kVisibleToasts = 3;

export function Toaster(props: ToasterProps) {
  return <SonnerToaster duration={kToastDurationMs} visibleToasts={kVisibleToasts} {...props} />;
}

type Notice = { description?: string; duration?: number };

function options(notice: Notice = {}): ExternalToast {
  return { description: notice.description, duration: notice.duration };
}

export const toast = {
  success: (title: string, notice?: Notice) => sonnerToast.success(title, options(notice)),
  error: (title: string, notice?: Notice) => sonnerToast.error(title, options(notice)),
  info: (title: string, notice?: Notice) => sonnerToast.info(title, options(notice)),
  warning: (title: string, notice?: Notice) => sonnerToast.warning(title, options(notice)),
};
