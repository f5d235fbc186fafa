// Whether the signed-in account has what the voice features need: asked once, then followed.
import { useCallback, useEffect, useRef, useState } from "react";
import { invoke, ListenerSet } from "@/lib/bridge";

interface AuthTokens {
  access_token: string | null;
  user_id: string | null;
  business_domain: string | null;
  business_id: string | null;
}

export interface AuthStatus {
  hasMcpCredentials: boolean | null;
  isLoading: boolean;
  checkAuth: () => Promise<void>;
}

const filled = (value: unknown) => typeof value === "string" && value.length > 0;

// The business id is not needed for the voice features.
function hasCredentials(tokens: AuthTokens | null): boolean {
  if (!tokens) throw new Error("no credential record");
  return filled(tokens.access_token) && filled(tokens.user_id) && filled(tokens.business_domain);
}

export function useAuthStatus(): AuthStatus {
  const [hasMcpCredentials, setHasMcpCredentials] = useState<boolean | null>(null);
  const [isLoading, setIsLoading] = useState(true);
  // A change announced while the question runs is newer than its answer.
  const changesHeard = useRef(0);

  const checkAuth = useCallback(async () => {
    setIsLoading(true);
    const heardBefore = changesHeard.current;
    let status: boolean;
    try {
      status = hasCredentials(await invoke<AuthTokens | null>("get_auth_tokens"));
    } catch (failure) {
      console.error("Failed to check auth status:", failure);
      status = false;
    }
    if (changesHeard.current === heardBefore) setHasMcpCredentials(status);
    setIsLoading(false);
  }, []);

  useEffect(() => {
    void checkAuth();
    const listeners = new ListenerSet();
    void listeners.add<unknown>("mcp-credentials-changed", ({ payload }) => {
      changesHeard.current += 1;
      setHasMcpCredentials(Boolean(payload));
    });
    return () => listeners.dispose();
  }, [checkAuth]);

  return { hasMcpCredentials, isLoading, checkAuth };
}
