// The announcement of an update: once open it stays until the application restarts, so
// neither Escape nor a click outside closes it. Only after a failed installation can the user
// close it, with the button under the error.
import { CircleExclamationPoint, ExternalLink, LoaderCircle } from "lucide-react";
import { Dialog } from "radix-ui";
import { Button } from "@/components/ui/button";
import { open } from "@/lib/bridge";
import { useUpdate } from "@/update/UpdateProvider";

export const kChangelogAddress = "https://tavrin.ai/changelog";

const keepOpen = (event: Event) => event.preventDefault();

export function UpdateDialog() {
  const { updateAvailable, updateInfo, isUpdating, error, installUpdate, dismiss } = useUpdate();

  const openChangelog = async () => {
    try {
      await open(kChangelogAddress);
    } catch (failure) {
      console.error("Failed to open changelog:", failure);
    }
  };

  return (
    <Dialog.Root open={updateAvailable}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-50 bg-black/50" data-testid="update-overlay" />
        <Dialog.Content
          className="fixed top-1/2 left-1/2 z-50 flex w-full max-w-md -translate-x-1/2 -translate-y-1/2 flex-col gap-4 rounded-lg border border-neutral-200 bg-white p-6 shadow-lg"
          onEscapeKeyDown={keepOpen}
          onPointerDownOutside={keepOpen}
          onInteractOutside={keepOpen}
        >
          <div className="flex flex-col gap-2 text-center">
            <Dialog.Title className="flex items-center justify-center gap-2 text-lg font-semibold">
              <span aria-hidden="true">🎉</span>
              <span>Update Available</span>
            </Dialog.Title>
            <Dialog.Description className="text-sm text-neutral-500">A new version is ready to install</Dialog.Description>
          </div>

          <div className="flex flex-col items-center gap-3">
            <span
              className="rounded-md bg-neutral-100 px-2.5 py-0.5 text-sm font-semibold text-neutral-900"
              data-testid="update-version"
            >
              v{updateInfo?.version}
            </span>
            <Button variant="link" size="sm" disabled={isUpdating} onClick={() => void openChangelog()}>
              <span aria-hidden="true">📋</span>
              <span>View full changelog</span>
              <ExternalLink />
            </Button>
          </div>

          {error && (
            <div
              className="flex items-start gap-2 rounded-md border border-red-200 bg-red-50 p-3 text-sm text-red-700"
              role="alert"
            >
              <CircleExclamationPoint className="mt-0.5 size-4 shrink-0" />
              <span>{error}</span>
            </div>
          )}

          <Button size="lg" className="h-auto min-h-10 w-full py-2" disabled={isUpdating} onClick={() => void installUpdate()}>
            {isUpdating ? (
              <span className="flex flex-col items-center">
                <span className="flex items-center gap-2">
                  <LoaderCircle className="animate-spin" />
                  Downloading update...
                </span>
                <span className="text-xs opacity-80">Please wait a bit</span>
              </span>
            ) : (
              "Update Now"
            )}
          </Button>
          {error && !isUpdating && (
            <Button variant="ghost" size="sm" onClick={dismiss}>
              Close
            </Button>
          )}
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
