// The running version and the update check on demand.
import { RefreshCw } from "lucide-react";
import { useEffect, useState } from "react";
import { Badge } from "@/components/ui/badge";
import { Button } from "@/components/ui/button";
import { Card, CardContent, CardHeader, CardTitle } from "@/components/ui/card";
import { app } from "@/lib/bridge";
import { cn } from "@/lib/utils";

export function AboutSection({ onCheckForUpdates }: { onCheckForUpdates: () => Promise<void> }) {
  const [version, setVersion] = useState("");
  const [checking, setChecking] = useState(false);

  useEffect(() => {
    let live = true;
    app.getVersion().then(
      (answer) => {
        if (live) setVersion(String(answer));
      },
      (failure) => {
        console.error("Failed to get app version:", failure);
        if (live) setVersion("Unknown");
      },
    );
    return () => {
      live = false;
    };
  }, []);

  const check = async () => {
    setChecking(true);
    try {
      await onCheckForUpdates();
    } finally {
      setChecking(false);
    }
  };

  return (
    <Card>
      <CardHeader>
        <CardTitle>About</CardTitle>
      </CardHeader>
      <CardContent className="gap-3">
        <div className="flex items-center justify-between">
          <span className="text-sm">Version</span>
          <Badge data-testid="version">v{version || "Loading..."}</Badge>
        </div>
        <Button variant="outline" className="w-fit" disabled={checking} onClick={() => void check()}>
          <RefreshCw className={cn(checking && "animate-spin")} />
          {checking ? "Checking..." : "Check for Updates"}
        </Button>
      </CardContent>
    </Card>
  );
}
