// The page's error boundaries: a failure while drawing shows what went wrong and a way to draw
// the content again, instead of an empty window.
import { AlertCircle, RefreshCw } from "lucide-react";
import type { ReactNode } from "react";
import { ErrorBoundary, type FallbackProps } from "react-error-boundary";
import { Button } from "@/components/ui/button";

function failureMessage(error: unknown): string {
  const message = error instanceof Error ? error.message : "";
  return message || "An unexpected error occurred";
}

function Fallback({ error, resetErrorBoundary }: FallbackProps) {
  return (
    <div role="alert" className="flex h-full min-h-48 flex-col items-center justify-center gap-3 p-8 text-center">
      <AlertCircle className="size-10 text-red-600" aria-hidden />
      <h2 className="text-lg font-semibold">Something went wrong</h2>
      <p className="text-sm text-neutral-600">{failureMessage(error)}</p>
      <Button variant="outline" onClick={resetErrorBoundary}>
        <RefreshCw />
        Try again
      </Button>
    </div>
  );
}

/** Catches a failure of its content; `root` marks the outermost one, which logs it once more. */
export function PageErrorBoundary({ children, root = false }: { children: ReactNode; root?: boolean }) {
  return (
    <ErrorBoundary
      FallbackComponent={Fallback}
      onError={(error) => {
        console.error("Error caught by boundary:", error);
        if (root) console.error("Root error boundary caught:", error);
      }}
    >
      {children}
    </ErrorBoundary>
  );
}
